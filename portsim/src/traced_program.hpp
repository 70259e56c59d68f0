// Every task of the traced program, from its first process, launched inside portsim's walls (see
// launch.hpp), to the last process or thread that it started: their stops and ends one at a
// time, each new task held until its parent's event has named it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "launch.hpp"
#include "owned_fd.hpp"

namespace portsim {

class TracedProgram {
public:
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
    // `tid` has executed a new program; it was `former` until then (another thread of its
    // process that called execve), which no longer exists.
    struct ExecStop {
        pid_t tid;
        pid_t former;
    };
    // A task has ended: `signal` 0 for an exit with `status`. `forking`: it ended in the middle
    // of a fork, and a child of it may still be announced.
    struct End {
        pid_t tid;
        int status;
        int signal;
        bool forking;
    };
    using Stop = std::variant<SyscallStop, SignalStop, SpawnStop, ExecStop, End>;

    // Returns once the program has been executed and set going; throws LaunchError naming
    // the call that failed, execvpe included.
    explicit TracedProgram(const Launch& launch);
    // Kills and reaps every task still traced.
    ~TracedProgram();
    TracedProgram(const TracedProgram&) = delete;
    TracedProgram& operator=(const TracedProgram&) = delete;

    pid_t pid() const { return launched_.pid; }
    // The ptrace stops taken since the program was executed.
    std::uint64_t stops() const { return stops_; }
    // The FUSE connections of the device files; the caller takes them over.
    std::vector<LaunchedProgram::DeviceConnection> take_device_connections()
    {
        return std::exchange(launched_.device_connections, {});
    }
    // Why the device files could not be made, where they could not: the call that failed.
    const std::optional<std::string>& devices_missing() const { return launched_.devices_missing; }

    // The next stop or end of any traced task. A ptrace call on a task that has ended
    // meanwhile throws TaskGone, here and in resume().
    Stop wait();
    void resume(pid_t tid, int signal = 0);
    void start(pid_t child);
    // `tid` has entered fork, vfork or clone: its child, if any, is to be announced.
    void forking(pid_t tid);

    // The thread group (process) that a task belongs to.
    static pid_t thread_group(pid_t tid);

    // Sends a signal to the program's first process; safe from another thread or a signal
    // handler at any time, and a no-op once it has been reaped.
    void signal(int signal) const;
    // The same for the program's process group, as a terminal sends its keys' signals.
    void signal_group(int signal) const;
    // Stops every task of the program and then portsim itself, as Ctrl-Z at a terminal would stop
    // a program; when portsim is continued, the program is too. Safe from a signal handler on the
    // thread that waits.
    void suspend() const;
    // Kills every process of the program's PID namespace; their ends are still to come from wait.
    void end_all() const;
    // No task is left to report.
    bool finished() const { return tasks_.empty() && pending_.empty(); }

private:
    void on_group_stop(pid_t tid);
    void stop_every_task();
    void on_new_task_stop(pid_t tid);
    void announce_orphans();

    LaunchedProgram launched_;
    std::uint64_t stops_ = 0;
    std::set<pid_t> tasks_;
    std::set<pid_t> stopped_before_announced_;
    std::set<pid_t> started_before_stopped_;
    std::set<pid_t> forking_;
    pid_t last_died_forking_ = -1;
    std::deque<Stop> pending_;
    mutable std::atomic<bool> suspend_asked_{false};
    bool stopping_ = false;
    std::set<pid_t> held_;  // at their group stops while suspended
};

}  // namespace portsim
