// The traced program: started under ptrace with every system call routed to us,
// and followed into each process and thread that it starts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace portsim {

class Tracee {
public:
    struct Launch {
        std::vector<std::string> command;                     // program, then its arguments; PATH is searched
        std::optional<std::vector<std::string>> environment;  // none: ours
        int stdin_fd = -1;                                    // -1: ours
        int stdout_fd = -1;
        int stderr_fd = -1;
        // In a process group of its own, everything the program leaves behind is killed with it,
        // even a process that slipped out of the trace (a clone with CLONE_UNTRACED).
        bool own_process_group = false;
    };

    // A task stopped at a system call, before the kernel has seen it.
    struct SyscallStop {
        pid_t tid;
    };
    // A signal is about to be delivered to a task; `code` is its si_code.
    struct SignalStop {
        pid_t tid;
        int signal;
        int code;
    };
    // `parent` has started `child`; the child waits until start() is called for it.
    struct SpawnStop {
        pid_t parent;
        pid_t child;
    };
    // A task has ended: `signal` 0 for an exit with `status`.
    struct End {
        pid_t tid;
        int status;
        int signal;
    };
    using Stop = std::variant<SyscallStop, SignalStop, SpawnStop, End>;

    // Returns once the program has been executed and set going; throws naming the call
    // that failed, execvp included.
    explicit Tracee(const Launch& launch);
    // Kills and reaps every task still traced.
    ~Tracee();
    Tracee(const Tracee&) = delete;
    Tracee& operator=(const Tracee&) = delete;

    pid_t pid() const { return pid_; }
    // The ptrace stops taken since the program was executed.
    std::uint64_t stops() const { return stops_; }

    // The next stop or end of any traced task.
    Stop wait();
    void resume(pid_t tid, int signal = 0);
    void start(pid_t child);

    // Kills the program's first process; safe from another thread at any time.
    void kill() const;

private:
    void await_exec(const std::string& program, int error_pipe);
    void on_new_task_stop(pid_t tid);

    pid_t pid_ = -1;
    bool own_process_group_;
    std::uint64_t stops_ = 0;
    int pidfd_ = -1;
    std::set<pid_t> tasks_;
    std::set<pid_t> stopped_before_announced_;
    std::set<pid_t> started_before_stopped_;
};

}  // namespace portsim
