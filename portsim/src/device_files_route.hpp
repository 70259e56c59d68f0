// The device files' models reach the port bus through this route.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "devices.hpp"
#include "port_bus.hpp"

namespace portsim {

// The device files' way to the bus: a device model's accesses and notes are of the task whose
// request the server's thread is serving.
class DeviceFilesRoute : public DeviceBus {
public:
    explicit DeviceFilesRoute(PortBus& bus) : bus_(bus) {}

    std::optional<std::uint8_t> read(std::uint16_t port, Route route, pid_t tid) override;
    bool write(std::uint16_t port, std::uint8_t value, Route route) override;
    void note(const DeviceEvent& event) override { bus_.record(event, requester_); }
    void act_for(pid_t tid) override { requester_ = tid; }

private:
    PortBus& bus_;
    // On the server's thread only.
    pid_t requester_ = 0;
};

}  // namespace portsim
