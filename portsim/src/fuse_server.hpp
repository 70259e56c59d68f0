// The thread that serves the device files' FUSE connections: it reads each request as it comes,
// has its connection handle it, and looks again at devices that wait for something outside the
// run.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <atomic>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "device_file.hpp"
#include "fuse_connection.hpp"

namespace portsim {

class FuseServer {
public:
    // Each FUSE connection (the fd that mounted it, owned from here on) with its device;
    // `on_failure` is called, on the server's thread, when a device call throws: the run must end.
    // `on_request` is told the task of each request, from the request (0 where the kernel names
    // none), before it is handled.
    FuseServer(const std::vector<std::pair<int, DeviceFile*>>& connections, std::function<void()> on_failure,
               const std::function<void(pid_t)>& on_request);
    // Stops the thread and closes the connections.
    ~FuseServer();
    FuseServer(const FuseServer&) = delete;
    FuseServer& operator=(const FuseServer&) = delete;

    // Handles every request that is waiting, and returns once it has: the program's last closes
    // are queued before its end is reported, and are logged before it.
    void drain();
    // A drain where a release may be on its way, and a request is waiting or being handled.
    void settle();

    // What a device call threw, once the server has stopped; null if nothing.
    std::exception_ptr failure() const { return failure_; }

private:
    void serve(const std::stop_token& stop);
    void read_requests(pollfd& watched, std::vector<std::uint8_t>& buffer, FuseConnection& connection);
    bool handle(FuseConnection& connection, std::span<const std::uint8_t> message);
    void fail();

    // A deque, whose elements stay where they are: an ioctl that waits keeps its connection's address.
    std::deque<FuseConnection> connections_;
    std::function<void()> on_failure_;
    int wake_fd_ = -1;
    std::mutex drain_mutex_;
    std::condition_variable drained_;
    std::uint64_t drains_asked_ = 0;
    std::uint64_t drains_done_ = 0;
    std::exception_ptr failure_;
    // Set by the server's thread while it reads and handles requests.
    std::atomic<bool> serving_{false};
    std::jthread thread_;
};

}  // namespace portsim
