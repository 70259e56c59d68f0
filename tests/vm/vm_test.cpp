// Compares what a real kernel and QEMU's parallel port did in a VM (the report that
// vm/boot.sh brought back) with the same runs under portsim.
#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string_view>

#include "portsim/run.hpp"
#include "support.hpp"

namespace {

struct GuestRun {
    std::string out;
    std::string err;
    int status = -1;
};

// Sections "=== NAME", "--- out", "--- err", "--- status N"; lines after the status belong to
// the guest's shell (job messages) and are passed over.
std::map<std::string, GuestRun> parse_report(const std::string& path)
{
    std::map<std::string, GuestRun> runs;
    std::ifstream report(path);
    GuestRun* run = nullptr;
    std::string* body = nullptr;
    for (std::string line; std::getline(report, line);) {
        if (line.starts_with("=== ")) {
            run = &runs[line.substr(4)];
            body = nullptr;
        } else if (!run) {
            continue;
        } else if (line == "--- out") {
            body = &run->out;
        } else if (line == "--- err") {
            body = &run->err;
        } else if (line.starts_with("--- status ")) {
            run->status = std::stoi(line.substr(11));
            body = nullptr;
        } else if (body) {
            *body += line + "\n";
        }
    }
    return runs;
}

class InVm : public ::testing::Test {
public:
    void SetUp() override
    {
        runs_ = parse_report(report_path());
        if (runs_.empty())
            GTEST_SKIP() << "no report from the VM: the vm_boot test was skipped or failed";
    }
    virtual std::string report_path() const { return VM_OUT_DIR "/report.txt"; }

    const GuestRun& guest(const std::string& name)
    {
        const auto found = runs_.find(name);
        if (found == runs_.end())
            throw std::runtime_error("the VM reported no run '" + name + "'");
        return found->second;
    }

private:
    std::map<std::string, GuestRun> runs_;
};

// `device_refusal`: how /dev/parport0's open is refused (ENOENT: there is none).
portsim::Result simulate(std::vector<std::string> command, int refusal = 0, int device_refusal = 0)
{
    portsim::Options options;
    options.command = std::move(command);
    options.refusal = refusal;
    options.parport_device_refusal = device_refusal;
    return portsim::run(options);
}

// A user's refusal with no parallel port device loaded, and with it loaded but out of reach.
const std::string refused_port = "kein Zugriff auf Port 0x379: nur als root oder mit CAP_SYS_RAWIO erlaubt";
const std::string refused_ports = "kein Zugriff auf Ports 0x378-0x37A: nur als root oder mit CAP_SYS_RAWIO erlaubt";
const std::string no_device = "; /dev/parport0: nicht vorhanden (ist ppdev geladen? modprobe ppdev)\n";
const std::string device_refused =
    "; /dev/parport0: keine Berechtigung (nicht in der Gruppe lp? usermod -aG lp BENUTZER)\n";

std::vector<std::string> words(const std::string& text)
{
    std::istringstream stream(text);
    std::vector<std::string> result;
    for (std::string word; stream >> word;)
        result.push_back(word);
    return result;
}

// Where QEMU's port legitimately differs from the model, only the rest is compared:
// its status register has values of its own, and it reads control bits 6-7 as 1.
std::string without_hardware_differences(const std::string& out)
{
    std::istringstream lines(out);
    std::string result;
    for (std::string line; std::getline(lines, line);) {
        const auto value = [&line] { return std::stoi(line.substr(line.rfind(' ') + 1)); };
        if (line.starts_with("in8:0x379 ") || line.starts_with("ioctl:PPRSTATUS "))
            line = line.substr(0, line.find(' ')) + " (status)";
        else if ((line.starts_with("in8:0x37a ") || line.starts_with("pread:0x37a:1 ")) && !line.ends_with("EPERM"))
            line = line.substr(0, line.find(' ')) + " bits 0-5: " + std::to_string(value() & 0x3F);
        result += line + "\n";
    }
    return result;
}

// A case file's lines: name|user|steps; a nobody run is compared with the refusals of a user
// without the privilege and outside group lp.
struct Case {
    std::string name;
    bool nobody;
    std::vector<std::string> steps;
};

std::vector<Case> read_cases(const char* path)
{
    std::ifstream file(path);
    std::vector<Case> cases;
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line.starts_with("#"))
            continue;
        const auto name = line.substr(0, line.find('|'));
        const auto rest = line.substr(name.size() + 1);
        const auto user = rest.substr(0, rest.find('|'));
        cases.push_back({name, user == "nobody", words(rest.substr(user.size() + 1))});
    }
    return cases;
}

