// mmap(2) of the modelled device files: the kernel's /dev/port and /dev/parport0 have no mmap,
// while the FUSE files that stand in for them would map, privately, and read the model behind
// the program's back. The call is answered at its stop, as the kernel's device answers it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "registers.hpp"

namespace portsim {

// A mapping of a file as the program asks for it.
struct MappingRequest {
    std::uint64_t address;
    std::uint64_t length;
    int protection;
    int flags;
    std::uint64_t offset;
    int access;  // the open file's O_ACCMODE
};

// The errno with which the kernel refuses a mapping of a file without an mmap of its own: the
// checks of the arguments and of the file's access that every mapping meets first, then ENODEV.
int device_mapping_refusal(const MappingRequest& request);

class DeviceMappings {
public:
    // The device files `names` in the /dev of the program started as `pid`, before it has run a
    // system call. Each is the only file of its FUSE mount, so the mount's device number names it,
    // in any mount namespace the program may make later.
    DeviceMappings(pid_t pid, const std::vector<std::string>& names);

    // At an mmap stop: the errno to answer with when the file is one of the device files.
    std::optional<int> refusal(pid_t tid, const Registers& registers) const;

private:
    std::vector<dev_t> file_systems_;
};

}  // namespace portsim
