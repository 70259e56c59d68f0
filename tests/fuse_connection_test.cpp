// The FUSE handler on its own, without a mount: a socket pair of packets stands in for /dev/fuse,
// one request or reply a packet, as the kernel reads and writes them. Each request is handed to
// the handler in a buffer of exactly its size, so that the sanitizers see any read past it.
#include <gtest/gtest.h>
#include <linux/fuse.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "fuse_connection.hpp"
#include "fuse_server.hpp"

namespace {

using portsim::Completion;
using portsim::DeviceFile;
using Bytes = std::vector<std::uint8_t>;

// Put into every request header's pid; the device's calls ("by 4242") and the requester callback
// are expected to report it back.
constexpr pid_t requester = 4242;

// Copies the struct's raw bytes, padding included, which is how the kernel lays out its FUSE
// messages.
template <class T>
Bytes bytes_of_struct(const T& value)
{
    Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

// Takes the first operand by value, so the result is built in that copy.
Bytes operator+(Bytes first, const Bytes& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Every caller passes a count below the size, so this only cuts a message short and never pads it.
Bytes first_bytes(Bytes bytes, std::size_t count)
{
    bytes.resize(count);
    return bytes;
}

// The string's characters without a terminating zero, as a write or ioctl payload carries them.
Bytes text(const std::string& characters) { return {characters.begin(), characters.end()}; }

// A request as the kernel sends it: the header, its length the whole message's unless `len` says otherwise.
Bytes request(std::uint32_t opcode, std::uint64_t unique, const Bytes& body = {},
              std::optional<std::uint32_t> len = std::nullopt)
{
    // Zero-initialised, so every field not set below is zero.
    fuse_in_header header{};
    // By default the header's length is the header's size plus the body's, the value a well-formed
    // request has; the malformed cases override it.
    header.len = len.value_or(static_cast<std::uint32_t>(sizeof header + body.size()));
    header.opcode = opcode;
    header.unique = unique;
    // The root node, whose attributes the handler is expected to give as those of the device file
    // (ino FUSE_ROOT_ID).
    header.nodeid = FUSE_ROOT_ID;
    // The attributes test expects this uid and gid back as the file's owner.
    header.uid = 1000;
    header.gid = 100;
    header.pid = requester;
    return bytes_of_struct(header) + body;
}

struct Reply {
    fuse_out_header header;
    Bytes body;

    template <class T>
    T as() const
    {
        // A wrong size is recorded but does not stop the test; the copy below takes at most the
        // body's bytes, and the rest of the value stays zero.
        EXPECT_EQ(body.size(), sizeof(T));
        T value{};
        std::memcpy(&value, body.data(), std::min(body.size(), sizeof value));
        return value;
    }
};

// A device that writes down each call it gets, answers reads with the bytes of the offsets read,
// and keeps each ioctl's completion for the test to answer.
class RecordingDevice : public DeviceFile {
public:
    bool seekable() const override { return seekable_; }
    std::uint64_t size() const override { return size_; }
    int open(std::uint64_t handle, pid_t tid) override
    {
        calls.push_back("open " + std::to_string(handle) + " by " + std::to_string(tid));
        return open_result;
    }
    int read(std::uint64_t handle, std::uint64_t offset, std::span<std::uint8_t> into, pid_t) override
    {
        calls.push_back("read " + std::to_string(handle) + " at " + std::to_string(offset) + " size " +
                        std::to_string(into.size()));
        // A negative result stands for an errno and is returned before anything is filled in.
        if (read_result < 0)
            return read_result;
        // Byte i holds the low byte of offset + i; a read of 3 at 0x378 yields 0x78, 0x79, 0x7A.
        for (std::size_t i = 0; i < into.size(); ++i)
            into[i] = static_cast<std::uint8_t>(offset + i);
        // The count is capped at the buffer's size: with read_result 1 a read of 4 gives 1 byte,
        // and the default 1 << 20 gives the whole buffer.
        return std::min(read_result, static_cast<int>(into.size()));
    }
    int write(std::uint64_t handle, std::uint64_t offset, std::span<const std::uint8_t> from, pid_t) override
    {
        calls.push_back("write " + std::to_string(handle) + " at " + std::to_string(offset) + " of " +
                        std::string(from.begin(), from.end()));
        return static_cast<int>(from.size());
    }
    void ioctl(std::uint64_t handle, unsigned request, std::span<const std::uint8_t> in, std::size_t out_size,
               pid_t tid, const Completion& done) override
    {
        calls.push_back("ioctl " + std::to_string(handle) + " " + std::to_string(request) + " of " +
                        std::string(in.begin(), in.end()) + " out " + std::to_string(out_size) + " by " +
                        std::to_string(tid));
        // The completion is kept and not called, so no reply exists until the test calls it.
        completions.push_back(done);
    }
    void interrupt(std::uint64_t request) override { calls.push_back("interrupt " + std::to_string(request)); }
    void release(std::uint64_t handle) override
    {
        // Throws before recording the call, so a failed release leaves calls as it was.
        if (fail_release)
            throw std::runtime_error("the log cannot be written");
        calls.push_back("release " + std::to_string(handle));
    }

    // Each field below is set by a test to steer the device's answers or to check the calls it
    // got.
    bool seekable_ = true;
    std::uint64_t size_ = 0;
    int open_result = 0;
    int read_result = 1 << 20;
    bool fail_release = false;
    std::vector<std::string> calls;
    std::vector<Completion> completions;
};

// The kernel's end of a socket pair, whose other end the handler under test owns.
class KernelEnd {
public:
    KernelEnd()
    {
        std::array<int, 2> ends{};
        // SOCK_SEQPACKET keeps message boundaries, so one send is one request and one recv one
        // reply, as reads and writes on /dev/fuse behave.
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends.data()) != 0)
            throw std::system_error(errno, std::generic_category(), "socketpair");
        fd_ = ends[0];
        handler_fd_ = ends[1];
    }
    // Only this end is closed here; handler_fd_ is left to the handler it is given to.
    ~KernelEnd() { ::close(fd_); }
    KernelEnd(const KernelEnd&) = delete;
    KernelEnd& operator=(const KernelEnd&) = delete;

    int handler_fd() const { return handler_fd_; }
    void send(const Bytes& message) const
    {
        // An ASSERT in a void function returns from it on failure; the whole message must go in
        // one send.
        ASSERT_EQ(::send(fd_, message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));
    }
    // The next reply, none if nothing was written.
    std::optional<Reply> reply() const
    {
        // 64 KiB is large enough for every reply in these tests; a longer packet would be
        // truncated by recv on a SOCK_SEQPACKET socket and then fail the length check below.
        Bytes packet(std::size_t{64} * 1024);
        // MSG_DONTWAIT makes a missing reply show at once as EAGAIN instead of blocking the test.
        const ssize_t got = ::recv(fd_, packet.data(), packet.size(), MSG_DONTWAIT);
        if (got < 0 && errno == EAGAIN)
            return std::nullopt;
        EXPECT_GE(got, static_cast<ssize_t>(sizeof(fuse_out_header)));
        if (got < static_cast<ssize_t>(sizeof(fuse_out_header)))
            return std::nullopt;
        Reply reply{};
        std::memcpy(&reply.header, packet.data(), sizeof reply.header);
        // The reply header's length must be exactly the packet's size.
        EXPECT_EQ(reply.header.len, static_cast<std::uint32_t>(got));
        reply.body.assign(packet.begin() + sizeof reply.header, packet.begin() + got);
        return reply;
    }

private:
    int fd_ = -1;
    int handler_fd_ = -1;
};

class FuseConnectionTest : public testing::Test {
protected:
    // Hands the connection the message, in a buffer of its own size, and takes the reply.
    std::optional<Reply> exchange(const Bytes& message, bool still_open = true)
    {
        // handle's result tells whether the connection stays open; the reply is then fetched
        // without waiting, none meaning nothing was written.
        EXPECT_EQ(connection.handle(message), still_open);
        return kernel.reply();
    }
    // A reply to request `unique` of `error` alone, without a body.
    static void expect_bare_reply(const std::optional<Reply>& reply, std::uint64_t unique, int error)
    {
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->header.unique, unique);
        EXPECT_EQ(reply->header.error, error);
        EXPECT_TRUE(reply->body.empty());
    }

