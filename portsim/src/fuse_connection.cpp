#include "fuse_connection.hpp"

#include <linux/fuse.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "system_call_error.hpp"

namespace portsim {

namespace {

// Writes come in pieces of this size at the most.
constexpr std::uint32_t max_write = 4096;

template <class T>
std::span<const std::uint8_t> struct_bytes(const T& value)
{
    return {reinterpret_cast<const std::uint8_t*>(&value), sizeof value};
}

// The fixed part of a request's body, copied out: the message's bytes need not be aligned for it.
template <class T>
std::optional<T> argument(std::span<const std::uint8_t> body)
{
    if (body.size() < sizeof(T))
        return std::nullopt;
    T value{};
    std::memcpy(&value, body.data(), sizeof value);
    return value;
}

}  // namespace

FuseConnection::FuseConnection(int fd, DeviceFile& device, std::function<void(pid_t)> on_request)
    : fd_(fd), device_(device), on_request_(std::move(on_request))
{
}

FuseConnection::~FuseConnection() { ::close(fd_); }

void FuseConnection::reply(std::uint64_t request, int error, std::span<const std::uint8_t> body)
{
    fuse_out_header header{};
    header.len = static_cast<std::uint32_t>(sizeof header + body.size());
    header.error = error;
    header.unique = request;
    iovec parts[] = {{&header, sizeof header}, {const_cast<std::uint8_t*>(body.data()), body.size()}};
    // ENOENT: the request was interrupted and is gone; the caller has its EINTR already.
    if (::writev(fd_, parts, body.empty() ? 1 : 2) < 0 && errno != ENOENT)
        throw_errno("write(FUSE reply)");
}

void FuseConnection::answer_ioctl(std::uint64_t request, int result, std::span<const std::uint8_t> out)
{
    if (result < 0) {
        reply(request, result);
        return;
    }
    // An ioctl's reply is its result, then the bytes it hands back.
    fuse_ioctl_out header{};
    header.result = result;
    std::vector<std::uint8_t> body(sizeof header + out.size());
    std::memcpy(body.data(), &header, sizeof header);
    std::ranges::copy(out, body.begin() + sizeof header);
    reply(request, 0, body);
}

// Version negotiation as <linux/fuse.h> sets it out: with the same major version, the smaller
// minor one; a kernel with a later major version is told ours alone and sends INIT again; an
// earlier one is not spoken here.
void FuseConnection::init(std::uint64_t request, std::span<const std::uint8_t> body)
{
    // Every version's INIT starts with these two.
    struct Version {
        std::uint32_t major;
        std::uint32_t minor;
    };
    const auto kernel = argument<Version>(body);
    if (!kernel) {
        reply(request, -EINVAL);
        return;
    }
    if (kernel->major < FUSE_KERNEL_VERSION) {
        reply(request, -EPROTO);
        return;
    }
    if (kernel->major > FUSE_KERNEL_VERSION) {
        reply(request, 0, struct_bytes(Version{FUSE_KERNEL_VERSION, FUSE_KERNEL_MINOR_VERSION}));
        return;
    }
    fuse_init_out out{};
    out.major = FUSE_KERNEL_VERSION;
    out.minor = std::min<std::uint32_t>(kernel->minor, FUSE_KERNEL_MINOR_VERSION);
    out.max_write = max_write;
    reply(request, 0, struct_bytes(out));
}

bool FuseConnection::handle(std::span<const std::uint8_t> message)
{
    // Only something other than the kernel sends less than a header: nothing here to answer.
    const auto header = argument<fuse_in_header>(message);
    if (!header)
        return false;
    const auto tid = static_cast<pid_t>(header->pid);
    on_request_(tid);
    // A request is as long as its header says; one that is not is answered EINVAL, or dropped where
    // no answer is awaited.
    const bool whole = header->len == message.size();
    const auto body = message.subspan(sizeof(fuse_in_header));
    switch (header->opcode) {
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET: return true;
    case FUSE_INTERRUPT: {
        const auto in = argument<fuse_interrupt_in>(body);
        if (whole && in)
            device_.interrupt(in->unique);
        return true;
    }
    default: break;
    }
    if (!whole) {
        reply(header->unique, -EINVAL);
        return true;
    }
    switch (header->opcode) {
    case FUSE_INIT: init(header->unique, body); return true;
    case FUSE_GETATTR:
    case FUSE_SETATTR: {
        // The root of this file system is the device file itself.
        fuse_attr_out out{};
        out.attr.ino = FUSE_ROOT_ID;
        out.attr.mode = S_IFREG | 0600;
        out.attr.nlink = 1;
        out.attr.uid = header->uid;
        out.attr.gid = header->gid;
        out.attr.size = device_.size();
        reply(header->unique, 0, struct_bytes(out));
        return true;
    }
    case FUSE_OPEN: {
        const std::uint64_t handle = next_handle_++;
        const int result = device_.open(handle, tid);
        if (result < 0) {
            reply(header->unique, result);
            return true;
        }
        fuse_open_out out{};
        out.fh = handle;
        out.open_flags = FOPEN_DIRECT_IO | (device_.seekable() ? 0 : FOPEN_NONSEEKABLE);
        ++open_files_;
        reply(header->unique, 0, struct_bytes(out));
        return true;
    }
    case FUSE_READ: {
        const auto in = argument<fuse_read_in>(body);
        std::vector<std::uint8_t> data(in ? in->size : 0);
        const int result = in ? device_.read(in->fh, in->offset, data, tid) : -EINVAL;
        if (result < 0)
            reply(header->unique, result);
        else
            reply(header->unique, 0, std::span(data).first(static_cast<std::size_t>(result)));
        return true;
    }
    case FUSE_WRITE: {
        const auto in = argument<fuse_write_in>(body);
        if (!in || body.size() < sizeof(fuse_write_in) + in->size) {
            reply(header->unique, -EINVAL);
            return true;
        }
        const int result = device_.write(in->fh, in->offset, body.subspan(sizeof(fuse_write_in), in->size), tid);
        fuse_write_out out{};
        out.size = result < 0 ? 0 : static_cast<std::uint32_t>(result);
        reply(header->unique, result < 0 ? result : 0,
              result < 0 ? std::span<const std::uint8_t>{} : struct_bytes(out));
        return true;
    }
    case FUSE_IOCTL: {
        const auto in = argument<fuse_ioctl_in>(body);
        if (!in || body.size() < sizeof(fuse_ioctl_in) + in->in_size) {
            reply(header->unique, -EINVAL);
            return true;
        }
        device_.ioctl(in->fh, in->cmd, body.subspan(sizeof(fuse_ioctl_in), in->in_size), in->out_size, tid,
                      Completion(*this, header->unique, tid));
        return true;
    }
    case FUSE_RELEASE: {
        const auto in = argument<fuse_release_in>(body);
        if (in) {
            device_.release(in->fh);
            --open_files_;
        }
        reply(header->unique, in ? 0 : -EINVAL);
        return true;
    }
    case FUSE_FLUSH: reply(header->unique, 0); return true;
    case FUSE_DESTROY: reply(header->unique, 0); return false;
    default:
        // Access checks, extended attributes, polling and the like: not modelled, and the kernel
        // takes ENOSYS as "do without".
        reply(header->unique, -ENOSYS);
        return true;
    }
}

}  // namespace portsim
