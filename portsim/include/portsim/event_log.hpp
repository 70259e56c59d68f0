// The event log as text: one event a line, on a file descriptor.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "portsim/event.hpp"

namespace portsim {

class EventLog {
public:
    // `name` is the log's name in messages; `prefix` goes before each line. A reader that takes
    // no more lines until `patience` has passed from now (zero: no end) is given up on, so that a
    // stalled FIFO cannot hold a run past its time limit.
    EventLog(int fd, std::string name, std::string prefix, std::chrono::milliseconds patience);

    // A line that cannot be written is not lost in silence: this throws std::system_error
    // naming the log (a full disk, a reader that has gone, a reader that has stalled).
    void write(const Event& event);

private:
    void write_all(std::string_view text);

    int fd_;
    std::string name_;
    std::string prefix_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace portsim
