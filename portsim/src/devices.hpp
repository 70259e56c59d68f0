// The kernel's port devices, modelled on the same register block as the port instructions:
// /dev/port, one byte per file offset, the offset being the port; and /dev/parport0, the
// ppdev driver's device, through which a program claims the port and reaches its registers by
// ioctl.
#pragma once

#include <linux/parport.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device_file.hpp"
#include "portsim/event.hpp"

namespace portsim {

// The register model as the device files reach it: each access is bounded, counted and logged
// as an instruction's is. The port bus provides it (port_bus.hpp).
class DeviceBus {
public:
    virtual ~DeviceBus() = default;
    // None when a script has just ended (the caller has been sent SIGINT) or the access limit is
    // reached (the run ends): the call is then interrupted.
    virtual std::optional<std::uint8_t> read(std::uint16_t port, Route route, pid_t tid) = 0;
    virtual bool write(std::uint16_t port, std::uint8_t value, Route route) = 0;
    virtual void note(const DeviceEvent& event) = 0;
    // The accesses and notes that follow are of this task's making (the server's thread names the
    // task of each request; a claim granted later is its waiter's).
    virtual void act_for(pid_t tid) = 0;
};

// The kernel's list of its parallel ports, /proc/sys/dev/parport, as it reads with the parport,
// parport_pc and ppdev drivers loaded and the modelled port as their only one: each file's path
// below the list, and its text; a path ending in '/' is a directory.
std::vector<std::pair<std::string, std::string>> parport_listing(std::uint16_t base);

// The port's claim where runs share a state file, as programs on one kernel share the port: locks
// on bytes past the file's latches, which every run naming the file sees and which go with the
// run that held them. Byte 2 is held by the run whose program has the port; byte 3 is marked
// by each run with a claim waiting for it. Without a state file every claim is the run's own.
class SharedClaim {
public:
    explicit SharedClaim(const std::optional<std::filesystem::path>& state_file);
    ~SharedClaim();
    SharedClaim(const SharedClaim&) = delete;
    SharedClaim& operator=(const SharedClaim&) = delete;

    bool take();  // true once this run holds the port
    void give_back();
    void want(bool waiting);
    bool others_want() const;
    bool others_hold() const;

private:
    int held_ = -1;     // the description that holds byte 2
    int wanting_ = -1;  // the one that marks byte 3
    bool marked_ = false;
    std::string path_;
};

class DevPortFile : public DeviceFile {
public:
    // `refusal`: the errno for every open, 0 to grant them.
    DevPortFile(DeviceBus& bus, int refusal) : bus_(bus), refusal_(refusal) {}

    // One byte a port: the file spans the port space.
    static constexpr std::uint64_t port_space = 0x10000;

    bool seekable() const override { return true; }
    std::uint64_t size() const override { return port_space; }
    int open(std::uint64_t handle, pid_t tid) override;
    int read(std::uint64_t handle, std::uint64_t offset, std::span<std::uint8_t> into, pid_t tid) override;
    int write(std::uint64_t handle, std::uint64_t offset, std::span<const std::uint8_t> from, pid_t tid) override;
    void ioctl(std::uint64_t handle, unsigned request, std::span<const std::uint8_t> in, std::size_t out_size,
               pid_t tid, const Completion& done) override;
    void interrupt(std::uint64_t) override {}
    void release(std::uint64_t handle) override;

private:
    DeviceBus& bus_;
    int refusal_;
};

class ParportDevice : public DeviceFile {
public:
    // `base`: the address of the port's data register; `state_file`: where runs share the port.
    ParportDevice(DeviceBus& bus, int refusal, std::uint16_t base,
                  const std::optional<std::filesystem::path>& state_file)
        : bus_(bus), refusal_(refusal), base_(base), shared_(state_file)
    {
    }