    RecordingDevice device;
    KernelEnd kernel;
    std::vector<pid_t> requesters;
    // Declared after device and kernel, so both are constructed before the connection takes
    // kernel.handler_fd() and the device; the callback records each requester's tid.
    portsim::FuseConnection connection{kernel.handler_fd(), device, [this](pid_t tid) { requesters.push_back(tid); }};
};

Bytes init_in(std::uint32_t major, std::uint32_t minor)
{
    fuse_init_in in{};
    in.major = major;
    in.minor = minor;
    return bytes_of_struct(in);
}

Bytes read_in(std::uint64_t handle, std::uint64_t offset, std::uint32_t size)
{
    fuse_read_in in{};
    in.fh = handle;
    in.offset = offset;
    in.size = size;
    return bytes_of_struct(in);
}

// A write's fixed part saying `size` bytes follow, then `data`, which may be fewer.
Bytes write_in(std::uint64_t handle, std::uint64_t offset, std::uint32_t size, const std::string& data)
{
    fuse_write_in in{};
    in.fh = handle;
    in.offset = offset;
    in.size = size;
    return bytes_of_struct(in) + text(data);
}

Bytes ioctl_in(std::uint64_t handle, unsigned command, std::uint32_t in_size, const std::string& data,
               std::uint32_t out_size)
{
    fuse_ioctl_in in{};
    in.fh = handle;
    in.cmd = command;
    in.in_size = in_size;
    in.out_size = out_size;
    return bytes_of_struct(in) + text(data);
}

