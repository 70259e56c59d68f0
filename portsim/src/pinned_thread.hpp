#pragma once

#include <sched.h>

namespace portsim {

// The calling thread on one CPU while this lives; then the CPUs it was allowed before. Threads that
// it starts meanwhile inherit the pin, so start helpers that need not share the CPU first.
class PinnedThread {
public:
    explicit PinnedThread(int cpu);
    ~PinnedThread();
    PinnedThread(const PinnedThread&) = delete;
    PinnedThread& operator=(const PinnedThread&) = delete;

private:
    cpu_set_t before_;
};

// The CPU the calling thread is running on.
int current_cpu();

}  // namespace portsim
