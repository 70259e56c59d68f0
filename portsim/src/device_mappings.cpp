#include "device_mappings.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "system_call_error.hpp"

namespace portsim {

namespace {

constexpr std::uint64_t page_size = 4096;  // x86-64's, in whose units the kernel checks a mapping

// The device number of the file system that holds the file, read without a request to that file
// system: with no attributes asked for, FUSE answers from the mount alone, whoever asks.
std::optional<dev_t> file_system_of(const std::string& path)
{
    struct statx attributes {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC, 0, &attributes) != 0)
        return std::nullopt;
    return makedev(attributes.stx_dev_major, attributes.stx_dev_minor);
}

// The open file's flags, as /proc/TID/fdinfo/FD has them (octal); none once the descriptor is gone.
std::optional<int> open_flags(pid_t tid, int fd)
{
    std::ifstream info("/proc/" + std::to_string(tid) + "/fdinfo/" + std::to_string(fd));
    for (std::string line; std::getline(info, line);)
        if (line.starts_with("flags:"))
            return static_cast<int>(std::stoul(line.substr(6), nullptr, 8));
    return std::nullopt;
}

}  // namespace

int device_mapping_refusal(const MappingRequest& request)
{
    // In the kernel's order: the offset, the length and the address, the kind of mapping, then
    // what the open file permits.
    if (request.offset % page_size != 0 || request.length == 0 || (request.flags & MAP_HUGETLB) != 0)
        return EINVAL;
    if (request.length > ~std::uint64_t{0} - page_size + 1)
        return ENOMEM;
    if ((request.flags & (MAP_FIXED | MAP_FIXED_NOREPLACE)) != 0 && request.address % page_size != 0)
        return EINVAL;
    const int type = request.flags & MAP_TYPE;
    if (type != MAP_SHARED && type != MAP_SHARED_VALIDATE && type != MAP_PRIVATE)
        return EINVAL;
    const bool readable = request.access == O_RDONLY || request.access == O_RDWR;
    const bool writable = request.access == O_WRONLY || request.access == O_RDWR;
    if (type != MAP_PRIVATE && (request.protection & PROT_WRITE) != 0 && !writable)
        return EACCES;
    if (!readable)
        return EACCES;
    return ENODEV;
}

DeviceMappings::DeviceMappings(pid_t pid, const std::vector<std::string>& names)
{
    for (const auto& name : names) {
        const std::string path = "/proc/" + std::to_string(pid) + "/root/dev/" + name;
        const auto file_system = file_system_of(path);
        if (!file_system)
            throw_errno("statx(\"" + path + "\", AT_STATX_DONT_SYNC)");
        file_systems_.push_back(*file_system);
    }
}

std::optional<int> DeviceMappings::refusal(pid_t tid, const Registers& registers) const
{
    const auto flags = static_cast<int>(registers.argument(3));
    if (file_systems_.empty() || (flags & MAP_ANONYMOUS) != 0)
        return std::nullopt;
    const auto fd = static_cast<int>(registers.argument(4));
    const auto file_system = file_system_of("/proc/" + std::to_string(tid) + "/fd/" + std::to_string(fd));
    if (!file_system || std::ranges::find(file_systems_, *file_system) == file_systems_.end())
        return std::nullopt;
    // An O_PATH descriptor maps nothing: the kernel's EBADF comes before any of this.
    const auto open = open_flags(tid, fd);
    if (!open || (*open & O_PATH) != 0)
        return std::nullopt;
    return device_mapping_refusal({.address = registers.argument(0),
                                   .length = registers.argument(1),
                                   .protection = static_cast<int>(registers.argument(2)),
                                   .flags = flags,
                                   .offset = registers.argument(5),
                                   .access = *open & O_ACCMODE});
}

}  // namespace portsim