Bytes handle_in(std::uint64_t handle)
{
    fuse_release_in in{};
    in.fh = handle;
    return bytes_of_struct(in);
}

TEST_F(FuseConnectionTest, InitNegotiatesTheVersionAsTheKernelsHeaderSetsOut)
{
    struct InitCase {
        const char* what;
        Bytes body;
        int error;
        std::uint32_t major = 0;
        std::uint32_t minor = 0;
        std::size_t reply_size = sizeof(fuse_init_out);
    };
    const std::uint32_t ours = FUSE_KERNEL_MINOR_VERSION;
    // Each case gives the INIT body, the expected error, and for a success the major and minor
    // version replied and the size of the reply's body.
    const InitCase cases[] = {
        {"an earlier minor version", init_in(FUSE_KERNEL_VERSION, 31), 0, FUSE_KERNEL_VERSION, 31},
        {"a later minor version", init_in(FUSE_KERNEL_VERSION, ours + 5), 0, FUSE_KERNEL_VERSION, ours},
        {"an older kernel's shorter INIT", first_bytes(init_in(FUSE_KERNEL_VERSION, 22), 16), 0, FUSE_KERNEL_VERSION,
         22},
        // Told ours alone, the kernel sends INIT again in our major version.
        {"a later major version", init_in(FUSE_KERNEL_VERSION + 1, 0), 0, FUSE_KERNEL_VERSION, ours, 8},
        {"an earlier major version", init_in(FUSE_KERNEL_VERSION - 1, 99), -EPROTO},
        {"an INIT cut off before its minor version", first_bytes(init_in(FUSE_KERNEL_VERSION, 31), 4), -EINVAL},
    };
    // unique counts up from 1, one per case, so each reply is matched to its request.
    for (std::uint64_t unique = 1; const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto reply = exchange(request(FUSE_INIT, unique, c.body));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->header.unique, unique++);
        EXPECT_EQ(reply->header.error, c.error);
        // A refused INIT carries no body.
        if (c.error != 0) {
            EXPECT_TRUE(reply->body.empty());
            continue;
        }
        ASSERT_EQ(reply->body.size(), c.reply_size);
        fuse_init_out out{};
        std::memcpy(&out, reply->body.data(), reply->body.size());
        EXPECT_EQ(out.major, c.major);
        EXPECT_EQ(out.minor, c.minor);
        // max_write is checked only on a full fuse_init_out; the 8-byte reply to a later major
        // version holds just major and minor.
        if (c.reply_size == sizeof out) {
            EXPECT_EQ(out.max_write, 4096U);
        }
    }
    // INIT is handled by the connection alone and never reaches the device.
    EXPECT_TRUE(device.calls.empty());
}

