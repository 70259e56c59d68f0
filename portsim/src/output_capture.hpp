#pragma once

#include <array>
#include <string>
#include <thread>

namespace portsim {

// Pipes for a program's stdout and stderr, drained while it runs so that it never blocks on them.
class OutputCapture {
public:
    OutputCapture();
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    int stdin_fd() const { return null_fd_; }
    int stdout_fd() const { return stdout_pipe_[1]; }
    int stderr_fd() const { return stderr_pipe_[1]; }

    // Once the program has been started: our copies of the write ends must go for the reads to end.
    void start_reading();
    // Waits for every writer to have closed its end.
    void finish(std::string& out, std::string& err);

private:
    int null_fd_ = -1;
    std::array<int, 2> stdout_pipe_{-1, -1};
    std::array<int, 2> stderr_pipe_{-1, -1};
    std::string out_;
    std::string err_;
    std::jthread out_reader_;
    std::jthread err_reader_;
};

}  // namespace portsim