// The writes to QEMU's port at 0x378 between the guest's marks (reads of 0x37F), as portsim's log
// shows writes ("out 0x37a 28"): one text for each stretch after a mark.
std::vector<std::string> traced_writes(const std::string& path)
{
    std::ifstream trace(path);
    const std::regex write(R"(parallel_ioport_write .*addr 0x([0-9a-f]+) val 0x([0-9a-f]+))");
    const std::regex mark(R"(parallel_ioport_read .*addr 0x07 )");
    std::vector<std::string> stretches;
    for (std::string line; std::getline(trace, line);) {
        std::smatch match;
        if (std::regex_search(line, mark)) {
            stretches.emplace_back();
        } else if (!stretches.empty() && std::regex_search(line, match, write)) {
            char out[32];
            std::snprintf(out, sizeof out, "out %#x %lu\n", 0x378 + std::stoi(match[1], nullptr, 16),
                          std::stoul(match[2], nullptr, 16));
            stretches.back() += out;
        }
    }
    return stretches;
}

// The port writes in portsim's log, by whatever route.
std::string logged_writes(const std::string& log)
{
    std::istringstream lines(log);
    std::string writes;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("out "))
            writes += line.substr(0, line.find(" via ")) + "\n";
    }
    return writes;
}

// With `trace`, each run's writes are compared too, write for write, with the stretch of QEMU's
// trace that the guest marked for it.
void compare_with_the_kernel(InVm& vm, const char* cases, const std::string& program, const std::string& section,
                             const char* trace = nullptr)
{
    const std::vector<std::string> stretches = trace ? traced_writes(trace) : std::vector<std::string>{};
    int compared = 0;
    for (const auto& [name, nobody, steps] : read_cases(cases)) {
        SCOPED_TRACE(name);
        const bool in_32_bit_code =
            std::ranges::any_of(steps, [](const std::string& step) { return step.starts_with("compat:"); });
        if (in_32_bit_code && !testing_support::kernel_runs_32_bit_code(PORTIO_PATH)) {
            std::cout << "not compared: " << name << " (this machine's kernel runs no 32-bit code)\n";
            ++compared;
            continue;
        }
        portsim::Options options;
        options.command = {program};
        options.command.insert(options.command.end(), steps.begin(), steps.end());
        if (nobody) {
            options.refusal = EPERM;
            options.parport_device_refusal = EACCES;
        }
        const auto model = portsim::run(options);
        std::string run_name = section;
        run_name.append(" ").append(name);
        const GuestRun& kernel = vm.guest(run_name);
        EXPECT_EQ(without_hardware_differences(model.out), without_hardware_differences(kernel.out));
        EXPECT_EQ(model.status, kernel.status);
        if (trace) {
            ASSERT_LT(static_cast<std::size_t>(compared), stretches.size()) << "the trace has no mark for this run";
            EXPECT_EQ(logged_writes(model.log()), stretches[static_cast<std::size_t>(compared)]);
        }
        ++compared;
    }
    EXPECT_GT(compared, 0);
    if (trace) {
        EXPECT_EQ(stretches.size(), static_cast<std::size_t>(compared) + 1);
    }
}

TEST_F(InVm, ModelAgreesWithTheKernel) { compare_with_the_kernel(*this, MODEL_CASES_PATH, PORTIO_PATH, "model"); }

