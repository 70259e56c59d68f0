#include "devices.hpp"

#include <fcntl.h>
#include <linux/ioctl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "portsim/port_block.hpp"
#include "system_call_error.hpp"

namespace portsim {

namespace {

constexpr std::uint8_t interrupt_enable = 0x10;
// The kernel's wait for a peripheral's answer gives up after 35 ms; on QEMU's port, with nothing
// attached, that is this many status reads, counted here so that runs repeat.
constexpr int peripheral_wait_reads = 105;

std::string ppdev_request_name(unsigned request)
{
    switch (request) {
    case PPSETMODE: return "PPSETMODE";
    case PPRSTATUS: return "PPRSTATUS";
    case PPRCONTROL: return "PPRCONTROL";
    case PPWCONTROL: return "PPWCONTROL";
    case PPFCONTROL: return "PPFCONTROL";
    case PPRDATA: return "PPRDATA";
    case PPWDATA: return "PPWDATA";
    case PPCLAIM: return "PPCLAIM";
    case PPRELEASE: return "PPRELEASE";
    case PPYIELD: return "PPYIELD";
    case PPEXCL: return "PPEXCL";
    case PPDATADIR: return "PPDATADIR";
    case PPNEGOT: return "PPNEGOT";
    case PPGETMODES: return "PPGETMODES";
    case PPGETMODE: return "PPGETMODE";
    case PPSETPHASE: return "PPSETPHASE";
    case PPGETPHASE: return "PPGETPHASE";
    case PPSETFLAGS: return "PPSETFLAGS";
    case PPGETFLAGS: return "PPGETFLAGS";
    default: {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", request);
        return hex;
    }
    }
}

int integer_argument(std::span<const std::uint8_t> in)
{
    int value = 0;
    std::memcpy(&value, in.data(), std::min(in.size(), sizeof value));
    return value;
}

// An open file description lock on one byte of the state file, taken or let go; false when another
// description holds one in the way.
bool lock_byte(int fd, short type, off_t byte, const std::string& path)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0)
        return true;
    if (errno == EAGAIN || errno == EACCES)
        return false;
    throw_errno("fcntl(\"" + path + "\", F_OFD_SETLK, byte " + std::to_string(byte) + ")");
}

// Whether another description than `fd` holds a lock on the byte.
bool locked_elsewhere(int fd, off_t byte, const std::string& path)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &lock) != 0)
        throw_errno("fcntl(\"" + path + "\", F_OFD_GETLK, byte " + std::to_string(byte) + ")");
    return lock.l_type != F_UNLCK;
}

constexpr off_t held_byte = 2;
constexpr off_t wanted_byte = 3;

std::span<const std::uint8_t> ioctl_out_bytes(const std::uint32_t& value, std::size_t size)
{
    return {reinterpret_cast<const std::uint8_t*>(&value), std::min(size, sizeof value)};
}

}  // namespace

SharedClaim::SharedClaim(const std::optional<std::filesystem::path>& state_file)
{
    if (!state_file)
        return;
    path_ = state_file->string();
    held_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    wanting_ = held_ < 0 ? -1 : ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (wanting_ < 0) {
        const int error = errno;
        if (held_ >= 0)
            ::close(held_);
        throw_errno("open(\"" + path_ + "\", O_RDWR)", error);
    }
}

SharedClaim::~SharedClaim()
{
    if (held_ >= 0) {
        ::close(held_);
        ::close(wanting_);
    }
}

bool SharedClaim::take() { return held_ < 0 || lock_byte(held_, F_WRLCK, held_byte, path_); }

void SharedClaim::give_back()
{
    if (held_ >= 0)
        lock_byte(held_, F_UNLCK, held_byte, path_);
}

// Any number of runs mark the byte at once: a shared lock each.
void SharedClaim::want(bool waiting)
{
    if (wanting_ < 0 || waiting == marked_)
        return;
    lock_byte(wanting_, waiting ? F_RDLCK : F_UNLCK, wanted_byte, path_);
    marked_ = waiting;
}

