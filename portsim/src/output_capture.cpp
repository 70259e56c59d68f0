#include "output_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "system_call_error.hpp"

namespace portsim {

namespace {

void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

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

OutputCapture::OutputCapture()
{
    null_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd_ < 0)
        throw_errno("open(\"/dev/null\", O_RDONLY)");
    if (::pipe2(stdout_pipe_.data(), O_CLOEXEC) != 0 || ::pipe2(stderr_pipe_.data(), O_CLOEXEC) != 0) {
        const int error = errno;
        for (int* fd : {&null_fd_, &stdout_pipe_[0], &stdout_pipe_[1], &stderr_pipe_[0], &stderr_pipe_[1]})
            close_fd(*fd);
        throw_errno("pipe2(O_CLOEXEC)", error);
    }
}

OutputCapture::~OutputCapture()
{
    close_fd(null_fd_);
    close_fd(stdout_pipe_[1]);
    close_fd(stderr_pipe_[1]);
    if (out_reader_.joinable())
        out_reader_.join();
    if (err_reader_.joinable())
        err_reader_.join();
    close_fd(stdout_pipe_[0]);
    close_fd(stderr_pipe_[0]);
}

void OutputCapture::start_reading()
{
    close_fd(null_fd_);
    close_fd(stdout_pipe_[1]);
    close_fd(stderr_pipe_[1]);
    out_reader_ = std::jthread([this] { read_to_end(stdout_pipe_[0], out_); });
    err_reader_ = std::jthread([this] { read_to_end(stderr_pipe_[0], err_); });
}

void OutputCapture::finish(std::string& out, std::string& err)
{
    out_reader_.join();
    err_reader_.join();
    out = std::move(out_);
    err = std::move(err_);
}

}  // namespace portsim