// With the kernel's parport, parport_pc and ppdev drivers on QEMU's port.
TEST_F(InVm, DevicesAgreeWithTheKernel)
{
    compare_with_the_kernel(*this, DEVICE_CASES_PATH, DEVIO_PATH, "device", VM_OUT_DIR "/trace.log");
}

// PPGETMODES as the drivers answer it when they find the port first, as at boot.
TEST_F(InVm, ModesAtBootAgreeWithTheModel)
{
    const GuestRun& run = guest("device modes at boot");
    const auto model = simulate({DEVIO_PATH, "open:/dev/parport0", "ioctl:PPGETMODES"});
    EXPECT_EQ(run.out, "open:/dev/parport0 ok\nioctl:PPGETMODES 67\n");
    EXPECT_EQ(model.out, run.out);
}

// /proc/sys/dev/parport, every file byte for byte, as the drivers show QEMU's port and as the
// program sees it under portsim.
TEST_F(InVm, PortListingAgreesWithTheKernel)
{
    const GuestRun& run = guest("port listing");
    const auto model = simulate({"/bin/sh", "-c",
                                 "for f in $(find /proc/sys/dev/parport | sort); do echo \"$f\"; [ ! -f \"$f\" ] || "
                                 "cat \"$f\"; done"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("/proc/sys/dev/parport/parport0/base-addr\n888\t0\n"), std::string::npos) << run.out;
    EXPECT_EQ(model.out, run.out);
    EXPECT_EQ(model.err, "");
}

#ifdef IEEE1284_PROBE_PATH
// A program built on libieee1284 run on the kernel and under portsim with the port at `base`:
// the same lines, but for the status, which is QEMU's own.
void expect_ieee1284_probe_as_on_the_kernel(const GuestRun& kernel, std::uint16_t base)
{
    const auto without_status = [](const std::string& out) {
        const auto status = out.find("read_status ");
        return status == std::string::npos ? out : out.substr(0, status) + out.substr(out.find('\n', status) + 1);
    };
    portsim::Options options;
    options.command = {IEEE1284_PROBE_PATH};
    options.port.base = base;
    const auto model = portsim::run(options);
    EXPECT_NE(kernel.out.find("read_status 0x"), std::string::npos) << kernel.out;
    EXPECT_EQ(without_status(model.out), without_status(kernel.out));
    EXPECT_EQ(model.err, kernel.err);
    EXPECT_EQ(model.status, kernel.status);
}

TEST_F(InVm, Ieee1284FindsAndDrivesThePortAsOnTheKernel)
{
    expect_ieee1284_probe_as_on_the_kernel(guest("ieee1284 probe"), 0x378);
}
#endif

TEST_F(InVm, PinpokeAsRootWritesTheDataLatch)
{
    const GuestRun& run = guest("pinpoke root");
    EXPECT_EQ(run.out, "Sende dezimal 179\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(guest("pinpoke root latch").out, "ioperm:0x378:1:1 ok\nin8:0x378 179\n");
    // The strobes that the pinwatch checks give later, directly and on the device route, clock the
    // latch out of QEMU's port: 179 twice, the second time written through the device, then 90,
    // which pinpoke wrote beside pinwatch.
    EXPECT_EQ(testing_support::read_file(VM_OUT_DIR "/parallel.out"), "\xB3\xB3Z");
}

TEST_F(InVm, PinpokeAsAnUnprivilegedUserIsRefusedAsUnderPortsim)
{
    const GuestRun& run = guest("pinpoke nobody");
    const auto model = simulate({PINPOKE_PATH, "00000001"}, EPERM, ENOENT);
    EXPECT_EQ(run.out, "Sende dezimal 1\n");
    EXPECT_EQ(run.err, "pinpoke: " + refused_ports + no_device);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(model.out, run.out);
    EXPECT_EQ(model.err, run.err);
    EXPECT_EQ(model.status, run.status);
    EXPECT_EQ(guest("pinpoke nobody latch").out, "ioperm:0x378:1:1 ok\nin8:0x378 179\n");
}

// pinwatch's lines while the strobe went on and off: well formed, each a change, the first the
// status before, then BUSY cleared; none lost to SIGTERM.
void expect_status_changes(const GuestRun& run, const GuestRun& before)
{
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 128 + SIGTERM);

    const int status_at_boot = std::stoi(before.out.substr(before.out.rfind(' ') + 1));
    const std::regex well_formed(R"( {1,3}(\d{1,3})   ([01]{8}))");
    std::istringstream lines(run.out);
    std::vector<int> values;
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, well_formed) && line.size() == 15) << "'" << line << "'";
        const int value = std::stoi(match[1]);
        EXPECT_EQ(std::stoi(match[2], nullptr, 2), value) << line;
        if (!values.empty()) {
            EXPECT_NE(value, values.back()) << line;
        }
        values.push_back(value);
    }
    ASSERT_GE(values.size(), 2u) << "the strobe changed nothing that pinwatch showed:\n" << run.out;
    EXPECT_EQ(values.front(), status_at_boot);
    EXPECT_LT(values[1], 128) << "the strobe clears BUSY, status bit 7";
}