// Called with this run's own mark off, which would count too.
bool SharedClaim::others_want() const { return held_ >= 0 && locked_elsewhere(held_, wanted_byte, path_); }

// Called while this run does not hold the port.
bool SharedClaim::others_hold() const { return wanting_ >= 0 && locked_elsewhere(wanting_, held_byte, path_); }

std::vector<std::pair<std::string, std::string>> parport_listing(std::uint16_t base)
{
    // As the kernel shows QEMU's port: IRQ 7, no DMA, no ECP registers (their base reads 0), no
    // IEEE 1284 device identified, no device holding the port.
    return {{"parport/", ""},
            {"parport/default/", ""},
            {"parport/default/spintime", "500\n"},
            {"parport/default/timeslice", "200\n"},
            {"parport/parport0/", ""},
            {"parport/parport0/autoprobe", ""},
            {"parport/parport0/autoprobe0", ""},
            {"parport/parport0/autoprobe1", ""},
            {"parport/parport0/autoprobe2", ""},
            {"parport/parport0/autoprobe3", ""},
            {"parport/parport0/base-addr", std::to_string(base) + "\t0\n"},
            {"parport/parport0/devices/", ""},
            {"parport/parport0/devices/active", "none\n"},
            {"parport/parport0/dma", "-1\n"},
            {"parport/parport0/irq", "7\n"},
            {"parport/parport0/modes", "PCSPP,TRISTATE\n"},
            {"parport/parport0/spintime", "500\n"}};
}

// /dev/port: a read or write moves one byte per port from the file offset on, and stops at the
// end of the port space; the kernel asks the same privilege of its open as of ioperm.

int DevPortFile::open(std::uint64_t, pid_t)
{
    bus_.note({Route::dev_port, "open", "", refusal_});
    return -refusal_;
}

int DevPortFile::read(std::uint64_t, std::uint64_t offset, std::span<std::uint8_t> into, pid_t tid)
{
    std::size_t done = 0;
    for (; done < into.size() && offset + done < port_space; ++done) {
        const auto value = bus_.read(static_cast<std::uint16_t>(offset + done), Route::dev_port, tid);
        if (!value)
            return done > 0 ? static_cast<int>(done) : -EINTR;
        into[done] = *value;
    }
    return static_cast<int>(done);
}

int DevPortFile::write(std::uint64_t, std::uint64_t offset, std::span<const std::uint8_t> from, pid_t)
{
    std::size_t done = 0;
    for (; done < from.size() && offset + done < port_space; ++done)
        if (!bus_.write(static_cast<std::uint16_t>(offset + done), from[done], Route::dev_port))
            return -EINTR;
    return static_cast<int>(done);
}

void DevPortFile::ioctl(std::uint64_t, unsigned request, std::span<const std::uint8_t>, std::size_t, pid_t,
                        const Completion& done)
{
    bus_.note({Route::dev_port, "ioctl", ppdev_request_name(request), ENOTTY});
    done(-ENOTTY);
}

void DevPortFile::release(std::uint64_t) { bus_.note({Route::dev_port, "close", "", 0}); }

// /dev/parport0: as the kernel's ppdev driver over its parport_pc driver. An open file claims
// the port before it may touch a register; one claim waits while another open file holds it.

int ParportDevice::open(std::uint64_t handle, pid_t)
{
    bus_.note({Route::parport, "open", "", refusal_});
    if (refusal_)
        return -refusal_;
    files_.emplace(handle, OpenFile{});
    return 0;
}

// Neither transfer mode of read and write is modelled.
int ParportDevice::read(std::uint64_t handle, std::uint64_t, std::span<std::uint8_t>, pid_t)
{
    return files_[handle].claimed ? -EIO : -EINVAL;
}

int ParportDevice::write(std::uint64_t handle, std::uint64_t, std::span<const std::uint8_t>, pid_t)
{
    return files_[handle].claimed ? -EIO : -EINVAL;
}

bool ParportDevice::write_control(std::uint8_t value)
{
    control_ = value;
    return bus_.write(port(PortBlock::control_offset), value, Route::parport);
}

