#pragma once

#include <string>
#include <thread>

#include "owned_fd.hpp"

namespace portsim {

// Pipes for a program's stdout and stderr, drained while it runs so that it never blocks on them.
class OutputCapture {
public:
    OutputCapture();
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    int stdin_fd() const { return null_.get(); }
    int stdout_fd() const { return stdout_.write.get(); }
    int stderr_fd() const { return stderr_.write.get(); }

    // Once the program has been started: our copies of the write ends must go for the reads to end.
    void start_reading();
    // Waits for every writer to have closed its end.
    void finish(std::string& out, std::string& err);

private:
    struct Pipe {
        OwnedFd read;
        OwnedFd write;
    };
    static Pipe make_pipe();

    OwnedFd null_;
    Pipe stdout_;
    Pipe stderr_;
    std::string out_;
    std::string err_;
    std::jthread out_reader_;
    std::jthread err_reader_;
};

}  // namespace portsim
