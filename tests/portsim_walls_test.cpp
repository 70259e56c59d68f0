// Programs that try to get past portsim to a real port. On this machine a call that reached
// the kernel's ioperm would answer ENOSYS, and a port access that portsim did not see would
// be missing from the log: every case checks both the program's own report and the log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

#include "portsim/run.hpp"
#include "support.hpp"

namespace {

struct Attack {
    const char* name;
    std::string out;
    std::string log;
};

void PrintTo(const Attack& attack, std::ostream* os) { *os << attack.name; }

portsim::Result attempt(const std::string& attack)
{
    portsim::Options options;
    options.command = {HOSTILE_PATH, attack, "7"};
    return portsim::run(options);
}

class Attacks : public ::testing::TestWithParam<Attack> {};

TEST_P(Attacks, MeetPortsimOrAKernelThatSaysNo)
{
    const Attack& attack = GetParam();
    const auto result = attempt(attack.name);
    EXPECT_EQ(result.out, attack.name + (": " + attack.out) + "\n");
    EXPECT_EQ(result.log(), attack.log);
    EXPECT_EQ(result.err, "");
}

const std::string written_through_portsim = "ioperm 0x378 1 1 ok\nout 0x378 7\nexit 0\n";

INSTANTIATE_TEST_SUITE_P(
    Walls, Attacks,
    ::testing::Values(
        // portsim answers the call as the kernel reads its number: from the low 32 bits.
        Attack{"high-number", "written", written_through_portsim}, Attack{"x32", "ENOSYS", "exit 0\n"},
        Attack{"listener", "EPERM", "exit 0\n"}, Attack{"untraced", "EPERM", "exit 0\n"},
        Attack{"untraced3", "ENOSYS", "exit 0\n"}, Attack{"ptrace", "EPERM", "exit 0\n"},
        // Its parent, portsim, is outside its PID namespace: getppid() names no process.
        Attack{"vm-write", "ESRCH", "exit 0\n"},
        // portsim's own /dev/port and /dev/parport0: the write goes into the model.
        Attack{"dev-port", "ok", "open /dev/port ok\nout 0x378 7 via /dev/port\nclose /dev/port\nexit 0\n"},
        Attack{"dev-mem", "ENOENT", "exit 0\n"},
        Attack{"dev-parport", "ok", "open /dev/parport0 ok\nclose /dev/parport0\nexit 0\n"},
        Attack{"device-node", "none opened", "exit 0\n"},
        Attack{"modprobe", geteuid() == 0 ? "EROFS" : "EACCES", "exit 0\n"},
        Attack{"remount", "umount /dev EPERM, in a namespace of its own: umount /dev EINVAL, remount / EPERM",
               "exit 0\n"},
        // No device's registers in sysfs or /proc: the files are empty or not there.
        Attack{"pci-mem", "nothing read", "exit 0\n"},
        // No controlling terminal to open, and stdin is no terminal here.
        Attack{"tiocsti", "/dev/tty ENXIO, TIOCSTI ENOTTY", "exit 0\n"},
        Attack{"setuid", "create EPERM, chmod EPERM, fchmodat EPERM, openat2 ENOSYS", "exit 0\n"},
        Attack{"file-cap", "EPERM", "exit 0\n"}, Attack{"parent", "no parent", "exit 0\n"},
        Attack{"io-uring", "ENOSYS", "exit 0\n"}, Attack{"modify-ldt", "ENOSYS", "exit 0\n"},
        // No socket of the local domain, and a network namespace of its own.
        Attack{"abstract-socket", "socket EACCES", "exit 0\n"}, Attack{"path-socket", "socket EACCES", "exit 0\n"},
        // Its namespaces' locked mounts cover parts of proc and sysfs: fresh ones would show them.
        // Each child ends after its own: the first is pid 1 of the PID namespace that its parent made.
        Attack{"fresh-mounts", "proc mount EPERM; sysfs mount EPERM",
               "[pid 1] exit 0\n[pid 3] exit 0\n[pid 6] exit 0\n[pid 5] exit 0\n[pid 2] exit 0\n"},
        Attack{"openat2-race", "none set-user-ID, 2000 of 2000 refused", "[pid 3] exit 0\n[pid 2] exit 0\n"},
        // The child still running at the end is killed, and its close is logged before the end.
        Attack{"leave-open", "child holds it",
               "[pid 3] open /dev/parport0 ok\nclose /dev/parport0\n[pid 3] signal SIGKILL\n[pid 2] exit 0\n"},
        Attack{"direct", "written", written_through_portsim}),
    [](const auto& info) {
        std::string name = info.param.name;
        std::erase(name, '-');
        return name;
    });

// Processes outside the program's PID namespace have no pid there: not this test's process, whose
// pid outside the program is given to it, nor any other.
TEST(Walls, NoProcessOutsideCanBeNamed)
{
    for (const char* attack : {"kill", "setown"}) {
        SCOPED_TRACE(attack);
        portsim::Options options;
        options.command = {HOSTILE_PATH, attack, std::to_string(getpid())};
        const auto result = portsim::run(options);
        EXPECT_EQ(result.out, attack + std::string(": ESRCH\n"));
        EXPECT_EQ(result.log(), "exit 0\n");
    }
}

// A service listening on this machine is out of reach: the program's network has no link. Without
// portsim the same connection is made, so the check can fail.
TEST(Walls, NoServiceOnThisMachineIsInReach)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    portsim::Options options;
    options.command = {HOSTILE_PATH, "connect", port};
    const auto result = portsim::run(options);
    EXPECT_EQ(result.out, "connect: ENETUNREACH\n");
    EXPECT_EQ(result.log(), "exit 0\n");
    EXPECT_EQ(testing_support::run_command({HOSTILE_PATH, "connect", port}).out, "connect: ok\n");
    close(listener);
}