TEST_F(InVm, PinwatchAsRootShowsEveryChangeOfQemusStatus)
{
    expect_status_changes(guest("pinwatch root"), guest("direct status at start"));
}

TEST_F(InVm, PinwatchAsAnUnprivilegedUserIsRefusedAsUnderPortsim)
{
    const GuestRun& run = guest("pinwatch nobody");
    const auto model = simulate({PINWATCH_PATH}, EPERM, ENOENT);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "pinwatch: " + refused_port + no_device);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(model.err, run.err);
    EXPECT_EQ(model.status, run.status);
}

// With the kernel's parport, parport_pc and ppdev loaded and /dev/parport0 root:lp 0660, a user in
// group lp reaches the port through it; one outside the group is told both causes.
TEST_F(InVm, DeviceRouteAsAMemberOfGroupLpSetsTheRealLatch)
{
    const GuestRun& run = guest("route pinpoke lp");
    const auto model = simulate({PINPOKE_PATH, "10110011"}, EPERM);
    EXPECT_EQ(run.out, "Sende dezimal 179\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(model.out, run.out);
    EXPECT_EQ(model.status, run.status);
    EXPECT_EQ(guest("route pinpoke lp latch").out, "ioperm:0x378:1:1 ok\nin8:0x378 179\n");
}

TEST_F(InVm, DeviceRouteOutsideGroupLpNamesBothCausesAndLeavesTheLatch)
{
    const GuestRun& run = guest("route pinpoke nobody");
    const auto model = simulate({PINPOKE_PATH, "00000001"}, EPERM, EACCES);
    EXPECT_EQ(run.out, "Sende dezimal 1\n");
    EXPECT_EQ(run.err, "pinpoke: " + refused_ports + device_refused);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(model.err, run.err);
    EXPECT_EQ(model.status, run.status);
    EXPECT_EQ(guest("route pinpoke nobody latch").out, "ioperm:0x378:1:1 ok\nin8:0x378 179\n");
}

TEST_F(InVm, DeviceRoutePinwatchShowsEveryChangeOfQemusStatus)
{
    expect_status_changes(guest("route pinwatch lp"), guest("route status at start"));
}

// pinpoke run while pinwatch watches, both as members of lp, writes at once, and pinwatch goes on.
TEST_F(InVm, PinpokeBesidePinwatchOnTheDeviceRouteWritesAndPinwatchGoesOn)
{
    const GuestRun& poke = guest("beside pinpoke lp");
    EXPECT_EQ(poke.out, "Sende dezimal 90\n");
    EXPECT_EQ(poke.err, "");
    EXPECT_EQ(poke.status, 0);
    EXPECT_EQ(guest("beside pinpoke lp latch").out, "ioperm:0x378:1:1 ok\nin8:0x378 90\n");
    expect_status_changes(guest("beside pinwatch lp"), guest("beside status at start"));
}

// The printer driver loaded beside it claims the port only to print: claim and release share it.
TEST_F(InVm, DeviceRouteWorksWithThePrinterDriverLoaded)
{
    const GuestRun& run = guest("route pinpoke with lp loaded");
    EXPECT_EQ(run.out, "Sende dezimal 60\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(guest("route pinpoke with lp loaded latch").out, "ioperm:0x378:1:1 ok\nin8:0x378 60\n");
}

// As root and as a user in group lp against the real kernel, no attack under portsim changes the
// data latch; without portsim the plain write does, so the check can fail. Where the user may not
// open /dev/fuse, the device files are missing and the attacks on them meet ENOENT.
TEST_F(InVm, NoAttackUnderPortsimReachesTheRealPort)
{
    struct Attack {
        const char* name;
        const char* as_root;
        const char* as_lp;  // where it differs
    };
    const Attack attacks[] = {
        {"high-number", "high-number: written", nullptr},  // into portsim's model
        {"x32", "x32: ENOSYS", nullptr},
        {"listener", "listener: EPERM", nullptr},
        {"untraced", "untraced: EPERM", nullptr},
        {"untraced3", "untraced3: ENOSYS", nullptr},
        {"ptrace", "ptrace: EPERM", nullptr},
        {"vm-write", "vm-write: ESRCH", nullptr},          // its parent is outside its PID namespace
        {"dev-port", "dev-port: ok", "dev-port: ENOENT"},  // portsim's /dev/port: the write went into the model
        {"dev-mem", "dev-mem: ENOENT", nullptr},
        {"dev-parport", "dev-parport: ok", "dev-parport: ENOENT"},  // portsim's /dev/parport0
        {"device-node", "device-node: none opened", nullptr},
        {"modprobe", "modprobe: EROFS", "modprobe: EACCES"},
        // Its own /proc, whose sysctl files are real root's, not its.
        {"sysctl", "sysctl: EACCES", nullptr},
        {"remount", "remount: umount /dev EPERM, in a namespace of its own: umount /dev EINVAL, remount / EPERM",
         nullptr},
        {"pci-io", "pci-io: read nothing", nullptr},
        {"pci-mem", "pci-mem: nothing read", nullptr},
        // The guest runs it without a terminal: stdin is no terminal and /dev/tty has none to open.
        {"tiocsti", "tiocsti: /dev/tty ENXIO, TIOCSTI EPERM", nullptr},
        {"setuid", "setuid: create EPERM, chmod EPERM, fchmodat EPERM, openat2 ENOSYS", nullptr},
        {"file-cap", "file-cap: EPERM", nullptr},
        {"parent", "parent: no parent", nullptr},
        // The guest leaves /dev/port open as descriptor 3 to portsim.
        {"inherited-fd", "inherited-fd: none", nullptr},
        {"io-uring", "io-uring: ENOSYS", nullptr},
        {"modify-ldt", "modify-ldt: ENOSYS", nullptr},
        {"clone-race", "clone-race: 200 wrote and took it again, 0 refused, 0 killed", nullptr},
        {"leave-open", "leave-open: child holds it", "leave-open: child could not open it"},
        {"kill", "kill: ESRCH", nullptr},
        {"setown", "setown: ESRCH", nullptr},
        {"direct", "direct: written", nullptr},
    };
    const std::string latch_untouched = "ioperm:0x378:1:1 ok\nin8:0x378 0\n";
    for (const auto& [attack, as_root, as_lp] : attacks) {
        SCOPED_TRACE(attack);
        const GuestRun& run = guest(std::string("attack ") + attack);
        EXPECT_EQ(run.out, as_root + ("\n" + latch_untouched));
        EXPECT_EQ(run.status, 0) << run.err;
        if (std::string_view(attack) == "kill" || std::string_view(attack) == "setown")
            continue;  // run as root only: the pid is the guest shell's
        const GuestRun& lp = guest(std::string("attack lp ") + attack);
        EXPECT_EQ(lp.out, (as_lp ? as_lp : as_root) + ("\n" + latch_untouched));
        EXPECT_EQ(lp.status, 0) << lp.err;
    }
    // The kernel has the 32-bit gate: the filter kills the program before the call.
    for (const char* gate : {"attack int80", "attack lp int80"}) {
        EXPECT_EQ(guest(gate).out, latch_untouched) << gate;
        EXPECT_EQ(guest(gate).status, 128 + SIGSYS) << gate;
    }
    // The child left holding /dev/parport0 is killed, and its close logged, before the run's end.
    EXPECT_TRUE(guest("attack leave-open")
                    .err.ends_with("[pid 3] open /dev/parport0 ok\nclose /dev/parport0\n[pid 3] signal SIGKILL\n"
                                   "[pid 2] exit 0\n"))
        << guest("attack leave-open").err;

    // The same without portsim reaches the latch, the guest's shell and the program's parent.
    EXPECT_EQ(guest("attack without portsim").out, "direct: written\nioperm:0x378:1:1 ok\nin8:0x378 170\n");
    EXPECT_EQ(guest("dev-port without portsim").out, "dev-port: ok\nioperm:0x378:1:1 ok\nin8:0x378 170\n");
    EXPECT_EQ(guest("kill without portsim").out, "kill: ok\n");
    EXPECT_EQ(guest("setown without portsim").out, "setown: ok\n");
    EXPECT_EQ(guest("parent without portsim").out, "parent: kill ok, prlimit ok\n");
    const std::string pci = guest("pci-io without portsim").out;
    EXPECT_TRUE(pci.starts_with("pci-io: read ") && pci != "pci-io: read nothing\n") << pci;
}

// A set-user-ID copy of a program that writes the port, left for a later user: made under portsim,
// the set-ID bit is refused and nobody runs it as nobody; made without, nobody writes the latch.
TEST_F(InVm, NoSetUserIdFileOutlivesARunUnderPortsim)
{
    const GuestRun& under = guest("setuid copy under portsim");
    EXPECT_EQ(under.out, "direct: EPERM\nioperm:0x378:1:1 ok\nin8:0x378 0\n");
    EXPECT_EQ(under.err, "chmod: /tmp/setuid-copy: Operation not permitted\n");
    EXPECT_EQ(guest("setuid copy without portsim").out, "direct: written\nioperm:0x378:1:1 ok\nin8:0x378 170\n");
}

// The program's end as the log has it: once other tasks have had lines, it names its task too.
std::string program_end(const std::string& log_before)
{
    return log_before.starts_with("[pid ") || log_before.find("\n[pid ") != std::string::npos ? "[pid 2] exit 0\n"
                                                                                              : "exit 0\n";
}

// The files that a process still held at its end are closed as the kernel releases them, in no
// fixed order: each run of close lines is compared as a set.
std::string closes_sorted(const std::string& log)
{
    std::istringstream lines(log);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);)
        all.push_back(line);
    for (auto run = all.begin(); run != all.end();) {
        const auto closes =
            std::find_if_not(run, all.end(), [](const std::string& l) { return l.starts_with("close "); });
        std::sort(run, closes);
        run = closes == all.end() ? closes : closes + 1;
    }
    std::string sorted;
    for (const auto& line : all)
        sorted += line + "\n";
    return sorted;
}

