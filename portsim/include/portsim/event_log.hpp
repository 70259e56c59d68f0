// The event log as text: one event a line, on a file descriptor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "portsim/event.hpp"
#include "portsim/output_relay.hpp"

namespace portsim {

class EventLog {
public:
    // `name` is the log's name in messages; `prefix` goes before each line. A reader that takes
    // no more lines until `patience` has passed from now (zero: no end) is given up on, so that a
    // stalled FIFO cannot hold a run past its time limit. `program_outputs` are open on what the
    // program's stdout and stderr will be: a log in one of those files is written line by line, as
    // events happen, so that its order with the program's own output holds; so is a log on a
    // terminal or a pipe, where someone may read along. A regular file of the log's own is written
    // in blocks, and /dev/null not at all. Where the program's outputs are relayed, what it wrote
    // before a line goes out ahead of it.
    EventLog(int fd, std::string name, std::string prefix, std::chrono::milliseconds patience,
             std::initializer_list<int> program_outputs, OutputRelay* relay = nullptr);

    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // A line that cannot be written is not lost in silence: this throws std::system_error
    // naming the log (a full disk, a reader that has gone, a reader that has stalled).
    void write(const Event& event, pid_t task);
    // Writes what is held back: call it at every end of the run, a failed one too. Throws as write()
    // does; what it failed to write is not tried again.
    void flush();

private:
    enum class Delivery { each_line, blocks, none };
    static Delivery delivery_for(int fd, std::initializer_list<int> program_outputs);
    void write_text(std::string_view text);

    int fd_;
    std::string name_;
    std::string prefix_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    Delivery delivery_;
    std::string held_back_;
    OutputRelay* relay_;
};

}  // namespace portsim
