#include "launch.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <span>

#include "portsim/launch_error.hpp"
#include "ptrace_request.hpp"
#include "sandbox.hpp"
#include "system_call_error.hpp"
#include "wait_status.hpp"

namespace portsim {

namespace {

constexpr long trace_options = PTRACE_O_TRACESECCOMP | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                               PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL;

std::vector<char*> c_strings(const std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (const auto& string : strings)
        pointers.push_back(const_cast<char*>(string.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// What the set-up child tells portsim on the channel between them: that it is in its own
// namespaces and waits for its id maps; that its walls stand and the program's first process is
// there, with the device files' connections and a pidfd of the namespace's init alongside; or
// which step failed. The program's first process reports there too, when it cannot go on.
struct ChildReport {
    bool failed;
    int error;
    char step[64];
    char path[192];
    pid_t program = -1;  // as portsim sees it
};
constexpr std::size_t max_passed_fds = Sandbox::max_devices + 1;

// With descriptors passed alongside (SCM_RIGHTS); async-signal-safe.
bool send_report(int channel, const ChildReport& report, std::span<const int> fds = {})
{
    iovec data{const_cast<ChildReport*>(&report), sizeof report};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * max_passed_fds)] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    if (!fds.empty()) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
    }
    return ::sendmsg(channel, &message, MSG_NOSIGNAL) == sizeof report;
}

// The descriptors passed alongside go to `fds`, or are closed.
ChildReport receive_report(int channel, std::vector<OwnedFd>* fds = nullptr)
{
    ChildReport report{};
    iovec data{&report, sizeof report};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * max_passed_fds)] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(channel, &message, MSG_CMSG_CLOEXEC) != sizeof report)
        return {true, ECHILD, "waiting for the child", ""};
    std::vector<OwnedFd> passed;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            passed.emplace_back(fd);
        }
    }
    if (fds)
        *fds = std::move(passed);
    return report;
}

constexpr const char* exec_step = "execvpe";

[[noreturn]] void report_failure(int channel, const SandboxFailure& failure)
{
    ChildReport report{true, failure.error, {}, {}};
    std::strncpy(report.step, failure.step, sizeof report.step - 1);
    if (failure.path)
        std::strncpy(report.path, failure.path, sizeof report.path - 1);
    send_report(channel, report);
    ::_exit(127);
}

// A step of a child's that fails is reported to portsim, and the child ends.
struct ChildSteps {
    int channel;
    void check(const SandboxFailure& failure) const
    {
        if (failure.step)
            report_failure(channel, failure);
    }
    void require(bool done, const char* step) const
    {
        if (!done)
            report_failure(channel, {step, errno, nullptr});
    }
};

// pid 1 of the program's PID namespace: it reaps the orphans that the kernel hands it, and ends
// when portsim closes the lifeline or dies, which makes the kernel kill every process there.
// Unlike the program, it is not traced: it holds nothing, has no terminal and cannot be ptraced.
[[noreturn]] void be_init(int lifeline)
{
    ::setsid();
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    constexpr int kept = 3;
    if (::dup2(lifeline, kept) != kept)
        ::_exit(1);
    ::close_range(0, kept - 1, 0);
    ::close_range(kept + 1, ~0U, 0);
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &child, nullptr);
    pollfd watched[] = {{kept, POLLIN, 0}, {::signalfd(-1, &child, SFD_CLOEXEC), POLLIN, 0}};
    for (;;) {
        if (::poll(watched, std::size(watched), -1) < 0 && errno != EINTR)
            ::_exit(1);
        if (watched[0].revents != 0)
            ::_exit(0);
        signalfd_siginfo info{};
        [[maybe_unused]] const ssize_t got = ::read(watched[1].fd, &info, sizeof info);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
}

// The program's first process, in the namespace: traced from here on, then its session, its
// /proc, no descriptor but stdin, stdout and stderr past the exec, the filter and the exec.
[[noreturn]] void become_program(const Sandbox& sandbox, char* const* argv, char* const* envp, int program_file,
                                 int channel)
{
    const ChildSteps steps{channel};
    steps.require(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0, "ptrace(PTRACE_TRACEME)");
    // portsim sets its options at this stop, before the filter sends it any system call. Not
    // raise(): the C library's idea of our thread id is the set-up child's.
    steps.require(::kill(::getpid(), SIGSTOP) == 0, "kill(SIGSTOP)");
    // Without a controlling terminal: none to type into (TIOCSTI), none whose signals reach us
    // but through portsim.
    steps.require(::setsid() >= 0, "setsid()");
    steps.check(sandbox.enter_walls());
    steps.require(::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0, "close_range(3, ~0U, CLOSE_RANGE_CLOEXEC)");
    steps.check(Sandbox::install_filter());
    ::execvpe(argv[0], argv, envp);
    const int error = errno;
    // Run by root, the program is nobody outside, and its file may lie in a directory that only
    // root may enter (/root, a home of mode 0750): the file that portsim found for it is run then.
    if (error == EACCES && program_file >= 0)
        ::syscall(SYS_execveat, program_file, "", argv, envp, AT_EMPTY_PATH);
    report_failure(channel, {exec_step, error, nullptr});
}