    bool seekable() const override { return false; }
    int open(std::uint64_t handle, pid_t tid) override;
    int read(std::uint64_t handle, std::uint64_t offset, std::span<std::uint8_t> into, pid_t tid) override;
    int write(std::uint64_t handle, std::uint64_t offset, std::span<const std::uint8_t> from, pid_t tid) override;
    void ioctl(std::uint64_t handle, unsigned request, std::span<const std::uint8_t> in, std::size_t out_size,
               pid_t tid, const Completion& done) override;
    void interrupt(std::uint64_t request) override;
    void release(std::uint64_t handle) override;
    bool waits_outside() const override { return !owner_ && !waiting_.empty(); }
    void retry() override { grant_next(); }

    // The transfer modes that the modelled port offers (PPGETMODES), as the kernel's parport_pc
    // driver finds them on QEMU's port when it is loaded before anything else touches the port,
    // as at boot.
    static constexpr unsigned modes = PARPORT_MODE_PCSPP | PARPORT_MODE_TRISTATE | PARPORT_MODE_SAFEININT;
    // The phases of the IEEE 1284 state machine that a mode starts in: forward idle, or reverse
    // idle for the nibble and byte modes.
    static constexpr int forward_idle = 1;
    static constexpr int reverse_idle = 5;
    // How long a claim holds the port before a PPYIELD hands it to a waiting claim: the kernel's
    // default time slice.
    static constexpr std::chrono::milliseconds timeslice{200};

private:
    // One open file of the device: a pardevice of its own once it first claims the port.
    struct OpenFile {
        bool registered = false;
        bool exclusive = false;
        bool claimed = false;
        int mode = IEEE1284_MODE_COMPAT;
        int phase = forward_idle;
        int flags = 0;
        // The control register as this open file left it at its last release. The driver's
        // first state for a device is nINIT high, nSELECTIN low, and, since ppdev takes the
        // port's interrupts and the port has one, the interrupt enabled.
        std::uint8_t saved_control = 0x1C;
    };
    // A PPCLAIM, or a PPYIELD that has handed the port on and waits for it back.
    struct Waiter {
        std::uint64_t handle;
        unsigned request;
        Completion done;
    };
    // An ioctl that waits behind a waiting claim for the driver's lock.
    struct HeldUp {
        std::uint64_t handle;
        unsigned request;
        std::vector<std::uint8_t> in;
        std::size_t out_size;
        pid_t tid;
        Completion done;
    };

    // Each returns 0 or a negative errno; `out` holds what the ioctl hands back.
    bool registration_refused(std::uint64_t handle, const OpenFile& file) const;
    bool take_shared();
    bool claim(std::uint64_t handle, OpenFile& file);
    int claim_and_enable_interrupt(std::uint64_t handle, OpenFile& file);
    std::uint16_t port(std::uint16_t offset) const { return static_cast<std::uint16_t>(base_ + offset); }
    void release_port(OpenFile& file);
    void grant_next();
    void run_held_up();
    int registers(unsigned request, OpenFile& file, std::span<const std::uint8_t> in, std::uint32_t& out, pid_t tid);
    int wait_peripheral(std::uint8_t mask, std::uint8_t result, pid_t tid);
    int terminate(const OpenFile& file, pid_t tid);
    int negotiate(OpenFile& file, int mode, pid_t tid);
    bool write_control(std::uint8_t value);
    bool frob_control(std::uint8_t mask, std::uint8_t value);

    DeviceBus& bus_;
    int refusal_;
    std::uint16_t base_;
    std::map<std::uint64_t, OpenFile> files_;
    std::optional<std::uint64_t> owner_;
    std::chrono::steady_clock::time_point claimed_at_;
    SharedClaim shared_;
    // This run has the port among the runs that share it.
    bool holds_shared_ = false;
    // Set when this run has yielded the port to another: it lets that one take it first.
    bool yielded_to_others_ = false;
    std::deque<Waiter> waiting_;
    // ppdev takes one lock for each ioctl of any open file, and a claim that waits for the port
    // holds it while it waits: every other ioctl waits behind it, in order, uninterruptibly.
    std::deque<HeldUp> held_up_;
    bool running_held_up_ = false;
    // The driver's copy of the control register, which PPRCONTROL reports and every write
    // starts from.
    std::uint8_t control_ = 0x0C;
    int port_mode_ = IEEE1284_MODE_COMPAT;
};

}  // namespace portsim
