// The device files that portsim models in the program's /dev.
#pragma once

#include <string>
#include <vector>

namespace portsim {

enum class ModelledDevice { port, parport };

// Its name in /dev.
constexpr const char* dev_name(ModelledDevice device) { return device == ModelledDevice::port ? "port" : "parport0"; }

inline std::vector<std::string> dev_names(const std::vector<ModelledDevice>& devices)
{
    std::vector<std::string> names;
    names.reserve(devices.size());
    for (const ModelledDevice device : devices)
        names.emplace_back(dev_name(device));
    return names;
}

}  // namespace portsim
