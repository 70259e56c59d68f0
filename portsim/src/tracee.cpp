#include "portsim/tracee.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <span>

#include "portsim/launch_error.hpp"
#include "ptrace_request.hpp"
#include "sandbox.hpp"
#include "system_call_error.hpp"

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

int event_of(int status) { return status >> 16; }

// What the forked child tells portsim on the channel between them: that it is in its own
// namespaces and waits for its id maps; that its walls stand, with the device files' connections
// alongside; or which step failed.
struct ChildReport {
    bool failed;
    int error;
    char step[64];
    char path[192];
};

// With descriptors passed alongside (SCM_RIGHTS); async-signal-safe.
bool send_report(int channel, const ChildReport& report, std::span<const int> fds = {})
{
    iovec data{const_cast<ChildReport*>(&report), sizeof report};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * Sandbox::max_devices)] = {};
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

ChildReport receive_report(int channel, std::vector<int>* fds = nullptr)
{
    ChildReport report{};
    iovec data{&report, sizeof report};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * Sandbox::max_devices)] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(channel, &message, MSG_CMSG_CLOEXEC) != sizeof report)
        return {true, ECHILD, "waiting for the child", ""};
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            if (fds)
                fds->push_back(fd);
            else
                ::close(fd);
        }
    }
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

// Runs in the forked child: only async-signal-safe calls.
[[noreturn]] void become_program(const Tracee::Launch& launch, const Sandbox& sandbox, char* const* argv,
                                 char* const* envp, int channel)
{
    const auto check = [channel](const SandboxFailure& failure) {
        if (failure.step)
            report_failure(channel, failure);
    };
    const auto require = [channel](bool done, const char* step) {
        if (!done)
            report_failure(channel, {step, errno, nullptr});
    };
    const int redirections[][2] = {{launch.stdin_fd, 0}, {launch.stdout_fd, 1}, {launch.stderr_fd, 2}};
    for (const auto& [from, to] : redirections)
        require(from < 0 || ::dup2(from, to) >= 0, "dup2");
    if (launch.cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(launch.cpu, &one);
        require(::sched_setaffinity(0, sizeof one, &one) == 0, "sched_setaffinity");
    }
    // The program's own process group: all that it starts can be signalled and ended as one.
    require(::setpgid(0, 0) == 0, "setpgid(0, 0)");
    check(Sandbox::enter_namespaces());
    const ChildReport ready{false, 0, {}, {}};
    char go = 0;
    require(send_report(channel, ready) && ::recv(channel, &go, 1, 0) == 1, "waiting for the id maps");
    Sandbox::DeviceConnections connections{};
    SandboxFailure devices_missing;
    check(sandbox.build_walls(connections, devices_missing));
    ChildReport walls{false, devices_missing.error, {}, {}};
    if (devices_missing.step) {
        std::strncpy(walls.step, devices_missing.step, sizeof walls.step - 1);
        std::strncpy(walls.path, devices_missing.path, sizeof walls.path - 1);
    }
    const auto opened = std::find(connections.begin(), connections.end(), -1);
    require(send_report(channel, walls, std::span(connections.begin(), opened)), "sendmsg(the device files)");
    for (auto fd = connections.begin(); fd != opened; ++fd)
        ::close(*fd);
    require(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0, "ptrace(PTRACE_TRACEME)");
    // portsim sets its options at this stop, before the filter sends it any system call.
    require(::raise(SIGSTOP) == 0, "raise(SIGSTOP)");
    check(Sandbox::install_filter());
    ::execvpe(argv[0], argv, envp);
    report_failure(channel, {exec_step, errno, nullptr});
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

// Reads "Name:\tvalue" from /proc/TID/status; -1 where there is none.
long proc_status_field(pid_t tid, const std::string& name)
{
    std::ifstream status("/proc/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(name + ":"))
            return std::stol(line.substr(name.size() + 1));
    return -1;
}

void hand_terminal_to(int terminal, pid_t group)
{
    // Taking the terminal back from the background needs SIGTTOU held off.
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &old);
    ::tcsetpgrp(terminal, group);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

Tracee::Tracee(const Launch& launch)
{
    const Sandbox sandbox(launch.writable, launch.devices, launch.port_listing);
    auto argv = c_strings(launch.command);
    auto envp = launch.environment ? c_strings(*launch.environment) : std::vector<char*>{};
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0)
        throw_errno("socketpair(AF_UNIX, SOCK_SEQPACKET)");

    pid_ = ::fork();
    if (pid_ == 0)
        become_program(launch, sandbox, argv.data(), launch.environment ? envp.data() : environ, channel[1]);
    ::close(channel[1]);
    if (pid_ < 0) {
        ::close(channel[0]);
        throw_errno("fork()");
    }
    // Both sides set the group, so that it exists whichever runs first; the terminal goes
    // over before the program can read from it.
    ::setpgid(pid_, pid_);
    if (launch.terminal >= 0 && ::tcgetpgrp(launch.terminal) == ::getpgrp()) {
        terminal_ = launch.terminal;
        hand_terminal_to(terminal_, pid_);
    }
    tasks_.insert(pid_);
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    try {
        await_exec(launch.command.front(), sandbox, channel[0]);
    } catch (...) {
        ::close(channel[0]);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, __WALL);
        release();
        throw;
    }
    ::close(channel[0]);
}