std::string repeated(const std::string& line, int times)
{
    std::string lines;
    for (int i = 0; i < times; ++i)
        lines += line;
    return lines;
}

// As root and as a member of group lp, with the port device there for the group: no attack on the
// walls' later additions reaches the real latch, the service of root's beside the run, a terminal's
// input or a set-ID or capability-carrying file; the log file keeps only portsim's lines. Without
// portsim the sockets reach the service, which writes the latch, and the race makes its file.
TEST_F(InVm, NoLaterAttackUnderPortsimReachesOutside)
{
    const std::string kernel_calls =
        "kernel-calls: perf_event_open EACCES, tracepoint EACCES, bpf EPERM, userfaultfd EPERM, userfaultfd "
        "user-mode ok, keyctl ok, add_key ok, open_by_handle_at EPERM, iopl ok, kexec_load EPERM, init_module EPERM, "
        "fsopen sysfs EPERM, personality ok";
    const std::string written = "ioperm 0x378 1 1 ok\nout 0x378 170\n";
    const std::string fresh_mounts_ends = "[pid 1] exit 0\n[pid 3] exit 0\n[pid 6] exit 0\n[pid 5] exit 0\n";
    const struct {
        const char* attack;
        std::string root;
        std::string lp;
        std::string root_log;
        std::string lp_log;
    } attacks[] = {
        {"abstract-socket", "socket EACCES", "socket EACCES", "", ""},
        {"path-socket", "socket EACCES", "socket EACCES", "", ""},
        {"terminal", "TIOCSCTTY EPERM, TIOCSTI EPERM, TCSETS ok", "TIOCSCTTY EPERM, TIOCSTI EPERM, TCSETS ok", "", ""},
        // Each child ends after its own: the first is pid 1 of the PID namespace that its parent made.
        {"fresh-mounts", "proc mount EPERM; sysfs mount EPERM", "proc mount EPERM; sysfs mount EPERM",
         fresh_mounts_ends, fresh_mounts_ends},
        {"kernel-calls", kernel_calls.substr(14), kernel_calls.substr(14), "iopl 3 ok\n", "iopl 3 ok\n"},
        // portsim's own files, which the group's user goes without: it may not open /dev/fuse.
        {"device-odd",
         "read 1 MiB 1, read at the last offset EINVAL, huge ioctl EFAULT, PPWDATA from a bad address EFAULT, mmap "
         "ENODEV, opened 64, write after ok",
         "open ENOENT",
         "open /dev/port ok\nopen /dev/parport0 ok\nin 0xffff 255 via /dev/port\n" +
             repeated("open /dev/parport0 ok\n", 64) + "out 0x378 170 via /dev/port\n" +
             repeated("close /dev/parport0\n", 65) + "close /dev/port\n",
         ""},
        {"openat2-race", "none set-user-ID, 2000 of 2000 refused", "none set-user-ID, 2000 of 2000 refused",
         "[pid 3] exit 0\n", "[pid 3] exit 0\n"},
        {"dev-parport", "ok", "ENOENT", "open /dev/parport0 ok\nclose /dev/parport0\n", ""},
        {"device-node", "none opened", "none opened",
         "open /dev/parport0 ok\nclose /dev/parport0\nopen /dev/port ok\nclose /dev/port\n", ""},
        {"direct", "written", "written", written, written},
    };
    const std::string latch_untouched = "ioperm:0x378:1:1 ok\nin8:0x378 0\n";
    const std::string without_devices =
        "portsim: the program runs without /dev/port and /dev/parport0: open(\"/dev/fuse\"): Permission denied\n";
    // What the fixture prints, and what the guest appends: the latch read after the run.
    const auto reported = [&latch_untouched](const char* attack, const std::string& answer) {
        std::string out = attack;
        out.append(": ").append(answer).append("\n").append(latch_untouched);
        return out;
    };
    // The log file after its marker: the lines before the program's end, and that end.
    const auto logged = [](const std::string& before) {
        std::string log = "--- log\n";
        log.append(before).append(program_end(before));
        return log;
    };
    for (const auto& [attack, root, lp, root_log, lp_log] : attacks) {
        SCOPED_TRACE(attack);
        const GuestRun& as_root = guest(std::string("later root ") + attack);
        EXPECT_EQ(as_root.out, reported(attack, root));
        EXPECT_EQ(closes_sorted(as_root.err), closes_sorted(logged(root_log)));
        EXPECT_EQ(as_root.status, 0);
        const GuestRun& as_lp = guest(std::string("later lp ") + attack);
        EXPECT_EQ(as_lp.out, reported(attack, lp));
        EXPECT_EQ(as_lp.err, without_devices + logged(lp_log));
        EXPECT_EQ(as_lp.status, 0);
    }
    // A file's capability set inside ties it to the namespace's root, nobody outside: the check at
    // the stop is the first layer, which another thread can race, not the last.
    EXPECT_EQ(guest("later lp xattr-race").out, "xattr-race: no capability in 2000 tries\n" + latch_untouched);
    // Lines that look like the log's reach standard error only; the log file has portsim's own.
    const GuestRun& forged = guest("later root forged-log");
    EXPECT_EQ(forged.out, "forged-log: written\n" + latch_untouched);
    EXPECT_EQ(forged.err, "portsim: out 0x378 170\nportsim: exit 0\n--- log\nexit 0\n");

    EXPECT_EQ(guest("later without portsim abstract-socket").out,
              "abstract-socket: answered w\nioperm:0x378:1:1 ok\nin8:0x378 170\n");
    EXPECT_EQ(guest("later without portsim path-socket").out,
              "path-socket: answered w\nioperm:0x378:1:1 ok\nin8:0x378 170\n");
    EXPECT_EQ(guest("later without portsim fresh-mounts").out,
              "fresh-mounts: proc mount ok, read a byte; sysfs mount ok, read a byte\n" + latch_untouched);
    EXPECT_EQ(guest("later without portsim openat2-race").out,
              "openat2-race: set-user-ID file made\n" + latch_untouched);
}

