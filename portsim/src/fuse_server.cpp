#include "fuse_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "helper_thread.hpp"
#include "system_call_error.hpp"

namespace portsim {

namespace {

// Large enough for any request: the kernel wants at least 8 KiB, and writes come in small pieces.
constexpr std::size_t request_buffer_size = std::size_t{64} * 1024;

}  // namespace

FuseServer::FuseServer(const std::vector<std::pair<int, DeviceFile*>>& connections, std::function<void()> on_failure,
                       const std::function<void(pid_t)>& on_request)
    : on_failure_(std::move(on_failure))
{
    for (const auto& [fd, device] : connections) {
        connections_.emplace_back(fd, *device, on_request);
        // Read without blocking, so that a drain can tell when the queue is empty.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0)
        throw_errno("eventfd()");
    thread_ = std::jthread([this](const std::stop_token& stop) { serve(stop); });
}

FuseServer::~FuseServer()
{
    thread_.request_stop();
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
    ::close(wake_fd_);
}

void FuseServer::drain()
{
    std::unique_lock lock(drain_mutex_);
    const std::uint64_t ticket = ++drains_asked_;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
    drained_.wait(lock, [this, ticket] { return drains_done_ >= ticket || !thread_.joinable(); });
}

// A release is the one request that the kernel sends on without waiting for its answer: with no
// file open, none can be on its way, and nothing is asked of the kernel. A request read off its
// connection before the poll is still in hand: serving_ tells, since the server's thread sets it
// before it reads.
void FuseServer::settle()
{
    if (std::ranges::none_of(connections_, [](const FuseConnection& c) { return c.open_files() > 0; }))
        return;
    std::vector<pollfd> pending;
    for (const auto& connection : connections_)
        pending.push_back({connection.fd(), POLLIN, 0});
    const bool waiting = ::poll(pending.data(), pending.size(), 0) > 0;
    if (waiting || serving_.load())
        drain();
}

void FuseServer::fail()
{
    failure_ = std::current_exception();
    on_failure_();
}

// One request; false when the connection is done with, as it is once a device call has failed.
bool FuseServer::handle(FuseConnection& connection, std::span<const std::uint8_t> message)
{
    try {
        return connection.handle(message);
    } catch (...) {
        fail();
        return false;
    }
}

// Every request waiting on one connection; the connection is done with when its file system is
// gone (ENODEV, with the program's namespace) or a device call failed.
void FuseServer::read_requests(pollfd& watched, std::vector<std::uint8_t>& buffer, FuseConnection& connection)
{
    while (watched.fd >= 0) {
        const ssize_t got = ::read(watched.fd, buffer.data(), buffer.size());
        // EAGAIN: none left; ENOENT: an interrupted request was taken back.
        if (got < 0 && (errno == EAGAIN || errno == EINTR || errno == ENOENT))
            return;
        if (got <= 0 || failure_ != nullptr || !handle(connection, {buffer.data(), static_cast<std::size_t>(got)}))
            watched.fd = -1;
    }
}

void FuseServer::serve(const std::stop_token& stop)
{
    block_process_signals();

    std::vector<std::uint8_t> buffer(request_buffer_size);
    std::vector<pollfd> watched{{wake_fd_, POLLIN, 0}};
    for (const auto& connection : connections_)
        watched.push_back({connection.fd(), POLLIN, 0});
    // What another run holds is not announced: a device that waits for it looks again this often.
    constexpr int retry_milliseconds = 5;
    while (!stop.stop_requested()) {
        const bool waits = std::ranges::any_of(connections_, [](const auto& c) { return c.device().waits_outside(); });
        if (::poll(watched.data(), watched.size(), waits ? retry_milliseconds : -1) < 0 && errno != EINTR)
            return;
        if (waits && failure_ == nullptr) {
            try {
                for (const auto& connection : connections_)
                    connection.device().retry();
            } catch (...) {
                fail();
            }
        }
        serving_.store(true);
        std::uint64_t wakes = 0;
        [[maybe_unused]] auto got = ::read(wake_fd_, &wakes, sizeof wakes);
        std::uint64_t asked = 0;
        {
            const std::lock_guard lock(drain_mutex_);
            asked = drains_asked_;
        }
        for (std::size_t i = 1; i < watched.size(); ++i)
            read_requests(watched[i], buffer, connections_[i - 1]);
        const std::lock_guard lock(drain_mutex_);
        drains_done_ = asked;
        serving_.store(false);
        drained_.notify_all();
    }
}

}  // namespace portsim