// Runs in the forked set-up child: only async-signal-safe calls.
[[noreturn]] void set_up(const Launch& launch, const Sandbox& sandbox, char* const* argv, char* const* envp,
                         int program_file, int channel, const int lifeline[2])
{
    const ChildSteps steps{channel};
    const int redirections[][2] = {{launch.stdin_fd, 0}, {launch.stdout_fd, 1}, {launch.stderr_fd, 2}};
    for (const auto& [from, to] : redirections)
        steps.require(from < 0 || ::dup2(from, to) >= 0, "dup2");
    if (launch.cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(launch.cpu, &one);
        steps.require(::sched_setaffinity(0, sizeof one, &one) == 0, "sched_setaffinity");
    }
    ::close(lifeline[1]);
    steps.check(Sandbox::enter_namespaces());
    const ChildReport ready{false, 0, {}, {}};
    char go = 0;
    steps.require(send_report(channel, ready) && ::recv(channel, &go, 1, 0) == 1, "waiting for the id maps");
    Sandbox::DeviceConnections connections{};
    SandboxFailure devices_missing;
    steps.check(sandbox.build_walls(connections, devices_missing));

    const pid_t init = ::fork();
    if (init == 0)
        be_init(lifeline[0]);
    steps.require(init > 0, "fork(the namespace's init)");
    const int init_fd = static_cast<int>(::syscall(SYS_pidfd_open, init, 0));
    steps.require(init_fd >= 0, "pidfd_open(the namespace's init)");
    // portsim's child, not ours: portsim can trace it, and it has no parent in its namespace to signal.
    const long program = ::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, 0);
    if (program == 0)
        become_program(sandbox, argv, envp, program_file, channel);
    steps.require(program > 0, "clone(CLONE_PARENT)");

    ChildReport walls{false, devices_missing.error, {}, {}, static_cast<pid_t>(program)};
    if (devices_missing.step) {
        std::strncpy(walls.step, devices_missing.step, sizeof walls.step - 1);
        std::strncpy(walls.path, devices_missing.path, sizeof walls.path - 1);
    }
    int passed[max_passed_fds];
    const auto opened = std::find(connections.begin(), connections.end(), -1);
    auto end = std::copy(connections.begin(), opened, passed);
    *end++ = init_fd;
    steps.require(send_report(channel, walls, std::span(passed, end)), "sendmsg(the device files)");
    ::_exit(0);
}

[[noreturn]] void throw_child_failure(const ChildReport& report, const std::string& program)
{
    const std::string step = report.step;
    if (step == exec_step)
        throw LaunchError(report.error, step + "(\"" + program + "\")", true);
    std::string what = report.path[0] ? step + "(\"" + report.path + "\")" : step;
    const std::string reason = Sandbox::explain({report.step, report.error, report.path});
    if (!reason.empty())
        what = reason + ": " + what;
    throw LaunchError(report.error, what, false);
}

// The program's file as execvpe finds it, by its path or on our PATH, opened for nothing but
// executing it; none where none is found.
OwnedFd open_program(const std::string& name)
{
    const auto open_file = [](const std::string& path) {
        OwnedFd file(::open(path.c_str(), O_PATH | O_CLOEXEC));
        struct stat status {};
        if (file.valid() && ::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode) &&
            (status.st_mode & 0111) != 0)
            return file;
        return OwnedFd();
    };
    if (name.find('/') != std::string::npos)
        return open_file(name);
    const char* ours = std::getenv("PATH");
    const std::string path = ours ? ours : "/bin:/usr/bin";
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        std::string file = end == start ? "." : path.substr(start, end - start);
        file.append("/").append(name);
        if (OwnedFd found = open_file(file); found.valid())
            return found;
        start = end + 1;
    }
    return OwnedFd();
}

// Where the set-up child has got to, and what it has handed over so far.
class LaunchInProgress {
public:
    LaunchInProgress(pid_t set_up, OwnedFd channel, OwnedFd lifeline) : set_up_(set_up), channel_(std::move(channel))
    {
        program_.lifeline = std::move(lifeline);
    }
    // Where the launch fails: nothing of the program is left.
    ~LaunchInProgress();
    LaunchInProgress(const LaunchInProgress&) = delete;
    LaunchInProgress& operator=(const LaunchInProgress&) = delete;

    LaunchedProgram await_program(const Launch& launch, const Sandbox& sandbox);

private:
    void reap_set_up();
    void await_exec(const std::string& program);

