// Every ptrace call of portsim goes through here, so that one rule decides what a failure means.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <optional>

namespace portsim {

// The task ended while we were handling its stop (a kill, a time limit, its thread group
// exiting or execing): its end is still to be reported by wait, so the caller goes back to waiting.
struct TaskGone {};

// ptrace(request, tid, address, data); throws TaskGone for ESRCH and std::system_error,
// naming the request and the task, for any other failure.
long ptrace_request(int request, pid_t tid, void* address, void* data);
// The same for the requests whose data is a number (PTRACE_CONT's signal, PTRACE_SETOPTIONS's options).
long ptrace_request(int request, pid_t tid, long data);

// A word of the task's memory (PTRACE_PEEKTEXT); none where the address is not mapped.
std::optional<long> ptrace_peek(pid_t tid, unsigned long address);

// The signal about to be delivered to a task (PTRACE_GETSIGINFO); none at a group stop, which has no signal to deliver.
std::optional<siginfo_t> ptrace_signal_info(pid_t tid);

}  // namespace portsim
