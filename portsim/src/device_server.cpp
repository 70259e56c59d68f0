/*
 * Runs one server thread that answers raw FUSE requests from several connections, each tied to its
 * own DeviceFile. The thread polls an eventfd and the connections. It reads every queued request
 * and turns each opcode into a call on the device. It writes the reply with writev, except for
 * ioctls, whose Completion may answer later. The eventfd wakes the thread for a stop or a drain.
 * The first exception from a device is kept in failure_ and reported once through on_failure_.
 * While any device waits outside the run, poll times out every few milliseconds so the device can
 * retry.
 */
#include "device_server.hpp"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "helper_thread.hpp"
#include "system_call_error.hpp"

namespace portsim {

namespace {

// Large enough for any request: the kernel wants at least 8 KiB, and writes come in max_write pieces.
constexpr std::size_t request_buffer_size = std::size_t{64} * 1024;
// Offered to the kernel in FUSE_INIT, so a write's payload arrives in pieces that fit the request
// buffer together with its headers.
constexpr std::uint32_t max_write = 4096;

template <class T>
std::span<const std::uint8_t> bytes_of(const T& value)
{
    return {reinterpret_cast<const std::uint8_t*>(&value), sizeof value};
}

// Gives the argument struct that follows the FUSE header, or null when the message is too short to
// hold it. Callers then answer EINVAL or fall back to a default.
template <class T>
const T* argument(std::span<const std::uint8_t> message)
{
    if (message.size() < sizeof(fuse_in_header) + sizeof(T))
        return nullptr;
    return reinterpret_cast<const T*>(message.data() + sizeof(fuse_in_header));
}

}  // namespace

void Completion::operator()(int result, std::span<const std::uint8_t> out) const
{
    // An ioctl's reply is its result, then the bytes it hands back.
    fuse_ioctl_out header{};
    header.result = result < 0 ? 0 : result;
    // A negative result goes back as the reply's errno with no body. Otherwise the body is
    // fuse_ioctl_out followed by the bytes handed back, so four out bytes make a body of sizeof
    // header + 4.
    if (result < 0) {
        server_->reply(fd_, request_, result);
        return;
    }
    std::vector<std::uint8_t> body(sizeof header + out.size());
    std::memcpy(body.data(), &header, sizeof header);
    std::copy(out.begin(), out.end(), body.begin() + sizeof header);
    server_->reply(fd_, request_, 0, body);
}

DeviceServer::DeviceServer(std::vector<std::pair<int, DeviceFile*>> connections, std::function<void()> on_failure,
                           std::function<void(pid_t)> on_request)
    : connections_(std::move(connections)), on_failure_(std::move(on_failure)), on_request_(std::move(on_request))
{
    // Read without blocking, so that a drain can tell when the queue is empty.
    for (const auto& connection : connections_)
        ::fcntl(connection.first, F_SETFL, ::fcntl(connection.first, F_GETFL) | O_NONBLOCK);
    // Non-blocking, so serve's read of the counter returns at once when no wake was written.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0)
        throw_errno("eventfd()");
    thread_ = std::jthread([this](const std::stop_token& stop) { serve(stop); });
}

DeviceServer::~DeviceServer()
{
    // The write wakes a poll that may be blocked with no timeout, so the loop gets to see the stop
    // request.
    thread_.request_stop();
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
    ::close(wake_fd_);
    for (const auto& connection : connections_)
        ::close(connection.first);
}

void DeviceServer::reply(int fd, std::uint64_t request, int error, std::span<const std::uint8_t> body)
{
    fuse_out_header header{};
    header.len = static_cast<std::uint32_t>(sizeof header + body.size());
    header.error = error;
    header.unique = request;
    // iovec's base pointer is not const, but writev only reads it. With an empty body only the
    // header goes, and len is then just the header's size.
    iovec parts[] = {{&header, sizeof header}, {const_cast<std::uint8_t*>(body.data()), body.size()}};
    // ENOENT: the request was interrupted and is gone; the caller has its EINTR already.
    if (::writev(fd, parts, body.empty() ? 1 : 2) < 0 && errno != ENOENT)
        throw_errno("write(FUSE reply)");
}

void DeviceServer::drain()
{
    std::unique_lock lock(drain_mutex_);
    // Each drain takes a ticket. serve copies drains_asked_ before it reads the connections and
    // stores that copy as drains_done_ after, so a drain that asked for ticket 3 returns only
    // after a full pass that began after its request.
    const std::uint64_t ticket = ++drains_asked_;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
    drained_.wait(lock, [this, ticket] { return drains_done_ >= ticket || !thread_.joinable(); });
}

// Every request waiting on one connection; the connection is done with when its file system is
// gone (ENODEV, with the program's namespace) or a device call failed.
void DeviceServer::read_requests(pollfd& watched, std::vector<std::uint8_t>& buffer, DeviceFile& device)
{
    // A retired connection gets fd -1, which poll skips from then on.
    while (watched.fd >= 0) {
        const ssize_t got = ::read(watched.fd, buffer.data(), buffer.size());
        // EAGAIN: none left; ENOENT: an interrupted request was taken back.
        if (got < 0 && (errno == EAGAIN || errno == EINTR || errno == ENOENT))
            return;
        // End of file, any other read error, an earlier device failure or handle returning false
        // all retire this connection.
        if (got <= 0 || failure_ != nullptr ||
            !handle(watched.fd, device, {buffer.data(), static_cast<std::size_t>(got)}))
            watched.fd = -1;
    }
}

void DeviceServer::serve(const std::stop_token& stop)
{
    block_signals_in_helper_thread();

    std::vector<std::uint8_t> buffer(request_buffer_size);
    std::vector<pollfd> watched{{wake_fd_, POLLIN, 0}};
    for (const auto& connection : connections_)
        watched.push_back({connection.first, POLLIN, 0});
    // What another run holds is not announced: a device that waits for it looks again this often.
    constexpr int retry_milliseconds = 5;
    while (!stop.stop_requested()) {
        // Without a waiting device, poll blocks until a request or a wake arrives.
        const bool waits = std::ranges::any_of(connections_, [](const auto& c) { return c.second->waits_outside(); });
        if (::poll(watched.data(), watched.size(), waits ? retry_milliseconds : -1) < 0 && errno != EINTR)
            return;
        // Retries stop once a failure is recorded. An exception from retry is kept and reported
        // like one from a request.
        if (waits && failure_ == nullptr) {
            try {
                for (const auto& connection : connections_)
                    connection.second->retry();
            } catch (...) {
                failure_ = std::current_exception();
                on_failure_();
            }
        }
        // Clears the eventfd's count. When no wake was written the read fails with EAGAIN, which
        // is ignored.
        std::uint64_t wakes = 0;
        [[maybe_unused]] auto got = ::read(wake_fd_, &wakes, sizeof wakes);
        std::uint64_t asked = 0;
        {
            const std::lock_guard lock(drain_mutex_);
            // Taken before reading, so a drain asked while requests are being read waits for the
            // next pass.
            asked = drains_asked_;
        }
        // watched[0] is the eventfd, so watched[i] belongs to connections_[i - 1].
        for (std::size_t i = 1; i < watched.size(); ++i)
            read_requests(watched[i], buffer, *connections_[i - 1].second);
        const std::lock_guard lock(drain_mutex_);
        drains_done_ = asked;
        drained_.notify_all();
    }
}

// One request; false when the connection is done with.
bool DeviceServer::handle(int fd, DeviceFile& device, std::span<const std::uint8_t> message)
{
    if (message.size() < sizeof(fuse_in_header))
        return false;
    const auto& header = *reinterpret_cast<const fuse_in_header*>(message.data());
    const auto tid = static_cast<pid_t>(header.pid);
    // Called before dispatch, so that whatever the device does for this request is done for the
    // task named in the header.
    on_request_(tid);
    try {
        switch (header.opcode) {
        case FUSE_INIT: {
            const auto* in = argument<fuse_init_in>(message);
            fuse_init_out out{};
            out.major = FUSE_KERNEL_VERSION;
            // Uses the lower of the kernel's minor version and this one, or this one when the init
            // argument is missing.
            out.minor = in ? std::min<std::uint32_t>(in->minor, FUSE_KERNEL_MINOR_VERSION) : FUSE_KERNEL_MINOR_VERSION;
            out.max_write = max_write;
            reply(fd, header.unique, 0, bytes_of(out));
            return true;
        }
        case FUSE_GETATTR:
        // A setattr changes nothing; it is answered with the same fixed attributes as a getattr.
        case FUSE_SETATTR: {
            // The root of this file system is the device file itself.
            fuse_attr_out out{};
            out.attr.ino = FUSE_ROOT_ID;
            out.attr.mode = S_IFREG | 0600;
            out.attr.nlink = 1;
            out.attr.uid = header.uid;
            out.attr.gid = header.gid;
            out.attr.size = device.seekable() ? 0x10000 : 0;
            reply(fd, header.unique, 0, bytes_of(out));
            return true;
        }
        case FUSE_OPEN: {
            // Handles only count up; a failed open still uses one.
            const std::uint64_t handle = next_handle_++;
            const int result = device.open(handle, tid);
            if (result < 0) {
                reply(fd, header.unique, result);
                return true;
            }
            fuse_open_out out{};
            out.fh = handle;
            // Direct I/O makes every read and write reach the model instead of the page cache.
            out.open_flags = FOPEN_DIRECT_IO | (device.seekable() ? 0 : FOPEN_NONSEEKABLE);
            reply(fd, header.unique, 0, bytes_of(out));
            return true;
        }
        case FUSE_READ: {
            const auto* in = argument<fuse_read_in>(message);
            // The buffer is as large as the kernel asked for; the reply is cut to the count the
            // device returns.
            std::vector<std::uint8_t> data(in ? in->size : 0);
            const int result = in ? device.read(in->fh, in->offset, data, tid) : -EINVAL;
            if (result < 0)
                reply(fd, header.unique, result);
            else
                reply(fd, header.unique, 0, std::span(data).first(static_cast<std::size_t>(result)));
            return true;
        }
        case FUSE_WRITE: {
            const auto* in = argument<fuse_write_in>(message);
            const std::size_t at = sizeof(fuse_in_header) + sizeof(fuse_write_in);
            // The payload after fuse_write_in must be present in full, or the request is refused.
            if (!in || message.size() < at + in->size) {
                reply(fd, header.unique, -EINVAL);
                return true;
            }
            const int result = device.write(in->fh, in->offset, message.subspan(at, in->size), tid);
            fuse_write_out out{};
            out.size = result < 0 ? 0 : static_cast<std::uint32_t>(result);
            reply(fd, header.unique, result < 0 ? result : 0,
                  result < 0 ? std::span<const std::uint8_t>{} : bytes_of(out));
            return true;
        }
        case FUSE_IOCTL: {
            const auto* in = argument<fuse_ioctl_in>(message);
            const std::size_t at = sizeof(fuse_in_header) + sizeof(fuse_ioctl_in);
            if (!in || message.size() < at + in->in_size) {
                reply(fd, header.unique, -EINVAL);
                return true;
            }
            // No reply is sent here: the Completion carries the connection and the request's
            // unique id, so the device answers at once or later.
            device.ioctl(in->fh, in->cmd, message.subspan(at, in->in_size), in->out_size, tid,
                         Completion(*this, fd, header.unique, tid));
            return true;
        }
        // An interrupt gets no reply of its own; the interrupted request is answered, or found
        // gone, when the device completes it.
        case FUSE_INTERRUPT: {
            if (const auto* in = argument<fuse_interrupt_in>(message))
                device.interrupt(in->unique);
            return true;
        }
        case FUSE_RELEASE: {
            if (const auto* in = argument<fuse_release_in>(message))
                device.release(in->fh);
            reply(fd, header.unique, 0);
            return true;
        }
        case FUSE_FLUSH: reply(fd, header.unique, 0); return true;
        // Forgets get no reply in FUSE.
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET: return true;
        // Destroy is answered and then retires the connection.
        case FUSE_DESTROY: reply(fd, header.unique, 0); return false;
        default:
            // Access checks, extended attributes, polling and the like: not modelled, and the
            // kernel takes ENOSYS as "do without".
            reply(fd, header.unique, -ENOSYS);
            return true;
        }
    } catch (...) {
        // The connection is retired. Later requests on the other connections are dropped by
        // read_requests, since failure_ is then set.
        failure_ = std::current_exception();
        on_failure_();
        return false;
    }
}

}  // namespace portsim