TEST_F(FuseConnectionTest, AttributesAreThoseOfTheDeviceFileAtTheRoot)
{
    // Both sizes, 0x10000 and 0, and both GETATTR and SETATTR are expected to report the same
    // attributes, with the device's size.
    for (const std::uint64_t size : {std::uint64_t{0x10000}, std::uint64_t{0}}) {
        for (const std::uint32_t opcode : {FUSE_GETATTR, FUSE_SETATTR}) {
            SCOPED_TRACE(testing::Message() << "opcode " << opcode << ", size " << size);
            device.size_ = size;
            // A zero-filled body; the attributes do not depend on its contents.
            const auto reply = exchange(request(opcode, 3, Bytes(sizeof(fuse_getattr_in))));
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->header.error, 0);
            const auto attr = reply->as<fuse_attr_out>().attr;
            EXPECT_EQ(attr.ino, FUSE_ROOT_ID);
            // A regular file readable and writable by its owner alone.
            EXPECT_EQ(attr.mode, S_IFREG | 0600U);
            EXPECT_EQ(attr.nlink, 1U);
            EXPECT_EQ(attr.uid, 1000U);
            EXPECT_EQ(attr.gid, 100U);
            EXPECT_EQ(attr.size, size);
        }
    }
}

TEST_F(FuseConnectionTest, EachOpenGetsAHandleOfItsOwnUnlessTheDeviceRefusesIt)
{
    // Handles count up from 1 per open, and FOPEN_NONSEEKABLE is expected only when the device is
    // not seekable.
    for (const bool seekable : {true, false}) {
        device.seekable_ = seekable;
        const auto reply = exchange(request(FUSE_OPEN, 5, Bytes(sizeof(fuse_open_in))));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->header.error, 0);
        const auto out = reply->as<fuse_open_out>();
        EXPECT_EQ(out.open_flags, seekable ? FOPEN_DIRECT_IO : FOPEN_DIRECT_IO | FOPEN_NONSEEKABLE);
        EXPECT_EQ(out.fh, seekable ? 1U : 2U);
    }
    // A refused open still uses up handle 3, as the device's call list shows, and is answered with
    // the device's errno alone.
    device.open_result = -EACCES;
    expect_bare_reply(exchange(request(FUSE_OPEN, 6, Bytes(sizeof(fuse_open_in)))), 6, -EACCES);
    EXPECT_EQ(device.calls, (std::vector<std::string>{"open 1 by 4242", "open 2 by 4242", "open 3 by 4242"}));
    // The requester callback is expected for every open, the refused one included.
    EXPECT_EQ(requesters, (std::vector<pid_t>{requester, requester, requester}));
}