// The driver changes the control lines only through its copy, and bit 5, the direction, by itself.
bool ParportDevice::frob_control(std::uint8_t mask, std::uint8_t value)
{
    return write_control(static_cast<std::uint8_t>((control_ & ~mask) ^ value));
}

// A device that asks for the port alone (PPEXCL) registers only where none is, and none
// registers beside it.
bool ParportDevice::registration_refused(std::uint64_t handle, const OpenFile& file) const
{
    for (const auto& [other, state] : files_)
        if (other != handle && state.registered && (file.exclusive || state.exclusive))
            return true;
    return false;
}

// The port takes this open file's control state, as the driver restores it at every claim, and its
// time slice starts.
bool ParportDevice::claim(std::uint64_t handle, OpenFile& file)
{
    owner_ = handle;
    claimed_at_ = std::chrono::steady_clock::now();
    file.claimed = true;
    port_mode_ = file.mode;
    return write_control(file.saved_control);
}

// PPCLAIM, unlike the claim of a PPYIELD, then enables the port's interrupt, which ppdev reports.
int ParportDevice::claim_and_enable_interrupt(std::uint64_t handle, OpenFile& file)
{
    return claim(handle, file) && frob_control(interrupt_enable, interrupt_enable) ? 0 : -EINTR;
}

// The driver keeps the port's IEEE 1284 mode for the open file at each release.
void ParportDevice::release_port(OpenFile& file)
{
    file.saved_control = control_;
    file.mode = port_mode_;
    file.claimed = false;
    owner_.reset();
}

// The port for this run among those that share it: at once, or false while another holds it, or
// while one waits that this run has just yielded it to.
bool ParportDevice::take_shared()
{
    if (holds_shared_)
        return true;
    if (yielded_to_others_) {
        shared_.want(false);
        const bool theirs = shared_.others_want() && !shared_.others_hold();
        shared_.want(true);
        if (theirs)
            return false;
        yielded_to_others_ = false;
    }
    if (!shared_.take()) {
        shared_.want(true);
        return false;
    }
    holds_shared_ = true;
    shared_.want(false);
    return true;
}

// The port to the first claim waiting in this run, once this run has it; with none waiting, the
// other runs may have it.
void ParportDevice::grant_next()
{
    if (owner_)
        return;
    if (waiting_.empty()) {
        shared_.want(false);
        if (holds_shared_) {
            shared_.give_back();
            holds_shared_ = false;
        }
        return;
    }
    if (!take_shared())
        return;
    const Waiter next = waiting_.front();
    waiting_.pop_front();
    bus_.act_for(next.done.task());
    OpenFile& file = files_[next.handle];
    const int result = next.request == PPCLAIM    ? claim_and_enable_interrupt(next.handle, file)
                       : claim(next.handle, file) ? 0
                                                  : -EINTR;
    bus_.note({Route::parport, "ioctl", ppdev_request_name(next.request), -result});
    next.done(result);
    run_held_up();
}

// Once no claim waits, the ioctls held up behind it go on, in the order they came, until one of them
// waits for the port in its turn.
void ParportDevice::run_held_up()
{
    if (running_held_up_)
        return;
    running_held_up_ = true;
    while (waiting_.empty() && !held_up_.empty()) {
        HeldUp next = std::move(held_up_.front());
        held_up_.pop_front();
        bus_.act_for(next.tid);
        ioctl(next.handle, next.request, next.in, next.out_size, next.tid, next.done);
    }
    running_held_up_ = false;
}

void ParportDevice::interrupt(std::uint64_t request)
{
    for (auto waiter = waiting_.begin(); waiter != waiting_.end(); ++waiter) {
        if (waiter->done.request() == request) {
            const Completion done = waiter->done;
            const unsigned waiting_request = waiter->request;
            waiting_.erase(waiter);
            bus_.note({Route::parport, "ioctl", ppdev_request_name(waiting_request), EINTR});
            done(-EINTR);
            grant_next();
            run_held_up();
            return;
        }
    }
}

