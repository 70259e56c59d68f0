#include "device_files_route.hpp"

#include <csignal>

namespace portsim {

std::optional<std::uint8_t> DeviceFilesRoute::read(std::uint16_t port, Route route, pid_t tid)
{
    const auto read = bus_.read(port, 1, route, tid);
    // The caller is interrupted as a user would, its call not completed.
    if (read.script_ended && tid > 0)
        ::kill(tid, SIGINT);
    if (!read.value)
        return std::nullopt;
    return static_cast<std::uint8_t>(*read.value);
}

bool DeviceFilesRoute::write(std::uint16_t port, std::uint8_t value, Route route)
{
    return bus_.write(port, value, 1, route, requester_);
}

}  // namespace portsim