TEST_F(FuseConnectionTest, ReadsAndWritesReachTheDeviceAndAnswerWithItsCount)
{
    auto reply = exchange(request(FUSE_READ, 7, read_in(1, 0x378, 3)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.error, 0);
    EXPECT_EQ(reply->body, (Bytes{0x78, 0x79, 0x7A}));

    // The device now returns 1 byte though 4 were asked for; the reply carries just that byte.
    device.read_result = 1;
    reply = exchange(request(FUSE_READ, 8, read_in(1, 0x379, 4)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, (Bytes{0x79}));

    // A negative device result becomes the reply's error, with no body.
    device.read_result = -EINTR;
    expect_bare_reply(exchange(request(FUSE_READ, 9, read_in(1, 0x37A, 1))), 9, -EINTR);

    reply = exchange(request(FUSE_WRITE, 10, write_in(2, 0x378, 3, "abc")));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.error, 0);
    // The write's reply reports the device's count in fuse_write_out.
    EXPECT_EQ(reply->as<fuse_write_out>().size, 3U);

    // The offsets in decimal: 888 is 0x378, 889 is 0x379, 890 is 0x37A.
    EXPECT_EQ(device.calls, (std::vector<std::string>{"read 1 at 888 size 3", "read 1 at 889 size 4",
                                                      "read 1 at 890 size 1", "write 2 at 888 of abc"}));
}

TEST_F(FuseConnectionTest, AnIoctlIsAnsweredWhenTheDeviceCompletesIt)
{
    // An ioctl gets no reply at once: the connection stays open and the reply waits for the
    // device's completion.
    EXPECT_FALSE(exchange(request(FUSE_IOCTL, 11, ioctl_in(1, 17, 2, "xy", 4))));
    EXPECT_FALSE(exchange(request(FUSE_IOCTL, 12, ioctl_in(1, 18, 0, "", 0))));
    ASSERT_EQ(device.completions.size(), 2U);
    // Each completion carries the unique of its request and the requesting task.
    EXPECT_EQ(device.completions[0].request(), 11U);
    EXPECT_EQ(device.completions[0].task(), requester);

    // Answered out of order, as a claim that waits is answered after the calls behind it.
    device.completions[1](-EINTR);
    // The second ioctl is answered first, with the error alone.
    expect_bare_reply(kernel.reply(), 12, -EINTR);
    const std::uint8_t out[] = {0xDE, 0xAD, 0xBE, 0xEF};
    // Four output bytes, matching the out_size of 4 the first ioctl asked for.
    device.completions[0](0, out);
    const auto reply = kernel.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.unique, 11U);
    EXPECT_EQ(reply->header.error, 0);
    // The body is a fuse_ioctl_out followed by the output bytes.
    ASSERT_EQ(reply->body.size(), sizeof(fuse_ioctl_out) + sizeof out);
    fuse_ioctl_out header{};
    std::memcpy(&header, reply->body.data(), sizeof header);
    EXPECT_EQ(header.result, 0);
    EXPECT_EQ(Bytes(reply->body.begin() + sizeof header, reply->body.end()), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));

    // With no input the call reads "of  out", two spaces around the empty payload.
    EXPECT_EQ(device.calls,
              (std::vector<std::string>{"ioctl 1 17 of xy out 4 by 4242", "ioctl 1 18 of  out 0 by 4242"}));
}

TEST_F(FuseConnectionTest, TheFileSystemsHousekeepingIsAnsweredAsTheKernelAwaitsIt)
{
    fuse_interrupt_in interrupt{};
    interrupt.unique = 11;
    // INTERRUPT, FORGET and BATCH_FORGET are expected to get no reply at all.
    EXPECT_FALSE(exchange(request(FUSE_INTERRUPT, 13, bytes_of_struct(interrupt))));
    EXPECT_FALSE(exchange(request(FUSE_FORGET, 14, Bytes(sizeof(fuse_forget_in)))));
    EXPECT_FALSE(exchange(request(FUSE_BATCH_FORGET, 15, Bytes(sizeof(fuse_batch_forget_in)))));
    // FLUSH is answered with 0 without a device call; RELEASE is answered with 0 after the
    // device's release.
    expect_bare_reply(exchange(request(FUSE_FLUSH, 16, handle_in(1))), 16, 0);
    expect_bare_reply(exchange(request(FUSE_RELEASE, 17, handle_in(1))), 17, 0);
    // Polling, extended attributes and the like: the kernel does without them.
    expect_bare_reply(exchange(request(FUSE_GETXATTR, 18, Bytes(sizeof(fuse_getxattr_in)) + text("user.x"))), 18,
                      -ENOSYS);
    // An opcode the handler does not know gets ENOSYS.
    expect_bare_reply(exchange(request(4711, 19)), 19, -ENOSYS);
    // The file system is going: the connection is done with once this is answered.
    expect_bare_reply(exchange(request(FUSE_DESTROY, 20), false), 20, 0);
    // Of these requests only the interrupt and the release reach the device.
    EXPECT_EQ(device.calls, (std::vector<std::string>{"interrupt 11", "release 1"}));
}

