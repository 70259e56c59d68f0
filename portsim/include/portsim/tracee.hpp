// The traced program: started inside portsim's walls under ptrace with every system call routed
// to us, and followed into each process and thread that it starts. Its first process is pid 2 of
// a PID namespace whose init is portsim's own code; it is portsim's child all the same, so that
// portsim traces it and hears of its end, but it cannot name portsim or anything else outside.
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

namespace portsim {

class Sandbox;

class Tracee {
public:
    struct Launch {
        std::vector<std::string> command;                     // program, then its arguments; PATH is searched
        std::optional<std::vector<std::string>> environment;  // none: ours
        int stdin_fd = -1;                                    // -1: ours
        int stdout_fd = -1;
        int stderr_fd = -1;
        // Directories that a program with root's file access may still write.
        std::vector<std::string> writable;
        // Names in the program's /dev for modelled device files, served through FUSE.
        std::vector<std::string> devices;
        // The kernel's list of parallel ports in the program's /proc/sys/dev/parport: each file's
        // path below it and its text; a path ending in '/' is a directory.
        std::vector<std::pair<std::string, std::string>> port_listing;
        // The CPU that the program and all that it starts run on; -1: the caller's placement.
        int cpu = -1;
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
    explicit Tracee(const Launch& launch);
    // Kills and reaps every task still traced.
    ~Tracee();
    Tracee(const Tracee&) = delete;
    Tracee& operator=(const Tracee&) = delete;

    pid_t pid() const { return pid_; }
    // The ptrace stops taken since the program was executed.
    std::uint64_t stops() const { return stops_; }
    // The FUSE connections of the device files, in the order of Launch::devices; the caller
    // takes them over.
    std::vector<int> take_device_connections() { return std::exchange(device_connections_, {}); }
    // Why the device files could not be made, where they could not: the call that failed.
    const std::optional<std::string>& devices_missing() const { return devices_missing_; }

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
    void await_program(const std::string& program, const Sandbox& sandbox, int channel);
    void reap_set_up();
    void on_group_stop(pid_t tid);
    void stop_every_task();
    void on_new_task_stop(pid_t tid);
    void announce_orphans();
    void release();

    pid_t pid_ = -1;
    // The child that builds the walls and starts the program; gone once the program is there.
    pid_t set_up_ = -1;
    std::uint64_t stops_ = 0;
    int pidfd_ = -1;
    // The namespace's init, and the pipe whose end, when we close it or die, ends that init.
    int init_ = -1;
    int lifeline_ = -1;
    std::set<pid_t> tasks_;
    std::set<pid_t> stopped_before_announced_;
    std::set<pid_t> started_before_stopped_;
    std::set<pid_t> forking_;
    pid_t last_died_forking_ = -1;
    std::deque<Stop> pending_;
    mutable std::atomic<bool> suspend_asked_{false};
    bool stopping_ = false;
    std::set<pid_t> held_;  // at their group stops while suspended
    std::vector<int> device_connections_;
    int mount_namespace_ = -1;
    std::optional<std::string> devices_missing_;
};

}  // namespace portsim
