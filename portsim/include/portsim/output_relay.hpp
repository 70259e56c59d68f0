// The program's stdout and stderr passed on through pipes of portsim's, where they are the event
// log's own pipe, FIFO or socket.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

namespace portsim {

class OutputRelay {
public:
    // `log_fd`: where the event log goes.
    explicit OutputRelay(int log_fd);
    ~OutputRelay();
    OutputRelay(const OutputRelay&) = delete;
    OutputRelay& operator=(const OutputRelay&) = delete;

    // Where `program_output` (an output of ours that the program is to inherit) is the log's own pipe,
    // FIFO or socket, the program could open it for reading (/proc/self/fd/2) and take the log's lines
    // out of it before its reader does. For such an output this gives the program a pipe of its own:
    // the write end to give it in place of `program_output`, whose contents go on to `program_output`,
    // ahead of each log line (what the program wrote before the stop that made the line) and meanwhile.
    // Outputs that are one file share one pipe, so their order holds. None where the output is no such file.
    std::optional<int> relay(int program_output);
    // Before a log line: passes on what the program has written so far, and holds the relays back
    // until the returned lock goes, so that the line comes next. An empty lock where nothing is relayed.
    std::unique_lock<std::mutex> forward_and_hold();
    // Once the program has ended: forwards the rest of what it wrote, up to the end of each pipe.
    void finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace portsim
