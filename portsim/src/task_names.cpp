#include "task_names.hpp"

#include <fstream>
#include <string>

namespace portsim {

namespace {

// The id that a task of portsim's has in the program's own PID namespace: the last field of
// NSpid in its status; 0 once it is gone.
pid_t program_pid(pid_t tid)
{
    std::ifstream status("/proc/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("NSpid:")) {
            const auto last = line.find_last_of(" \t");
            return static_cast<pid_t>(std::stol(line.substr(last + 1)));
        }
    }
    return 0;
}

}  // namespace

pid_t TaskNames::of(pid_t tid)
{
    const std::lock_guard lock(mutex_);
    return look_up(tid);
}

void TaskNames::spawned(pid_t parent, pid_t child)
{
    const std::lock_guard lock(mutex_);
    several_ = true;
    look_up(parent);
    look_up(child);
}

void TaskNames::forget(pid_t tid)
{
    const std::lock_guard lock(mutex_);
    known_.erase(tid);
}

// Looked up once a task: the number stays while the task lives, and /proc has it no longer once
// it has ended.
pid_t TaskNames::look_up(pid_t tid)
{
    if (!several_ || tid <= 0)
        return 0;
    const auto known = known_.find(tid);
    if (known != known_.end())
        return known->second;
    return known_[tid] = program_pid(tid);
}

}  // namespace portsim
