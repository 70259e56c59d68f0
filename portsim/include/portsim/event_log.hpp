// The event log as text: one event a line, on a file descriptor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "portsim/event.hpp"

namespace portsim {

class EventLog {
public:
    // `name` is the log's name in messages; `prefix` goes before each line. A reader that takes
    // no more lines until `patience` has passed from now (zero: no end) is given up on, so that a
    // stalled FIFO cannot hold a run past its time limit. `program_outputs` are open on what the
    // program's stdout and stderr will be: a log in one of those files is written line by line, as
    // events happen, so that its order with the program's own output holds; so is a log on a
    // terminal or a pipe, where someone may read along. A regular file of the log's own is written
    // in blocks, and /dev/null not at all.
    EventLog(int fd, std::string name, std::string prefix, std::chrono::milliseconds patience,
             std::initializer_list<int> program_outputs);

    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;
    ~EventLog();

    // A line that cannot be written is not lost in silence: this throws std::system_error
    // naming the log (a full disk, a reader that has gone, a reader that has stalled).
    void write(const Event& event, pid_t task);
    // Writes what is held back: call it at every end of the run, a failed one too. Throws as write()
    // does; what it failed to write is not tried again.
    void flush();

    // Where `program_output` (an output of ours that the program is to inherit) is the log's own pipe,
    // FIFO or socket, the program could open it for reading (/proc/self/fd/2) and take the log's lines
    // out of it before its reader does. For such an output this gives the program a pipe of its own:
    // the write end to give it in place of `program_output`, whose contents go on to `program_output`,
    // ahead of each log line (what the program wrote before the stop that made the line) and meanwhile.
    // Outputs that are one file share one pipe, so their order holds. None where the output is no such file.
    std::optional<int> relay(int program_output);
    // Once the program has ended: forwards the rest of what it wrote, up to the end of each pipe.
    void finish_relays();

private:
    struct Relay {
        int from;  // our read end, without blocking
        int to;    // the output it stands in for
        int program_end;
    };
    void forward_relayed();
    void relay_meanwhile(const std::stop_token& stop);
    void stop_relay_thread();
    enum class Delivery { each_line, blocks, none };
    static Delivery delivery_for(int fd, std::initializer_list<int> program_outputs);
    void write_all(std::string_view text);

    int fd_;
    std::string name_;
    std::string prefix_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    Delivery delivery_;
    std::string held_back_;
    std::vector<Relay> relays_;
    // The relays' thread and the log's writer take turns forwarding; the writer holds it across a line.
    std::mutex relaying_;
    int relay_wake_ = -1;
    std::jthread relay_thread_;
};

}  // namespace portsim
