/*
 * Gives a program /dev/null as stdin and pipes for stdout and stderr, then drains each pipe on its
 * own thread into a string. The caller hands the fds to the program, calls start_reading once it
 * runs, and calls finish to collect the text. Each read ends only when every write end, ours
 * included, is closed.
 */
#include "output_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "system_call_error.hpp"

namespace portsim {

namespace {

// Everything the pipe brings until its last writer has gone.
void read_to_end(int fd, std::string& into)
{
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0)
            into.append(buffer, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR)
            return;
    }
}

}  // namespace

OutputCapture::Pipe OutputCapture::make_pipe()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw_errno("pipe2(O_CLOEXEC)");
    return {OwnedFd(ends[0]), OwnedFd(ends[1])};
}

OutputCapture::OutputCapture() : null_(::open("/dev/null", O_RDONLY | O_CLOEXEC))
{
    if (!null_.valid())
        throw_errno("open(\"/dev/null\", O_RDONLY)");
    stdout_ = make_pipe();
    stderr_ = make_pipe();
}

OutputCapture::~OutputCapture()
{
    null_.reset();
    stdout_.write.reset();
    stderr_.write.reset();
    if (out_reader_.joinable())
        out_reader_.join();
    if (err_reader_.joinable())
        err_reader_.join();
}

void OutputCapture::start_reading()
{
    // Our copies of the write ends would keep the readers from ever seeing end of file.
    null_.reset();
    stdout_.write.reset();
    stderr_.write.reset();
    out_reader_ = std::jthread([this] { read_to_end(stdout_.read.get(), out_); });
    err_reader_ = std::jthread([this] { read_to_end(stderr_.read.get(), err_); });
}

void OutputCapture::finish(std::string& out, std::string& err)
{
    out_reader_.join();
    err_reader_.join();
    out = std::move(out_);
    err = std::move(err_);
}

}  // namespace portsim