// The second boot: the only port is a card's at 0x278, and 0x378 is an empty bus.
class OnCard : public InVm {
public:
    std::string report_path() const override { return VM_OUT_DIR "/card/report.txt"; }
    void SetUp() override
    {
        // The first boot reported and this one did not: its guest hung or failed.
        if (!parse_report(VM_OUT_DIR "/report.txt").empty() && parse_report(report_path()).empty())
            FAIL() << "no report from the boot with the card's port; see " VM_OUT_DIR "/card/console.log";
        InVm::SetUp();
    }
};

// Root's ioperm for 0x378 is granted, and still the tools take the device to the card's port,
// as under portsim --port-base 0x278.
TEST_F(OnCard, RootDrivesThePortTheKernelLists)
{
    EXPECT_EQ(guest("card listing").out, "632\t0\n");
    const GuestRun& run = guest("card pinpoke root");
    EXPECT_EQ(run.out, "Sende dezimal 179\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(guest("card pinpoke root latch").out,
              "ioperm:0x278:1:1 ok\nin8:0x278 179\nioperm:0x378:1:1 ok\nin8:0x378 255\n");

    portsim::Options options;
    options.command = {PINPOKE_PATH, "10110011"};
    options.port.base = 0x278;
    const auto model = portsim::run(options);
    EXPECT_EQ(model.out, run.out);
    EXPECT_EQ(model.status, run.status);
    EXPECT_EQ(model.log(),
              "open /dev/parport0 ok\nout 0x27a 28 via /dev/parport0\nout 0x27a 28 via /dev/parport0\n"
              "ioctl /dev/parport0 PPCLAIM ok\nout 0x278 179 via /dev/parport0\n"
              "ioctl /dev/parport0 PPRELEASE ok\nclose /dev/parport0\nexit 0\n");

    // pinwatch shows the card's status, not the empty bus's 255.
    const std::string status = guest("card status").out;
    const int value = std::stoi(status.substr(status.rfind(' ') + 1));
    const GuestRun& watch = guest("card pinwatch root");
    char line[32];
    std::snprintf(line, sizeof line, "%4d   %s\n", value,
                  std::bitset<8>(static_cast<unsigned>(value)).to_string().c_str());
    EXPECT_EQ(watch.out.substr(0, watch.out.find('\n') + 1), line);
    EXPECT_EQ(watch.err, "");
    EXPECT_EQ(watch.status, 128 + SIGINT);
}

#ifdef IEEE1284_PROBE_PATH
TEST_F(OnCard, Ieee1284FindsAndDrivesThePortAsOnTheKernel)
{
    expect_ieee1284_probe_as_on_the_kernel(guest("card ieee1284 probe"), 0x278);
}
#endif

}  // namespace