    pid_t set_up_;
    OwnedFd channel_;
    LaunchedProgram program_;
};

LaunchInProgress::~LaunchInProgress()
{
    end_namespace(program_.init);
    reap_set_up();
    if (program_.pid > 0) {
        ::kill(program_.pid, SIGKILL);
        try_wait(program_.pid);
    }
}

void LaunchInProgress::reap_set_up()
{
    if (set_up_ > 0)
        try_wait(std::exchange(set_up_, -1));
}

// The set-up child's steps: its id maps once it is in its namespaces, then the walls and the
// program's first process, whose exec failure comes on the same channel.
LaunchedProgram LaunchInProgress::await_program(const Launch& launch, const Sandbox& sandbox)
{
    const std::string& program = launch.command.front();
    ChildReport report = receive_report(channel_.get());
    if (report.failed)
        throw_child_failure(report, program);
    sandbox.write_id_maps(set_up_);
    const char go = 1;
    if (::send(channel_.get(), &go, 1, MSG_NOSIGNAL) != 1)
        throw_errno("send(the child's go-ahead)");
    std::vector<OwnedFd> fds;
    report = receive_report(channel_.get(), &fds);
    reap_set_up();
    if (report.failed || fds.empty())
        throw_child_failure(report, program);
    program_.init = std::move(fds.back());
    fds.pop_back();
    // The sandbox mounts the device files in the order it is given them, and stops at the first
    // that cannot be made.
    for (std::size_t i = 0; i < fds.size(); ++i)
        program_.device_connections.push_back({launch.devices.at(i), std::move(fds[i])});
    program_.pid = report.program;
    // Without it the time limit and the caller's signals could not reach the program.
    program_.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, program_.pid, 0)));
    if (!program_.pidfd.valid())
        throw_errno("pidfd_open(" + std::to_string(program_.pid) + ")");
    if (report.step[0])
        program_.devices_missing =
            std::string(report.step) + "(\"" + report.path + "\"): " + std::strerror(report.error);
    await_exec(program);
    LaunchedProgram launched = std::move(program_);
    program_.pid = -1;
    return launched;
}

// From the program's stop for its options to its exec, the rest of the way being the program's own.
void LaunchInProgress::await_exec(const std::string& program)
{
    for (;;) {
        const WaitStatus status = wait_for(program_.pid).status;
        if (!status.stop_signal()) {
            program_.pid = -1;
            ChildReport report{};
            do
                report = receive_report(channel_.get());
            while (!report.failed);
            throw_child_failure(report, program);
        }
        if (status.stop_signal() == SIGSTOP && status.ptrace_event() == 0) {
            ptrace_request(PTRACE_SETOPTIONS, program_.pid, trace_options);
            const std::string mounts = "/proc/" + std::to_string(program_.pid) + "/ns/mnt";
            program_.mount_namespace.reset(::open(mounts.c_str(), O_RDONLY | O_CLOEXEC));
            if (!program_.mount_namespace.valid())
                throw_errno("open(\"" + mounts + "\")");
        }
        ptrace_request(PTRACE_CONT, program_.pid, 0);
        if (status.ptrace_event() == PTRACE_EVENT_EXEC)
            return;
    }
}

}  // namespace

LaunchedProgram launch_program(const Launch& launch)
{
    const Sandbox sandbox(launch.writable, dev_names(launch.devices), launch.port_listing);
    auto argv = c_strings(launch.command);
    auto envp = launch.environment ? c_strings(*launch.environment) : std::vector<char*>{};
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0)
        throw_errno("socketpair(AF_UNIX, SOCK_SEQPACKET)");
    OwnedFd ours(channel[0]);
    OwnedFd childs(channel[1]);
    int lifeline[2];
    if (::pipe2(lifeline, O_CLOEXEC) != 0)
        throw_errno("pipe2(O_CLOEXEC)");
    OwnedFd lifeline_held(lifeline[0]);
    OwnedFd lifeline_kept(lifeline[1]);

    OwnedFd program_file = open_program(launch.command.front());
    const pid_t set_up_pid = ::fork();
    if (set_up_pid == 0)
        set_up(launch, sandbox, argv.data(), launch.environment ? envp.data() : environ, program_file.get(),
               childs.get(), lifeline);
    if (set_up_pid < 0)
        throw_errno("fork()");
    program_file.reset();
    childs.reset();
    lifeline_held.reset();
    LaunchInProgress launching(set_up_pid, std::move(ours), std::move(lifeline_kept));
    return launching.await_program(launch, sandbox);
}

void end_namespace(const OwnedFd& init)
{
    if (init.valid())
        ::syscall(SYS_pidfd_send_signal, init.get(), SIGKILL, nullptr, 0);
}

}  // namespace portsim
