#include "portsim/tracee.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>

#include "system_call_error.hpp"

namespace portsim {

namespace {

constexpr long trace_options = PTRACE_O_TRACESECCOMP | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                               PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL;

// Every system call of the program stops once, at entry, for us to count or answer.
// A call through another ABI (int 0x80) could reach the real ioperm unseen: it ends the program.
sock_filter seccomp_program[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
};

std::vector<char*> c_strings(const std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (const auto& string : strings)
        pointers.push_back(const_cast<char*>(string.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

int event_of(int status) { return status >> 16; }

std::string ptrace_call(const char* request, pid_t tid)
{
    return std::string("ptrace(") + request + ", " + std::to_string(tid) + ")";
}

// The calls the forked child makes; on a failure it sends up the pipe which one, and errno.
enum ChildStep {
    redirect_stdio,
    new_process_group,
    trace_me,
    stop_for_options,
    no_new_privileges,
    install_filter,
    exec
};
const char* const child_step_names[] = {"dup2",
                                        "setpgid(0, 0)",
                                        "ptrace(PTRACE_TRACEME)",
                                        "raise(SIGSTOP)",
                                        "prctl(PR_SET_NO_NEW_PRIVS)",
                                        "seccomp(SECCOMP_SET_MODE_FILTER)",
                                        "execvpe"};

struct ChildFailure {
    int step;
    int error;
};

[[noreturn]] void report_child_failure(int error_pipe, ChildStep step)
{
    const ChildFailure failure{step, errno};
    [[maybe_unused]] auto written = ::write(error_pipe, &failure, sizeof failure);
    ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls.
[[noreturn]] void become_program(const Tracee::Launch& launch, char* const* argv, char* const* envp, int error_pipe)
{
    const auto fail = [error_pipe](ChildStep step) { report_child_failure(error_pipe, step); };
    const int redirections[][2] = {{launch.stdin_fd, 0}, {launch.stdout_fd, 1}, {launch.stderr_fd, 2}};
    for (const auto& [from, to] : redirections)
        if (from >= 0 && ::dup2(from, to) < 0)
            fail(redirect_stdio);
    if (launch.own_process_group && ::setpgid(0, 0) != 0)
        fail(new_process_group);
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
        fail(trace_me);
    // The parent sets its options at this stop, before the filter sends it any system call.
    if (::raise(SIGSTOP) != 0)
        fail(stop_for_options);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        fail(no_new_privileges);
    sock_fprog program{static_cast<unsigned short>(std::size(seccomp_program)), seccomp_program};
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
        fail(install_filter);
    ::execvpe(argv[0], argv, envp);
    report_child_failure(error_pipe, exec);
}

}  // namespace

Tracee::Tracee(const Launch& launch) : own_process_group_(launch.own_process_group)
{
    auto argv = c_strings(launch.command);
    auto envp = launch.environment ? c_strings(*launch.environment) : std::vector<char*>{};
    int error_pipe[2];
    if (::pipe2(error_pipe, O_CLOEXEC) != 0)
        throw_errno("pipe2(O_CLOEXEC)");

    pid_ = ::fork();
    if (pid_ == 0)
        become_program(launch, argv.data(), launch.environment ? envp.data() : environ, error_pipe[1]);
    ::close(error_pipe[1]);
    if (pid_ < 0) {
        ::close(error_pipe[0]);
        throw_errno("fork()");
    }
    tasks_.insert(pid_);
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    try {
        await_exec(launch.command.front(), error_pipe[0]);
    } catch (...) {
        ::close(error_pipe[0]);
        if (!tasks_.empty()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, __WALL);
        }
        if (pidfd_ >= 0)
            ::close(pidfd_);
        throw;
    }
    ::close(error_pipe[0]);
}

// Until the exec has happened, every stop is the child's own set-up: options at its SIGSTOP, then on.
void Tracee::await_exec(const std::string& program, int error_pipe)
{
    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, __WALL) < 0)
            throw_errno("waitpid(" + std::to_string(pid_) + ")");
        if (!WIFSTOPPED(status)) {
            tasks_.clear();
            ChildFailure failure{exec, ECHILD};
            if (::read(error_pipe, &failure, sizeof failure) != sizeof failure)
                failure = {exec, ECHILD};
            const std::string call = child_step_names[failure.step];
            throw_errno(failure.step == exec ? call + "(\"" + program + "\")" : call, failure.error);
        }
        if (WSTOPSIG(status) == SIGSTOP && ::ptrace(PTRACE_SETOPTIONS, pid_, nullptr, trace_options) != 0)
            throw_errno(ptrace_call("PTRACE_SETOPTIONS", pid_));
        resume(pid_);
        if (event_of(status) == PTRACE_EVENT_EXEC)
            return;
    }
}

Tracee::~Tracee()
{
    for (pid_t tid : tasks_)
        ::kill(tid, SIGKILL);
    if (own_process_group_)
        ::kill(-pid_, SIGKILL);
    // Any order: a traced thread-group leader is reported only after its other threads.
    while (!tasks_.empty()) {
        int status = 0;
        const pid_t tid = ::waitpid(-1, &status, __WALL);
        if (tid < 0 && errno != EINTR)
            break;
        if (tid > 0 && (WIFEXITED(status) || WIFSIGNALED(status)))
            tasks_.erase(tid);
    }
    if (pidfd_ >= 0)
        ::close(pidfd_);
}

void Tracee::kill() const
{
    if (pidfd_ >= 0)
        ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    else
        ::kill(pid_, SIGKILL);
}

void Tracee::resume(pid_t tid, int signal)
{
    // ESRCH: the task was killed while stopped (a time limit); its end is still to come.
    if (::ptrace(PTRACE_CONT, tid, nullptr, signal) != 0 && errno != ESRCH)
        throw_errno(ptrace_call("PTRACE_CONT", tid) + " with signal " + std::to_string(signal));
}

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

Tracee::Stop Tracee::wait()
{
    for (;;) {
        int status = 0;
        const pid_t tid = ::waitpid(-1, &status, __WALL);
        if (tid < 0) {
            if (errno == EINTR)
                continue;
            throw_errno("waitpid(-1, __WALL)");
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            tasks_.erase(tid);
            if (WIFEXITED(status))
                return End{tid, WEXITSTATUS(status), 0};
            return End{tid, 0, WTERMSIG(status)};
        }
        if (!WIFSTOPPED(status))
            continue;
        ++stops_;

        // A new task may report its first stop before its parent's event names it.
        if (!tasks_.contains(tid) || started_before_stopped_.contains(tid)) {
            tasks_.insert(tid);
            on_new_task_stop(tid);
            continue;
        }
        const int signal = WSTOPSIG(status);
        switch (event_of(status)) {
        case PTRACE_EVENT_SECCOMP: return SyscallStop{tid};
        case PTRACE_EVENT_FORK:
        case PTRACE_EVENT_VFORK:
        case PTRACE_EVENT_CLONE: {
            unsigned long child = 0;
            if (::ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &child) != 0)
                throw_errno(ptrace_call("PTRACE_GETEVENTMSG", tid));
            tasks_.insert(static_cast<pid_t>(child));
            return SpawnStop{tid, static_cast<pid_t>(child)};
        }
        case 0: break;
        default:  // an exec of another program: nothing to answer
            resume(tid);
            continue;
        }
        siginfo_t info{};
        if (::ptrace(PTRACE_GETSIGINFO, tid, nullptr, &info) != 0) {
            if (errno != EINVAL)
                throw_errno(ptrace_call("PTRACE_GETSIGINFO", tid));
            resume(tid);  // a group stop: the program goes on, as under a shell without job control
            continue;
        }
        return SignalStop{tid, signal, info.si_code};
    }
}

}  // namespace portsim
