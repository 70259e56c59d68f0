// A wait status (waitpid(2)) decoded in one place, and the one way to wait for a task.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <optional>

namespace portsim {

class WaitStatus {
public:
    explicit WaitStatus(int status) : status_(status) {}

    // The task has ended: by exit(), with this status, or by a fatal signal.
    std::optional<int> exit_status() const
    {
        return WIFEXITED(status_) ? std::optional<int>(WEXITSTATUS(status_)) : std::nullopt;
    }
    std::optional<int> fatal_signal() const
    {
        return WIFSIGNALED(status_) ? std::optional<int>(WTERMSIG(status_)) : std::nullopt;
    }
    bool ended() const { return WIFEXITED(status_) || WIFSIGNALED(status_); }

    // The task is stopped for this signal: one to be delivered, a group stop (the status does not
    // tell them apart; PTRACE_GETSIGINFO does), or SIGTRAP at a ptrace event.
    std::optional<int> stop_signal() const
    {
        return WIFSTOPPED(status_) ? std::optional<int>(WSTOPSIG(status_)) : std::nullopt;
    }
    // The PTRACE_EVENT_* of a stop at one; 0 for any other status.
    int ptrace_event() const { return WIFSTOPPED(status_) ? status_ >> 16 : 0; }

private:
    int status_;
};

struct Waited {
    pid_t tid;
    WaitStatus status;
};

// waitpid(pid, __WALL): any child for -1. A signal that interrupts the wait does not end it.
// None where the call fails otherwise (ECHILD: nothing is left to wait for).
std::optional<Waited> try_wait(pid_t pid);
// The same, throwing std::system_error naming the call where it fails.
Waited wait_for(pid_t pid);

}  // namespace portsim
