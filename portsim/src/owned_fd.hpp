// A file descriptor with one owner, closed once, when its owner lets it go.
#pragma once

#include <unistd.h>

#include <utility>

namespace portsim {

class OwnedFd {
public:
    OwnedFd() = default;
    // -1 owns nothing.
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // The descriptor goes to the caller, who closes it.
    int release() { return std::exchange(fd_, -1); }
    // Closes what it owned, and owns `fd` instead.
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace portsim
