// The modelled device files as the program's calls reach them: an open, a read, a write, an
// ioctl, and the release of an open file. How the calls arrive (FUSE, fuse_connection.hpp) is
// none of the models' business; the kernel keeps the descriptors, their positions and sharing.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace portsim {

// Where an ioctl's answer goes: the connection that carried the request.
class IoctlReplies {
public:
    // `result` is 0 or a negative errno; `out` the bytes that the ioctl hands back.
    virtual void answer_ioctl(std::uint64_t request, int result, std::span<const std::uint8_t> out) = 0;

protected:
    ~IoctlReplies() = default;
};

// An ioctl's answer, given at once or later (a claim that waits for the port).
class Completion {
public:
    // `request` names the call to its connection, `task` the task that made it.
    Completion(IoctlReplies& replies, std::uint64_t request, pid_t task)
        : replies_(&replies), request_(request), task_(task)
    {
    }

    // `result` is 0 or a negative errno; `out` the bytes that the ioctl hands back.
    void operator()(int result, std::span<const std::uint8_t> out = {}) const
    {
        replies_->answer_ioctl(request_, result, out);
    }
    std::uint64_t request() const { return request_; }
    // The task that made the request, as the request names it.
    pid_t task() const { return task_; }

private:
    IoctlReplies* replies_;
    std::uint64_t request_;
    pid_t task_;
};

// What a modelled device file does. Called on one thread only; `handle` names an open file, `tid`
// the task that made the call. Results are 0 or a count, or a negative errno.
class DeviceFile {
public:
    virtual ~DeviceFile() = default;
    virtual bool seekable() const = 0;
    // The size that its attributes give.
    virtual std::uint64_t size() const { return 0; }
    virtual int open(std::uint64_t handle, pid_t tid) = 0;
    virtual int read(std::uint64_t handle, std::uint64_t offset, std::span<std::uint8_t> into, pid_t tid) = 0;
    virtual int write(std::uint64_t handle, std::uint64_t offset, std::span<const std::uint8_t> from, pid_t tid) = 0;
    virtual void ioctl(std::uint64_t handle, unsigned request, std::span<const std::uint8_t> in, std::size_t out_size,
                       pid_t tid, const Completion& done) = 0;
    // The caller of a waiting ioctl was interrupted by a signal.
    virtual void interrupt(std::uint64_t request) = 0;
    // The last descriptor of the open file is gone.
    virtual void release(std::uint64_t handle) = 0;
    // True while a call waits for something outside the run (another run's claim of a shared
    // port): retry() is then called every few milliseconds.
    virtual bool waits_outside() const { return false; }
    virtual void retry() {}
};

}  // namespace portsim
