#include "floor_tracer.hpp"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>
#include <optional>
#include <system_error>

namespace {

// What every emulated status read gives; portsim without a script reads 0 too.
constexpr unsigned long long status_value = 0;

[[noreturn]] void fail(const char* call) { throw std::system_error(errno, std::generic_category(), call); }

// Sets this thread, and so the program forked from it, on the CPU it is running on; undone when it goes.
class PinnedHere {
public:
    PinnedHere()
    {
        if (sched_getaffinity(0, sizeof before_, &before_) != 0)
            fail("sched_getaffinity");
        cpu_set_t here;
        CPU_ZERO(&here);
        CPU_SET(sched_getcpu(), &here);
        if (sched_setaffinity(0, sizeof here, &here) != 0)
            fail("sched_setaffinity");
    }
    ~PinnedHere() { sched_setaffinity(0, sizeof before_, &before_); }
    PinnedHere(const PinnedHere&) = delete;
    PinnedHere& operator=(const PinnedHere&) = delete;

private:
    cpu_set_t before_;
};

// In the child, between fork and exec: only calls that are safe there, and the exit status to say what failed.
[[noreturn]] void become_traced_program(char* const* argv)
{
    sock_filter trace_every_call[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE)};
    const sock_fprog filter{static_cast<unsigned short>(std::size(trace_every_call)), trace_every_call};
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || raise(SIGSTOP) != 0 ||
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
        _exit(126);
    execv(argv[0], argv);
    _exit(127);
}

// Follows the program to its end with the fewest ptrace calls each stop allows.
FloorRun trace(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))  // at its raise(SIGSTOP)
        fail("waitpid");
    if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL) != 0 ||
        ptrace(PTRACE_CONT, pid, nullptr, nullptr) != 0)
        fail("ptrace");
    for (std::uint64_t stops = 0;; ++stops) {
        if (waitpid(pid, &status, 0) != pid)
            fail("waitpid");
        if (WIFEXITED(status))
            return {WEXITSTATUS(status), stops};
        if (WIFSIGNALED(status))
            return {128 + WTERMSIG(status), stops};
        long signal = 0;
        user_regs_struct registers;
        if (status >> 8 == (SIGTRAP | PTRACE_EVENT_SECCOMP << 8)) {
            ptrace(PTRACE_GETREGS, pid, nullptr, &registers);
            if (registers.orig_rax == SYS_ioperm) {
                registers.orig_rax = -1ull;  // skipped: the program gets RAX
                registers.rax = 0;
                ptrace(PTRACE_SETREGS, pid, nullptr, &registers);
            }
        } else if (WSTOPSIG(status) == SIGSEGV) {
            // The poll's only fault is its `in al, dx` (0xEC), one byte long.
            ptrace(PTRACE_GETREGS, pid, nullptr, &registers);
            registers.rax = (registers.rax & ~0xFFull) | status_value;
            registers.rip += 1;
            ptrace(PTRACE_SETREGS, pid, nullptr, &registers);
        } else if (WSTOPSIG(status) != SIGTRAP) {  // SIGTRAP: the stop after exec, which is ours
            signal = WSTOPSIG(status);
        }
        ptrace(PTRACE_CONT, pid, nullptr, signal);
    }
}

}  // namespace

FloorRun run_under_floor_tracer(const std::vector<std::string>& command, Placement placement)
{
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (const auto& word : command)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);

    std::optional<PinnedHere> pinned;
    if (placement == Placement::pinned)
        pinned.emplace();
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0)
        become_traced_program(argv.data());
    try {
        return trace(pid);
    } catch (...) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        throw;
    }
}