void ParportDevice::ioctl(std::uint64_t handle, unsigned request, std::span<const std::uint8_t> in,
                          std::size_t out_size, pid_t tid, const Completion& done)
{
    if (!waiting_.empty()) {
        held_up_.push_back({handle, request, {in.begin(), in.end()}, out_size, tid, done});
        return;
    }
    OpenFile& file = files_[handle];
    std::uint32_t out = 0;
    int result = 0;
    switch (request) {
    case PPCLAIM:
        if (file.claimed) {
            result = -EINVAL;
        } else if (!file.registered && registration_refused(handle, file)) {
            result = -ENXIO;
        } else {
            file.registered = true;
            if (owner_ || !take_shared()) {
                waiting_.push_back({handle, request, done});
                return;
            }
            result = claim_and_enable_interrupt(handle, file);
        }
        break;
    case PPRELEASE:
        if (!file.claimed)
            result = -EINVAL;
        else
            release_port(file);
        break;
    case PPYIELD:
        if (!file.claimed) {
            result = -EINVAL;
        } else if (std::chrono::steady_clock::now() - claimed_at_ >= timeslice &&
                   (!waiting_.empty() || shared_.others_want())) {
            // The port goes to the first open file waiting, here or in another run, and comes back after it.
            release_port(file);
            if (waiting_.empty()) {
                shared_.give_back();
                holds_shared_ = false;
                yielded_to_others_ = true;
            }
            waiting_.push_back({handle, request, done});
            grant_next();
            return;
        }
        break;
    case PPEXCL:
        if (file.registered)
            result = file.exclusive ? 0 : -EINVAL;  // too late once the first claim is made
        else
            file.exclusive = true;
        break;
    case PPSETMODE:
        file.mode = integer_argument(in);
        file.phase = file.mode == IEEE1284_MODE_NIBBLE || file.mode == IEEE1284_MODE_BYTE ? reverse_idle : forward_idle;
        if (file.claimed)
            port_mode_ = file.mode;
        break;
    case PPGETMODE: out = static_cast<std::uint32_t>(file.claimed ? port_mode_ : file.mode); break;
    case PPGETMODES: out = modes; break;
    case PPSETPHASE: file.phase = integer_argument(in); break;
    case PPGETPHASE: out = static_cast<std::uint32_t>(file.phase); break;
    case PPSETFLAGS: file.flags = integer_argument(in) & PP_FLAGMASK; break;
    case PPGETFLAGS: out = static_cast<std::uint32_t>(file.flags); break;
    default:
        // The registers, and anything unknown, are for the open file that has claimed the port.
        result = file.claimed ? registers(request, file, in, out, tid) : -EINVAL;
        break;
    }
    // A register access that was made is in the log as the access itself.
    const bool access = request == PPRSTATUS || request == PPRDATA || request == PPWDATA || request == PPWCONTROL ||
                        request == PPFCONTROL || request == PPDATADIR;
    if (!access || result != 0)
        bus_.note({Route::parport, "ioctl", ppdev_request_name(request), -result});
    done(result, result < 0 ? std::span<const std::uint8_t>{} : ioctl_out_bytes(out, out_size));
    grant_next();
}