TEST_F(FuseConnectionTest, AMalformedRequestIsRefusedWithoutReachingTheDevice)
{
    struct MalformedCase {
        const char* what;
        std::uint32_t opcode;
        Bytes body;
        std::optional<std::uint32_t> len;  // the header's, when not the message's
        int error;                         // 0: no answer is awaited, and none comes
    };
    const Bytes read = read_in(1, 0x378, 1);
    // The length of the well-formed read, header and body; the first two cases go 8 past it and 1
    // short of it.
    const auto whole = static_cast<std::uint32_t>(sizeof(fuse_in_header) + read.size());
    // Each case breaks one length rule: the header's length against the message, a body shorter
    // than its fixed part, or a size field past the data that follows.
    const MalformedCase cases[] = {
        {"a length past the message", FUSE_READ, read, whole + 8, -EINVAL},
        {"a length short of the message", FUSE_READ, read, whole - 1, -EINVAL},
        {"a read cut short", FUSE_READ, first_bytes(read, 8), std::nullopt, -EINVAL},
        {"a write's size past the message", FUSE_WRITE, write_in(1, 0x378, 10, "abc"), std::nullopt, -EINVAL},
        {"an ioctl's size past the message", FUSE_IOCTL, ioctl_in(1, 17, 4, "x", 0), std::nullopt, -EINVAL},
        {"a release cut short", FUSE_RELEASE, first_bytes(handle_in(1), 4), std::nullopt, -EINVAL},
        {"an open with a length past the message", FUSE_OPEN, {}, 4096, -EINVAL},
        {"an interrupt cut short", FUSE_INTERRUPT, Bytes(4), std::nullopt, 0},
        {"an interrupt with a length past the message", FUSE_INTERRUPT, Bytes(sizeof(fuse_interrupt_in)), 4096, 0},
    };
    // unique counts up from 21, one per case.
    for (std::uint64_t unique = 21; const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto reply = exchange(request(c.opcode, unique, c.body, c.len));
        // Malformed interrupts are dropped silently, as interrupts never get a reply.
        if (c.error == 0) {
            EXPECT_FALSE(reply);
        } else {
            expect_bare_reply(reply, unique, c.error);
        }
        ++unique;
    }
    // No malformed request reaches the device.
    EXPECT_TRUE(device.calls.empty());
}

TEST_F(FuseConnectionTest, LessThanAHeaderIsNoRequestAndEndsTheConnection)
{
    const Bytes open = request(FUSE_OPEN, 30, Bytes(sizeof(fuse_open_in)));
    // A message shorter than fuse_in_header is not answered, and handle reports the connection
    // closed; an empty message does the same.
    EXPECT_FALSE(exchange(first_bytes(open, sizeof(fuse_in_header) - 1), false));
    EXPECT_FALSE(exchange({}, false));
    EXPECT_TRUE(device.calls.empty());
    // Not even the requester callback runs for such a message.
    EXPECT_TRUE(requesters.empty());
}

