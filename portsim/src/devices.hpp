// The kernel's port devices, modelled on the same register block as the port instructions:
// /dev/port, one byte per file offset, the offset being the port; and /dev/parport0, the
// ppdev driver's device, through which a program claims the port and reaches its registers by
// ioctl.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>

#include "device_server.hpp"
#include "portsim/event.hpp"

namespace portsim {

// The register model as the device files reach it: each access is bounded, counted and logged
// as an instruction's is. The session provides it, under its lock.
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

class PortDevice : public DeviceFile {
public:
    // `refusal`: the errno for every open, 0 to grant them.
    PortDevice(DeviceBus& bus, int refusal) : bus_(bus), refusal_(refusal) {}

    bool seekable() const override { return true; }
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
    ParportDevice(DeviceBus& bus, int refusal) : bus_(bus), refusal_(refusal) {}

    bool seekable() const override { return false; }
    int open(std::uint64_t handle, pid_t tid) override;
    int read(std::uint64_t handle, std::uint64_t offset, std::span<std::uint8_t> into, pid_t tid) override;
    int write(std::uint64_t handle, std::uint64_t offset, std::span<const std::uint8_t> from, pid_t tid) override;
    void ioctl(std::uint64_t handle, unsigned request, std::span<const std::uint8_t> in, std::size_t out_size,
               pid_t tid, const Completion& done) override;
    void interrupt(std::uint64_t request) override;
    void release(std::uint64_t handle) override;

    // The transfer modes that the modelled port offers (PPGETMODES), as the kernel's parport_pc
    // driver finds them on QEMU's port: PCSPP, TRISTATE, EPP, SAFEININT.
    static constexpr unsigned modes = 0x01 | 0x02 | 0x04 | 0x40;
    // The phases of the IEEE 1284 state machine that a mode starts in: forward idle, or reverse
    // idle for the nibble and byte modes.
    static constexpr int forward_idle = 1;
    static constexpr int reverse_idle = 5;

private:
    // One open file of the device: a pardevice of its own once it first claims the port.
    struct OpenFile {
        bool registered = false;
        bool exclusive = false;
        bool claimed = false;
        int mode = 0x100;  // IEEE1284_MODE_COMPAT
        int phase = forward_idle;
        int flags = 0;
        // The control register as this open file left it at its last release; the driver's
        // first state for a device is 0x0C: nINIT high, nSELECTIN low.
        std::uint8_t saved_control = 0x0C;
    };
    struct Waiter {
        std::uint64_t handle;
        Completion done;
    };

    // Each returns 0 or a negative errno; `out` holds what the ioctl hands back.
    bool registration_refused(std::uint64_t handle, const OpenFile& file) const;
    int claim(std::uint64_t handle, OpenFile& file);
    void release_port(OpenFile& file);
    void grant_next();
    int registers(unsigned request, OpenFile& file, std::span<const std::uint8_t> in, std::uint32_t& out, pid_t tid);
    bool write_control(std::uint8_t value);
    bool frob_control(std::uint8_t mask, std::uint8_t value);

    DeviceBus& bus_;
    int refusal_;
    std::map<std::uint64_t, OpenFile> files_;
    std::optional<std::uint64_t> owner_;
    std::deque<Waiter> waiting_;
    // The driver's copy of the control register, which PPRCONTROL reports and every write
    // starts from.
    std::uint8_t control_ = 0x0C;
    int port_mode_ = 0x100;
};

}  // namespace portsim
