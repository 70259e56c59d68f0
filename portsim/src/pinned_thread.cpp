/*
 * Pins the calling thread to one CPU for a scope, saving its affinity mask first and restoring it
 * on destruction; it also reports the current CPU.
 */
#include "pinned_thread.hpp"

#include "system_call_error.hpp"

namespace portsim {

PinnedThread::PinnedThread(int cpu)
{
    if (::sched_getaffinity(0, sizeof before_, &before_) != 0)
        throw_errno("sched_getaffinity(0)");
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0)
        throw_errno("sched_setaffinity(0, CPU " + std::to_string(cpu) + ")");
}

// A failed restore is ignored.
PinnedThread::~PinnedThread() { ::sched_setaffinity(0, sizeof before_, &before_); }

int current_cpu()
{
    const int cpu = ::sched_getcpu();
    if (cpu < 0)
        throw_errno("sched_getcpu()");
    return cpu;
}

}  // namespace portsim
