/*
 * Enforces a byte budget on port accesses and runs a timer thread that ends the program at the
 * time limit; each flags afterwards that it was the cause.
 */
#include "limits.hpp"

#include <condition_variable>
#include <mutex>

#include "helper_thread.hpp"

namespace portsim {

bool AccessLimit::admit(unsigned bytes)
{
    // With limit 10 and 9 used, a 2-byte access is refused whole and not split.
    if (limit_ > 0 && accesses_ + bytes > limit_) {
        reached_ = true;
        end_program_();
        return false;
    }
    accesses_ += bytes;
    return true;
}

Watchdog::Watchdog(std::chrono::milliseconds limit, std::function<void()> end_program)
{
    if (limit.count() > 0)
        thread_ = std::jthread([this, limit, end = std::move(end_program)](const std::stop_token& stop) {
            block_process_signals();
            std::mutex mutex;
            std::unique_lock lock(mutex);
            // The predicate never holds, so the wait ends only at the limit or when the jthread's
            // destruction requests stop.
            std::condition_variable_any().wait_for(lock, stop, limit, [] { return false; });
            if (!stop.stop_requested()) {
                fired_ = true;
                end();
            }
        });
}

}  // namespace portsim
