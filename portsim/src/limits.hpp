// The run's two limits: port accesses and time. Each ends the program when it is reached, and says
// so afterwards, so that the run's ending names the limit and not the kill.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace portsim {

class AccessLimit {
public:
    // `limit` accesses of a byte each; zero: none.
    explicit AccessLimit(std::uint64_t limit) : limit_(limit) {}

    // How the program is ended once the limit is reached; set before the first access.
    void ends_program_with(std::function<void()> end_program) { end_program_ = std::move(end_program); }
    // False, and the program is ended, where `bytes` more would pass the limit. Called under the
    // bus's lock, one access at a time.
    bool admit(unsigned bytes);
    bool reached() const { return reached_; }

private:
    std::uint64_t limit_;
    std::uint64_t accesses_ = 0;
    std::atomic<bool> reached_{false};
    std::function<void()> end_program_;
};

// Ends the program at the time limit (zero: none), unless it is destroyed first.
class Watchdog {
public:
    Watchdog(std::chrono::milliseconds limit, std::function<void()> end_program);

    bool fired() const { return fired_; }

private:
    std::atomic<bool> fired_{false};
    std::jthread thread_;
};

}  // namespace portsim