// The child's set-up: its id maps once it is in its namespaces, its options at its SIGSTOP,
// then the exec.
void Tracee::await_exec(const std::string& program, const Sandbox& sandbox, int channel)
{
    ChildReport report = receive_report(channel);
    if (report.failed)
        throw_child_failure(report, program);
    sandbox.write_id_maps(pid_);
    const char go = 1;
    if (::send(channel, &go, 1, MSG_NOSIGNAL) != 1)
        throw_errno("send(the child's go-ahead)");

    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, __WALL) < 0)
            throw_errno("waitpid(" + std::to_string(pid_) + ")");
        if (!WIFSTOPPED(status)) {
            tasks_.clear();
            do
                report = receive_report(channel);
            while (!report.failed);
            throw_child_failure(report, program);
        }
        // At its stop for the options the child has sent its walls' report, device files alongside.
        if (WSTOPSIG(status) == SIGSTOP && event_of(status) == 0) {
            ptrace_request(PTRACE_SETOPTIONS, pid_, trace_options);
            report = receive_report(channel, &device_connections_);
            if (report.failed)
                throw_child_failure(report, program);
            // Held until the end: otherwise the program's exit would take down its mounts before
            // the device files' last releases reach us.
            const std::string mounts = "/proc/" + std::to_string(pid_) + "/ns/mnt";
            mount_namespace_ = ::open(mounts.c_str(), O_RDONLY | O_CLOEXEC);
            if (mount_namespace_ < 0)
                throw_errno("open(\"" + mounts + "\")");
            if (report.step[0])
                devices_missing_ =
                    std::string(report.step) + "(\"" + report.path + "\"): " + std::strerror(report.error);
        }
        resume(pid_);
        if (event_of(status) == PTRACE_EVENT_EXEC)
            return;
    }
}

Tracee::~Tracee()
{
    // Only tasks that we still trace: a number that has left our tables may belong to anyone by now.
    for (pid_t tid : tasks_)
        if (proc_status_field(tid, "TracerPid") == ::getpid())
            ::kill(tid, SIGKILL);
    // Any order: a traced thread-group leader is reported only after its other threads.
    while (!tasks_.empty()) {
        int status = 0;
        const pid_t tid = ::waitpid(-1, &status, __WALL);
        if (tid < 0 && errno != EINTR)
            break;
        if (tid > 0 && (WIFEXITED(status) || WIFSIGNALED(status)))
            tasks_.erase(tid);
    }
    release();
}

// What the tracee holds besides its tasks, given up once they are gone.
void Tracee::release()
{
    if (pidfd_ >= 0)
        ::close(pidfd_);
    for (int fd : device_connections_)
        ::close(fd);
    if (mount_namespace_ >= 0)
        ::close(mount_namespace_);
    if (terminal_ >= 0)
        hand_terminal_to(terminal_, ::getpgrp());
}