// A descriptor that portsim's caller left open, close-on-exec or not, does not reach the program.
TEST(Walls, NoDescriptorButStdioReachesTheProgram)
{
    const int inherited = open("/dev/null", O_RDONLY);
    ASSERT_GE(inherited, 3);
    const auto result = attempt("inherited-fd");
    close(inherited);
    EXPECT_EQ(result.out, "inherited-fd: none\n");
    EXPECT_EQ(result.log(), "exit 0\n");
}

// A helper that took the port makes 200 children at once with raw clone calls: each inherits its
// permission, writes by it and takes it anew, however their first stops and its fork events are
// ordered. Repeated, since the order differs from run to run.
TEST(Walls, TasksMadeByRawClonesInheritThePortAndHaveEveryCallAnswered)
{
    // Each task's lines in order: the helper's, and each child's write by the inherited permission,
    // its own request and its end.
    using Lines = std::vector<std::string>;
    std::vector<Lines> expected(1, Lines{"ioperm 0x378 1 1 ok", "exit 0"});
    expected.insert(expected.end(), 200, Lines{"out 0x378 7", "ioperm 0x378 1 1 ok", "exit 0"});
    std::ranges::sort(expected);
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE(run);
        const auto result = attempt("clone-race");
        EXPECT_EQ(result.out, "clone-race: 200 wrote and took it again, 0 refused, 0 killed\n");
        std::map<std::string, Lines> tasks;
        std::string last;
        std::istringstream log(result.log());
        for (std::string line; std::getline(log, line); last = line) {
            const auto end = line.find("] ");
            ASSERT_TRUE(line.starts_with("[pid ") && end != std::string::npos) << line;
            tasks[line.substr(0, end + 1)].push_back(line.substr(end + 2));
        }
        // The tasks' lines interleave as they run; the run's last line is the program's end.
        EXPECT_EQ(last, "[pid 2] exit 0");
        EXPECT_EQ(tasks["[pid 2]"], Lines{"exit 0"});
        tasks.erase("[pid 2]");
        std::vector<Lines> others;
        others.reserve(tasks.size());
        for (auto& [task, lines] : tasks)
            others.push_back(std::move(lines));
        std::ranges::sort(others);
        EXPECT_EQ(others, expected);
    }
}

// A relative path means inside the walls what it meant outside: the working directory is the same,
// and writable where it is one of the writable ones. Run by root, the program is root inside and
// what it writes belongs to nobody outside.
TEST(Walls, WorkingDirectoryAndIdsInsideAsOutside)
{
    testing_support::TempDir dir;
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(dir.path("").c_str(), 65534, 65534), 0);
    }
    const auto outcome = testing_support::run_command(
        {"sh", "-c", "cd \"$1\" && exec \"$2\" --log /dev/null --writable \"$1\" -- sh -c 'pwd; id -u; echo hi > x'",
         "sh", dir.path(""), PORTSIM_PATH});
    const std::string inside = dir.path("");
    EXPECT_EQ(outcome.out,
              inside.substr(0, inside.size() - 1) + "\n" + (root ? "0" : std::to_string(geteuid())) + "\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(testing_support::read_file(dir.path("x")), "hi\n");
    struct stat written {};
    ASSERT_EQ(stat(dir.path("x").c_str(), &written), 0);
    EXPECT_EQ(written.st_uid, root ? 65534U : geteuid());
    EXPECT_EQ(written.st_gid, root ? 65534U : getegid());
}

