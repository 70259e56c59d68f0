// The traced program: started inside portsim's walls under ptrace with every system call routed
// to us, and followed into each process and thread that it starts.
#pragma once

#include <sys/types.h>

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
        // A terminal whose foreground the program's process group takes while it runs; -1: none.
        int terminal = -1;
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
    // Kills and reaps every task still traced, and takes the terminal back.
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

private:
    void await_exec(const std::string& program, const Sandbox& sandbox, int channel);
    void on_new_task_stop(pid_t tid);
    void announce_orphans();
    void release();

    pid_t pid_ = -1;
    int terminal_ = -1;
    std::uint64_t stops_ = 0;
    int pidfd_ = -1;
    std::set<pid_t> tasks_;
    std::set<pid_t> stopped_before_announced_;
    std::set<pid_t> started_before_stopped_;
    std::set<pid_t> forking_;
    pid_t last_died_forking_ = -1;
    std::deque<Stop> pending_;
    std::vector<int> device_connections_;
    int mount_namespace_ = -1;
    std::optional<std::string> devices_missing_;
};

}  // namespace portsim
