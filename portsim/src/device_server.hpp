// The modelled device files, served to the program through FUSE: each is a file system of its
// own, a single file mounted on its name in the program's /dev, whose requests come to one
// thread here. The kernel keeps the file descriptors, their positions and their sharing; the
// models see opens, reads, writes, ioctls and the release of each open file.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace portsim {

class DeviceServer;

// An ioctl's answer, given at once or later (a claim that waits for the port).
class Completion {
public:
    // `result` is 0 or a negative errno; `out` the bytes that the ioctl hands back.
    void operator()(int result, std::span<const std::uint8_t> out = {}) const;
    std::uint64_t request() const { return request_; }
    // The task that made the request, as the request names it.
    pid_t task() const { return task_; }

private:
    friend class DeviceServer;
    Completion(DeviceServer& server, int fd, std::uint64_t request, pid_t task)
        : server_(&server), fd_(fd), request_(request), task_(task)
    {
    }

    DeviceServer* server_;
    int fd_;
    std::uint64_t request_;
    pid_t task_;
};

// What a modelled device file does. Called on the server's thread only; `handle` names an open
// file, `tid` the task that made the call. Results are 0 or a count, or a negative errno.
class DeviceFile {
public:
    virtual ~DeviceFile() = default;
    virtual bool seekable() const = 0;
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
    // port): the server then calls retry() every few milliseconds.
    virtual bool waits_outside() const { return false; }
    virtual void retry() {}
};

class DeviceServer {
public:
    // Each FUSE connection (the fd that mounted it) with its device; `on_failure` is called, on
    // the server's thread, when a device call throws: the run must end. `on_request` is told the
    // task of each request, from the request (0 where the kernel names none), before it is handled.
    DeviceServer(std::vector<std::pair<int, DeviceFile*>> connections, std::function<void()> on_failure,
                 std::function<void(pid_t)> on_request);
    // Stops the thread and closes the connections.
    ~DeviceServer();
    DeviceServer(const DeviceServer&) = delete;
    DeviceServer& operator=(const DeviceServer&) = delete;

    // Handles every request that is waiting, and returns once it has: the program's last closes
    // are queued before its end is reported, and are logged before it.
    void drain();

    // What a device call threw, once the server has stopped; null if nothing.
    std::exception_ptr failure() const { return failure_; }

private:
    friend class Completion;
    void serve(const std::stop_token& stop);
    void read_requests(pollfd& watched, std::vector<std::uint8_t>& buffer, DeviceFile& device);
    bool handle(int fd, DeviceFile& device, std::span<const std::uint8_t> message);
    void reply(int fd, std::uint64_t request, int error, std::span<const std::uint8_t> body = {});

    std::vector<std::pair<int, DeviceFile*>> connections_;
    std::function<void()> on_failure_;
    std::function<void(pid_t)> on_request_;
    int wake_fd_ = -1;
    std::mutex drain_mutex_;
    std::condition_variable drained_;
    std::uint64_t drains_asked_ = 0;
    std::uint64_t drains_done_ = 0;
    std::uint64_t next_handle_ = 1;
    std::exception_ptr failure_;
    std::jthread thread_;
};

}  // namespace portsim