// The ioctls that reach the registers; the accesses themselves are the log's record of them.
int ParportDevice::registers(unsigned request, OpenFile& file, std::span<const std::uint8_t> in, std::uint32_t& out,
                             pid_t tid)
{
    const std::uint8_t byte = in.empty() ? 0 : in[0];
    switch (request) {
    case PPRSTATUS:
    case PPRDATA: {
        const auto value = bus_.read(port(request == PPRSTATUS ? PortBlock::status_offset : PortBlock::data_offset),
                                     Route::parport, tid);
        if (!value)
            return -EINTR;
        out = *value;
        return 0;
    }
    case PPWDATA: return bus_.write(port(PortBlock::data_offset), byte, Route::parport) ? 0 : -EINTR;
    case PPRCONTROL: out = control_ & PortBlock::control_pins; return 0;
    case PPWCONTROL: {
        // Bit 5 is the direction, which this call may only set; the lines take bits 0 to 3.
        if ((byte & PortBlock::data_lines_in) && !frob_control(PortBlock::data_lines_in, PortBlock::data_lines_in))
            return -EINTR;
        return frob_control(PortBlock::control_pins, byte & PortBlock::control_pins) ? 0 : -EINTR;
    }
    case PPFCONTROL: {
        if (in.size() < sizeof(ppdev_frob_struct))
            return -EFAULT;
        ppdev_frob_struct frob{};
        std::memcpy(&frob, in.data(), sizeof frob);
        if ((frob.mask & PortBlock::data_lines_in) &&
            !frob_control(PortBlock::data_lines_in, frob.val & PortBlock::data_lines_in))
            return -EINTR;
        const auto mask = static_cast<std::uint8_t>(frob.mask & PortBlock::control_pins);
        return frob_control(mask, static_cast<std::uint8_t>(frob.val & mask)) ? 0 : -EINTR;
    }
    case PPDATADIR:
        return frob_control(PortBlock::data_lines_in, integer_argument(in) ? PortBlock::data_lines_in : 0) ? 0 : -EINTR;
    case PPNEGOT: {
        // Whatever the negotiation gave, ppdev enables the port's interrupt after it.
        const int result = negotiate(file, integer_argument(in), tid);
        if (result == -EINTR || !frob_control(interrupt_enable, interrupt_enable))
            return -EINTR;
        return result;
    }
    default: return -ENOTTY;
    }
}

// The kernel's parport_wait_peripheral: status reads until (status & mask) == result. 0 when it
// came, 1 when the wait gave up, -EINTR when a read did not complete.
int ParportDevice::wait_peripheral(std::uint8_t mask, std::uint8_t result, pid_t tid)
{
    for (int read = 0; read < peripheral_wait_reads; ++read) {
        const auto status = bus_.read(port(PortBlock::status_offset), Route::parport, tid);
        if (!status)
            return -EINTR;
        if ((*status & mask) == result)
            return 0;
    }
    return 1;
}

// Back to compatibility mode, as the kernel's parport_ieee1284_terminate takes the lines there.
int ParportDevice::terminate(const OpenFile& file, pid_t tid)
{
    bool done = true;
    switch (port_mode_) {
    case IEEE1284_MODE_EPP:
    case IEEE1284_MODE_EPPSL:
    case IEEE1284_MODE_EPPSWE:
        // Events 68 and 69: nInit pulsed low, nSelectIn low.
        done = frob_control(PARPORT_CONTROL_INIT, 0) && frob_control(PARPORT_CONTROL_SELECT | PARPORT_CONTROL_INIT,
                                                                     PARPORT_CONTROL_SELECT | PARPORT_CONTROL_INIT);
        break;
    case IEEE1284_MODE_ECP:
    case IEEE1284_MODE_ECPRLE:
    case IEEE1284_MODE_ECPSWE:
        // Events 47 and 49 first where ECP is not in its forward idle phase.
        if (file.phase != forward_idle)
            done = frob_control(PARPORT_CONTROL_INIT | PARPORT_CONTROL_AUTOFD,
                                PARPORT_CONTROL_INIT | PARPORT_CONTROL_AUTOFD) &&
                   wait_peripheral(PARPORT_STATUS_PAPEROUT, PARPORT_STATUS_PAPEROUT, tid) >= 0 &&
                   frob_control(PortBlock::data_lines_in, 0);
        [[fallthrough]];
    default:
        // Events 22 to 29: nAutoFd pulsed low, each edge answered by nAck or given up on.
        done = done && frob_control(PARPORT_CONTROL_SELECT | PARPORT_CONTROL_AUTOFD, PARPORT_CONTROL_SELECT) &&
               wait_peripheral(PARPORT_STATUS_ACK, 0, tid) >= 0 &&
               frob_control(PARPORT_CONTROL_AUTOFD, PARPORT_CONTROL_AUTOFD) &&
               wait_peripheral(PARPORT_STATUS_ACK, PARPORT_STATUS_ACK, tid) >= 0 &&
               frob_control(PARPORT_CONTROL_AUTOFD, 0);
        break;
    }
    port_mode_ = IEEE1284_MODE_COMPAT;
    return done ? 0 : -EINTR;
}