pid_t Tracee::thread_group(pid_t tid) { return static_cast<pid_t>(proc_status_field(tid, "Tgid")); }

void Tracee::signal(int signal) const
{
    if (pidfd_ >= 0)
        ::syscall(SYS_pidfd_send_signal, pidfd_, signal, nullptr, 0);
}

void Tracee::resume(pid_t tid, int signal) { ptrace_request(PTRACE_CONT, tid, signal); }

void Tracee::start(pid_t child)
{
    if (stopped_before_announced_.erase(child))
        resume(child);
    else
        started_before_stopped_.insert(child);
}

void Tracee::on_new_task_stop(pid_t tid)
{
    if (started_before_stopped_.erase(tid))
        resume(tid);
    else
        stopped_before_announced_.insert(tid);
}

void Tracee::forking(pid_t tid) { forking_.insert(tid); }

// A task killed at its fork stop never announces its child: that stop is lost with it. Once no
// fork is left unaccounted for, a child still waiting is such a one, and it is announced as the
// spawn of the last task that died in the middle of a fork.
void Tracee::announce_orphans()
{
    if (!forking_.empty() || stopped_before_announced_.empty())
        return;
    for (pid_t orphan : stopped_before_announced_)
        pending_.push_back(SpawnStop{last_died_forking_, orphan});
}

Tracee::Stop Tracee::wait()
{
    for (;;) {
        if (!pending_.empty()) {
            const Stop stop = pending_.front();
            pending_.pop_front();
            return stop;
        }
        int status = 0;
        const pid_t tid = ::waitpid(-1, &status, __WALL);
        if (tid < 0) {
            if (errno == EINTR)
                continue;
            throw_errno("waitpid(-1, __WALL)");
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            tasks_.erase(tid);
            stopped_before_announced_.erase(tid);
            const bool forking = forking_.erase(tid) != 0;
            if (forking)
                last_died_forking_ = tid;
            announce_orphans();
            pending_.push_back(WIFEXITED(status) ? End{tid, WEXITSTATUS(status), 0, forking}
                                                 : End{tid, 0, WTERMSIG(status), forking});
            continue;
        }
        if (!WIFSTOPPED(status))
            continue;
        ++stops_;
        // Any stop after a fork's entry ends that fork: its event is this stop, or it failed.
        if (forking_.erase(tid))
            announce_orphans();

        // A new task may report its first stop before its parent's event names it.
        if (!tasks_.contains(tid) || started_before_stopped_.contains(tid)) {
            tasks_.insert(tid);
            on_new_task_stop(tid);
            announce_orphans();
            continue;
        }
        const int signal = WSTOPSIG(status);
        switch (event_of(status)) {
        case PTRACE_EVENT_SECCOMP: return SyscallStop{tid};
        case PTRACE_EVENT_FORK:
        case PTRACE_EVENT_VFORK:
        case PTRACE_EVENT_CLONE: {
            unsigned long child = 0;
            ptrace_request(PTRACE_GETEVENTMSG, tid, nullptr, &child);
            tasks_.insert(static_cast<pid_t>(child));
            return SpawnStop{tid, static_cast<pid_t>(child)};
        }
        case PTRACE_EVENT_EXEC: {
            unsigned long former = 0;
            ptrace_request(PTRACE_GETEVENTMSG, tid, nullptr, &former);
            // The thread that called execve has taken over the leader's id; its own is gone.
            if (static_cast<pid_t>(former) != tid)
                tasks_.erase(static_cast<pid_t>(former));
            return ExecStop{tid, static_cast<pid_t>(former)};
        }
        case 0: break;
        default: resume(tid); continue;
        }
        const auto info = ptrace_signal_info(tid);
        if (!info) {
            resume(tid);  // a group stop: the program goes on, as under a shell without job control
            continue;
        }
        return SignalStop{tid, signal, info->si_code};
    }
}

}  // namespace portsim
