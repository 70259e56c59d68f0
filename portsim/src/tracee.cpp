#include "portsim/tracee.hpp"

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
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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

ChildReport receive_report(int channel, std::vector<int>* fds = nullptr)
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
[[noreturn]] void set_up(const Tracee::Launch& launch, const Sandbox& sandbox, char* const* argv, char* const* envp,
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
// executing it; -1 where none is found.
int open_program(const std::string& name)
{
    const auto open_file = [](const std::string& path) {
        const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
        struct stat status {};
        if (fd >= 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 0111) != 0)
            return fd;
        if (fd >= 0)
            ::close(fd);
        return -1;
    };
    if (name.find('/') != std::string::npos)
        return open_file(name);
    const char* ours = std::getenv("PATH");
    const std::string path = ours ? ours : "/bin:/usr/bin";
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        std::string file = end == start ? "." : path.substr(start, end - start);
        file.append("/").append(name);
        if (const int fd = open_file(file); fd >= 0)
            return fd;
        start = end + 1;
    }
    return -1;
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

}  // namespace

Tracee::Tracee(const Launch& launch)
{
    const Sandbox sandbox(launch.writable, launch.devices, launch.port_listing);
    auto argv = c_strings(launch.command);
    auto envp = launch.environment ? c_strings(*launch.environment) : std::vector<char*>{};
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0)
        throw_errno("socketpair(AF_UNIX, SOCK_SEQPACKET)");
    int lifeline[2];
    if (::pipe2(lifeline, O_CLOEXEC) != 0) {
        ::close(channel[0]);
        ::close(channel[1]);
        throw_errno("pipe2(O_CLOEXEC)");
    }

    const int program_file = open_program(launch.command.front());
    set_up_ = ::fork();
    if (set_up_ == 0)
        set_up(launch, sandbox, argv.data(), launch.environment ? envp.data() : environ, program_file, channel[1],
               lifeline);
    if (program_file >= 0)
        ::close(program_file);
    ::close(channel[1]);
    ::close(lifeline[0]);
    lifeline_ = lifeline[1];
    if (set_up_ < 0) {
        ::close(channel[0]);
        release();
        throw_errno("fork()");
    }
    try {
        await_program(launch.command.front(), sandbox, channel[0]);
    } catch (...) {
        ::close(channel[0]);
        end_all();
        reap_set_up();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, __WALL);
        }
        tasks_.clear();
        release();
        throw;
    }
    ::close(channel[0]);
}

void Tracee::reap_set_up()
{
    if (set_up_ > 0)
        ::waitpid(std::exchange(set_up_, -1), nullptr, 0);
}

// The set-up child's steps: its id maps once it is in its namespaces, then the walls and the
// program's first process, whose exec failure comes on the same channel.
void Tracee::await_program(const std::string& program, const Sandbox& sandbox, int channel)
{
    ChildReport report = receive_report(channel);
    if (report.failed)
        throw_child_failure(report, program);
    sandbox.write_id_maps(set_up_);
    const char go = 1;
    if (::send(channel, &go, 1, MSG_NOSIGNAL) != 1)
        throw_errno("send(the child's go-ahead)");
    std::vector<int> fds;
    report = receive_report(channel, &fds);
    reap_set_up();
    if (report.failed || fds.empty()) {
        for (int fd : fds)
            ::close(fd);
        throw_child_failure(report, program);
    }
    init_ = fds.back();
    fds.pop_back();
    device_connections_ = std::move(fds);
    pid_ = report.program;
    tasks_.insert(pid_);
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (report.step[0])
        devices_missing_ = std::string(report.step) + "(\"" + report.path + "\"): " + std::strerror(report.error);

    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, __WALL) < 0)
            throw_errno("waitpid(" + std::to_string(pid_) + ")");
        if (!WIFSTOPPED(status)) {
            tasks_.clear();
            pid_ = -1;
            do
                report = receive_report(channel);
            while (!report.failed);
            throw_child_failure(report, program);
        }
        // At its stop for the options; the rest of the way to the exec is the program's own.
        if (WSTOPSIG(status) == SIGSTOP && event_of(status) == 0) {
            ptrace_request(PTRACE_SETOPTIONS, pid_, trace_options);
            // Held until the end: otherwise the program's exit would take down its mounts before
            // the device files' last releases reach us.
            const std::string mounts = "/proc/" + std::to_string(pid_) + "/ns/mnt";
            mount_namespace_ = ::open(mounts.c_str(), O_RDONLY | O_CLOEXEC);
            if (mount_namespace_ < 0)
                throw_errno("open(\"" + mounts + "\")");
        }
        resume(pid_);
        if (event_of(status) == PTRACE_EVENT_EXEC)
            return;
    }
}