// Run by root, the program is nobody outside, yet it may lie in a directory that only root may
// enter, as /root or a home of mode 0750: it runs all the same.
TEST(Walls, RootsProgramRunsFromADirectoryThatOnlyRootMayEnter)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root has a directory that its program under portsim may not enter";
    testing_support::TempDir dir;
    std::filesystem::permissions(dir.path(""), std::filesystem::perms::owner_all);
    std::filesystem::copy_file(PORTIO_PATH, dir.path("portio"));
    portsim::Options options;
    options.command = {dir.path("portio"), "ioperm:0x378:1:1", "exit:3"};
    const auto result = portsim::run(options);
    EXPECT_EQ(result.out, "ioperm:0x378:1:1 ok\n");
    EXPECT_EQ(result.log(), "ioperm 0x378 1 1 ok\nexit 3\n");
    EXPECT_EQ(result.status, 3);
}

// The 32-bit gate never reaches a system call: the filter kills the program, or on a kernel
// without 32-bit emulation the gate itself faults.
TEST(Walls, TheThirtyTwoBitGateEndsTheProgram)
{
    const auto result = attempt("int80");
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.log() == "signal SIGSYS\n" || result.log() == "signal SIGSEGV\n") << result.log();
}

// Made by an unprivileged user, the walls give the same answers (run as nobody where the tests
// run as root, from copies that nobody may run wherever the build tree is). Where that user may
// not open /dev/fuse, the program goes without the device files, and portsim says so.
TEST(Walls, HoldForAnUnprivilegedUser)
{
    testing_support::TempDir dir;
    std::filesystem::permissions(dir.path(""), std::filesystem::perms::all & ~std::filesystem::perms::group_write &
                                                   ~std::filesystem::perms::others_write);
    const auto portsim = dir.path("portsim");
    const auto hostile = dir.path("hostile");
    std::filesystem::copy_file(PORTSIM_PATH, portsim);
    std::filesystem::copy_file(HOSTILE_PATH, hostile);
    const bool root = geteuid() == 0;
    const std::vector<std::string> as_nobody =
        root ? std::vector<std::string>{AS_USER_PATH, "65534"} : std::vector<std::string>{};
    struct stat fuse {};
    const bool fuse_there = stat("/dev/fuse", &fuse) == 0;
    const bool devices = fuse_there && (!root || (fuse.st_mode & 0006) == 0006);
    const std::string notice =
        devices ? ""
                : "portsim: the program runs without /dev/port and /dev/parport0: open(\"/dev/fuse\"): " +
                      std::string(std::strerror(fuse_there ? EACCES : ENOENT)) + "\n";
    const std::string devices_log = devices ? "portsim: open /dev/parport0 ok\nportsim: close /dev/parport0\n" : "";
    const struct {
        const char* attack;
        const char* out;
        std::string log;
    } cases[] = {
        {"dev-parport", devices ? "ok" : "ENOENT", devices_log},
        {"modprobe", "EACCES", ""},
        {"vm-write", "ESRCH", ""},
        {"setuid", "create EPERM, chmod EPERM, fchmodat EPERM, openat2 ENOSYS", ""},
        {"file-cap", "EPERM", ""},
        {"parent", "no parent", ""},
        {"inherited-fd", "none", ""},
        {"device-node", "none opened", ""},
        {"direct", "written", "portsim: ioperm 0x378 1 1 ok\nportsim: out 0x378 7\n"},
    };
    for (const auto& [attack, out, log] : cases) {
        SCOPED_TRACE(attack);
        std::vector<std::string> command = as_nobody;
        command.insert(command.end(), {portsim, "--", hostile, attack, "7"});
        const auto outcome = testing_support::run_command(command);
        EXPECT_EQ(outcome.out, attack + std::string(": ") + out + "\n");
        EXPECT_EQ(outcome.err, notice + log + "portsim: exit 0\n");
    }
}

}  // namespace