// The server's thread over socket pairs: each request is read as it comes, and a drain returns
// once every request sent before it has been handled.
TEST(FuseServer, ServesEachConnectionsRequestsBeforeADrainReturns)
{
    RecordingDevice port;
    RecordingDevice parport;
    // The two connections differ in seekability, which shows in their open flags below.
    parport.seekable_ = false;
    const KernelEnd port_kernel;
    const KernelEnd parport_kernel;
    std::vector<pid_t> requesters;
    // Each connection pairs a handler socket with its device; the second argument runs when a
    // device call fails, the third gets each requester's tid.
    portsim::FuseServer server(
        {{port_kernel.handler_fd(), &port}, {parport_kernel.handler_fd(), &parport}},
        [] { ADD_FAILURE() << "no device call fails here"; }, [&requesters](pid_t tid) { requesters.push_back(tid); });
    port_kernel.send(request(FUSE_OPEN, 1, Bytes(sizeof(fuse_open_in))));
    port_kernel.send(request(FUSE_READ, 2, read_in(1, 0x379, 2)));
    parport_kernel.send(request(FUSE_OPEN, 3, Bytes(sizeof(fuse_open_in))));
    // Returns once every request sent above has been handled, so the replies are there to read
    // without waiting.
    server.drain();

    auto reply = port_kernel.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->as<fuse_open_out>().open_flags, FOPEN_DIRECT_IO);
    reply = port_kernel.reply();
    ASSERT_TRUE(reply);
    // The read at 0x379 of 2 bytes gives 0x79 and 0x7A from the device.
    EXPECT_EQ(reply->body, (Bytes{0x79, 0x7A}));
    reply = parport_kernel.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->as<fuse_open_out>().open_flags, FOPEN_DIRECT_IO | FOPEN_NONSEEKABLE);
    EXPECT_EQ(port.calls, (std::vector<std::string>{"open 1 by 4242", "read 1 at 889 size 2"}));
    // Handles are numbered per connection: the second device's first open also gets handle 1.
    EXPECT_EQ(parport.calls, (std::vector<std::string>{"open 1 by 4242"}));
    // Three requests, the read included, each report their requester.
    EXPECT_EQ(requesters.size(), 3U);
    EXPECT_EQ(server.failure(), nullptr);
}

TEST(FuseServer, ADeviceCallThatThrowsEndsTheServiceAndIsKept)
{
    RecordingDevice device;
    device.fail_release = true;
    const KernelEnd kernel;
    bool failed = false;
    portsim::FuseServer server(
        {{kernel.handler_fd(), &device}}, [&failed] { failed = true; }, [](pid_t) {});
    kernel.send(request(FUSE_RELEASE, 1, handle_in(1)));
    kernel.send(request(FUSE_OPEN, 2, Bytes(sizeof(fuse_open_in))));
    server.drain();

    // The throw runs the failure callback, the exception is kept for failure(), and the release
    // gets no reply.
    EXPECT_TRUE(failed);
    ASSERT_NE(server.failure(), nullptr);
    EXPECT_THROW(std::rethrow_exception(server.failure()), std::runtime_error);
    EXPECT_FALSE(kernel.reply());
    // The OPEN sent after the failing release is not handled either.
    EXPECT_TRUE(device.calls.empty());
}

TEST(FuseServer, LessThanAHeaderEndsThatConnectionAlone)
{
    RecordingDevice port;
    RecordingDevice parport;
    const KernelEnd port_kernel;
    const KernelEnd parport_kernel;
    portsim::FuseServer server(
        {{port_kernel.handler_fd(), &port}, {parport_kernel.handler_fd(), &parport}},
        [] { ADD_FAILURE() << "no device call fails here"; }, [](pid_t) {});
    // An 8-byte message is shorter than a header: it ends the port's connection, so the OPEN sent
    // after it is never answered.
    port_kernel.send(Bytes(8));
    port_kernel.send(request(FUSE_OPEN, 1, Bytes(sizeof(fuse_open_in))));
    parport_kernel.send(request(FUSE_OPEN, 2, Bytes(sizeof(fuse_open_in))));
    server.drain();

    EXPECT_FALSE(port_kernel.reply());
    EXPECT_TRUE(port.calls.empty());
    // The other connection is still served.
    const auto reply = parport_kernel.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.unique, 2U);
    EXPECT_EQ(parport.calls, (std::vector<std::string>{"open 1 by 4242"}));
}

}  // namespace
