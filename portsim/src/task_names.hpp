// The ids of the program's tasks as the program itself sees them, in its own PID namespace, by
// which the log names the task of each event.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>

namespace portsim {

class TaskNames {
public:
    // 0 while the program has had one task only, and for the run's own events (tid 0).
    pid_t of(pid_t tid);
    // `parent` has started `child`; both are stopped, so both ids are still to be had.
    void spawned(pid_t parent, pid_t child);
    // The task is gone, or its id is now another's (the thread that called execve took the leader's).
    void forget(pid_t tid);

private:
    pid_t look_up(pid_t tid);

    // The tracer's thread and the device files' server both ask.
    std::mutex mutex_;
    bool several_ = false;
    std::map<pid_t, pid_t> known_;
};

}  // namespace portsim
