#include "traced_program.hpp"

#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>

#include "ptrace_request.hpp"
#include "wait_status.hpp"

namespace portsim {

namespace {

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

TracedProgram::TracedProgram(const Launch& launch) : launched_(launch_program(launch)) { tasks_.insert(launched_.pid); }

// What the launch left us holding goes once every task is gone.
TracedProgram::~TracedProgram()
{
    end_all();
    // Only tasks that we still trace: a number that has left our tables may belong to anyone by now.
    for (pid_t tid : tasks_)
        if (proc_status_field(tid, "TracerPid") == ::getpid())
            ::kill(tid, SIGKILL);
    // Any order: a traced thread-group leader is reported only after its other threads.
    while (!tasks_.empty()) {
        const auto waited = try_wait(-1);
        if (!waited)
            break;
        if (waited->status.ended())
            tasks_.erase(waited->tid);
    }
}

pid_t TracedProgram::thread_group(pid_t tid) { return static_cast<pid_t>(proc_status_field(tid, "Tgid")); }

void TracedProgram::signal(int signal) const
{
    ::syscall(SYS_pidfd_send_signal, launched_.pidfd.get(), signal, nullptr, 0);
}

void TracedProgram::signal_group(int signal) const { ::kill(-launched_.pid, signal); }

void TracedProgram::end_all() const { end_namespace(launched_.init); }

void TracedProgram::resume(pid_t tid, int signal) { ptrace_request(PTRACE_CONT, tid, signal); }

void TracedProgram::start(pid_t child)
{
    if (stopped_before_announced_.erase(child))
        resume(child);
    else
        started_before_stopped_.insert(child);
}

void TracedProgram::on_new_task_stop(pid_t tid)
{
    if (started_before_stopped_.erase(tid))
        resume(tid);
    else
        stopped_before_announced_.insert(tid);
}

void TracedProgram::forking(pid_t tid) { forking_.insert(tid); }

// A task killed at its fork stop never announces its child: that stop is lost with it. Once no
// fork is left unaccounted for, a child still waiting is such a one, and it is announced as the
// spawn of the last task that died in the middle of a fork.
void TracedProgram::announce_orphans()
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

TracedProgram::Stop TracedProgram::wait()
{
    for (;;) {
        if (!pending_.empty()) {
            const Stop stop = pending_.front();
            pending_.pop_front();
            return stop;
        }
        const auto [tid, status] = wait_for(-1);
        stop_every_task();
        if (status.ended()) {
            tasks_.erase(tid);
            stopped_before_announced_.erase(tid);
            started_before_stopped_.erase(tid);
            held_.erase(tid);
            const bool forking = forking_.erase(tid) != 0;
            if (forking)
                last_died_forking_ = tid;
            announce_orphans();
            pending_.push_back(End{tid, status.exit_status().value_or(0), status.fatal_signal().value_or(0), forking});
            continue;
        }
        if (!status.stop_signal())
            continue;
        ++stops_;
        const int event = status.ptrace_event();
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
        const int signal = *status.stop_signal();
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

void TracedProgram::suspend() const
{
    suspend_asked_ = true;
    signal_group(SIGSTOP);
}

// A task at its group stop stays there while the program is suspended; once all are, portsim
// stops too, and on its own SIGCONT continues them. Otherwise the program goes on, as under a
// shell without job control.
void TracedProgram::on_group_stop(pid_t tid)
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
void TracedProgram::stop_every_task()
{
    if (!suspend_asked_ || stopping_)
        return;
    stopping_ = true;
    for (pid_t task : tasks_)
        ::kill(task, SIGSTOP);
}

}  // namespace portsim