Tracee::~Tracee()
{
    end_all();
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
    if (init_ >= 0)
        ::close(init_);
    if (lifeline_ >= 0)
        ::close(lifeline_);
}

pid_t Tracee::thread_group(pid_t tid) { return static_cast<pid_t>(proc_status_field(tid, "Tgid")); }

void Tracee::signal(int signal) const
{
    if (pidfd_ >= 0)
        ::syscall(SYS_pidfd_send_signal, pidfd_, signal, nullptr, 0);
}

void Tracee::signal_group(int signal) const
{
    if (pidfd_ >= 0)
        ::kill(-pid_, signal);
}

void Tracee::end_all() const
{
    if (init_ >= 0)
        ::syscall(SYS_pidfd_send_signal, init_, SIGKILL, nullptr, 0);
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
    if (!forking_.empty() || stopped_before_announced_.empty() || last_died_forking_ < 0)
        return;
    for (pid_t orphan : stopped_before_announced_) {
        const bool announced = std::ranges::any_of(pending_, [orphan](const Stop& stop) {
            const auto* spawn = std::get_if<SpawnStop>(&stop);
            return spawn && spawn->child == orphan;
        });
        if (!announced)
            pending_.push_back(SpawnStop{last_died_forking_, orphan});
    }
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
        stop_every_task();
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            tasks_.erase(tid);
            stopped_before_announced_.erase(tid);
            started_before_stopped_.erase(tid);
            held_.erase(tid);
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
        const int event = event_of(status);
        const bool spawned = event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_CLONE;
        // Any stop after a fork's entry ends that fork: its event is this stop, which names the
        // child waiting for it, or the fork failed.
        if (forking_.erase(tid) && !spawned)
            announce_orphans();

        // A new task may report its first stop before its parent's event names it.
        if (!tasks_.contains(tid) || started_before_stopped_.contains(tid)) {
            tasks_.insert(tid);
            on_new_task_stop(tid);
            announce_orphans();
            continue;
        }
        const int signal = WSTOPSIG(status);
        switch (event) {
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
            on_group_stop(tid);
            continue;
        }
        return SignalStop{tid, signal, info->si_code};
    }
}

void Tracee::suspend() const
{
    suspend_asked_ = true;
    signal_group(SIGSTOP);
}

// A task at its group stop stays there while the program is suspended; once all are, portsim
// stops too, and on its own SIGCONT continues them. Otherwise the program goes on, as under a
// shell without job control.
void Tracee::on_group_stop(pid_t tid)
{
    if (!suspend_asked_) {
        resume(tid);
        return;
    }
    held_.insert(tid);
    if (!std::ranges::all_of(
            tasks_, [this](pid_t task) { return held_.contains(task) || stopped_before_announced_.contains(task); }))
        return;
    ::kill(::getpid(), SIGSTOP);
    suspend_asked_ = false;
    stopping_ = false;
    signal_group(SIGCONT);
    for (pid_t held : std::exchange(held_, {})) {
        try {
            resume(held);
        } catch (const TaskGone&) {
            // Killed while it was held: its end is still to come from wait.
        }
    }
}

// Tasks outside the program's process group (it made groups or sessions of its own) are stopped
// one by one once we are back from the signal handler.
void Tracee::stop_every_task()
{
    if (!suspend_asked_ || stopping_)
        return;
    stopping_ = true;
    for (pid_t task : tasks_)
        ::kill(task, SIGSTOP);
}

}  // namespace portsim