// The kernel's parport_negotiate with nothing IEEE 1284 attached: 0, or -EIO when the request
// goes unanswered, -ENOSYS for bounded ECP, -EINTR when an access did not complete.
int ParportDevice::negotiate(OpenFile& file, int mode, pid_t tid)
{
    if (port_mode_ == mode)
        return 0;
    if ((port_mode_ & ~IEEE1284_ADDR) == (mode & ~IEEE1284_ADDR)) {
        port_mode_ = mode;
        return 0;
    }
    if (port_mode_ != IEEE1284_MODE_COMPAT && terminate(file, tid) != 0)
        return -EINTR;
    file.phase = forward_idle;
    if (mode == IEEE1284_MODE_COMPAT)
        return 0;
    int request = mode & ~IEEE1284_ADDR;
    switch (mode) {
    case IEEE1284_MODE_ECPSWE: request = IEEE1284_MODE_ECP; break;
    case IEEE1284_MODE_EPPSL:
    case IEEE1284_MODE_EPPSWE: request = IEEE1284_MODE_EPP; break;
    case IEEE1284_MODE_BECP: return -ENOSYS;
    default: break;
    }
    if (mode & IEEE1284_EXT_LINK)
        request = 1 << 7;
    // nStrobe and nAutoFd high, nSelectIn low; event 0, the request on the data lines, which keep
    // it; event 1, nSelectIn high and nAutoFd low.
    const bool asked = frob_control(PARPORT_CONTROL_STROBE | PARPORT_CONTROL_AUTOFD | PARPORT_CONTROL_SELECT,
                                    PARPORT_CONTROL_SELECT) &&
                       frob_control(PortBlock::data_lines_in, 0) &&
                       bus_.write(port(PortBlock::data_offset), static_cast<std::uint8_t>(request), Route::parport) &&
                       frob_control(PARPORT_CONTROL_SELECT | PARPORT_CONTROL_AUTOFD, PARPORT_CONTROL_AUTOFD);
    if (!asked)
        return -EINTR;
    // Event 2 would be the peripheral's answer. An answer that comes is not modelled: nothing
    // IEEE 1284 is attached, and the lines go back as after a timeout.
    if (wait_peripheral(PARPORT_STATUS_ERROR | PARPORT_STATUS_SELECT | PARPORT_STATUS_PAPEROUT | PARPORT_STATUS_ACK,
                        PARPORT_STATUS_ERROR | PARPORT_STATUS_SELECT | PARPORT_STATUS_PAPEROUT, tid) < 0 ||
        !frob_control(PARPORT_CONTROL_SELECT | PARPORT_CONTROL_AUTOFD, PARPORT_CONTROL_SELECT))
        return -EINTR;
    return -EIO;
}

void ParportDevice::release(std::uint64_t handle)
{
    const auto found = files_.find(handle);
    if (found == files_.end())
        return;
    OpenFile& file = found->second;
    // A file closed in another mode than compatibility is taken back there first, claimed for
    // that if it must be and can be at once; a close that would wait for the port does not.
    const bool other_mode = (file.claimed ? port_mode_ : file.mode) != IEEE1284_MODE_COMPAT;
    if (file.registered && other_mode && (file.claimed || !owner_)) {
        if (file.claimed || claim(handle, file))
            negotiate(file, IEEE1284_MODE_COMPAT, 0);
    }
    if (file.claimed)
        release_port(file);
    std::erase_if(waiting_, [handle](const Waiter& waiter) { return waiter.handle == handle; });
    files_.erase(found);
    bus_.note({Route::parport, "close", "", 0});
    grant_next();
    run_held_up();
}

}  // namespace portsim
