// One FUSE connection: the descriptor through which the kernel sends the requests for one device
// file, a file system of its own whose only file is mounted on the device's name in the program's
// /dev. Each request is decoded, handed to the device, and answered on the same descriptor.
#pragma once

#include <sys/types.h>
#include <atomic>

#include <cstdint>
#include <functional>
#include <span>

#include "device_file.hpp"

namespace portsim {

class FuseConnection final : public IoctlReplies {
public:
    // Owns `fd`. `on_request` is told the task of each request, from the request (0 where the
    // kernel names none), before it is handled.
    FuseConnection(int fd, DeviceFile& device, std::function<void(pid_t)> on_request);
    ~FuseConnection();
    FuseConnection(const FuseConnection&) = delete;
    FuseConnection& operator=(const FuseConnection&) = delete;

    int fd() const { return fd_; }
    DeviceFile& device() const { return device_; }
    // The files open on the connection, as the server's thread has answered their opens and
    // releases; read from other threads.
    std::size_t open_files() const { return open_files_.load(); }

    // One message, as one read of the descriptor returned it; false once the connection is done
    // with (its file system is going, or the message is too short to be a request). What the
    // device or the reply's write throws goes to the caller.
    bool handle(std::span<const std::uint8_t> message);

    void answer_ioctl(std::uint64_t request, int result, std::span<const std::uint8_t> out) override;

private:
    void init(std::uint64_t request, std::span<const std::uint8_t> body);
    void reply(std::uint64_t request, int error, std::span<const std::uint8_t> body = {});

    int fd_;
    DeviceFile& device_;
    std::function<void(pid_t)> on_request_;
    std::uint64_t next_handle_ = 1;
    std::atomic<std::size_t> open_files_ = 0;
};

}  // namespace portsim
