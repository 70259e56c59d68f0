// The walls around the traced program. What portsim does not answer itself must meet a kernel
// that says no: the program runs in a user namespace of its own, where the kernel refuses raw
// port access (ioperm, iopl, /dev/port, /dev/mem) even to root, and whose ids are never real
// root's; in a mount namespace whose /dev holds no device that reaches hardware; in PID and IPC
// namespaces of its own, where no process outside can be named. A seccomp filter refuses what
// would take the program out of portsim's sight.
#pragma once

#include <sys/types.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace portsim {

// One step of the set-up in the forked child, as reported when it fails.
struct SandboxFailure {
    const char* step = nullptr;  // the call, e.g. "unshare(CLONE_NEWUSER|CLONE_NEWNS)"
    int error = 0;
    const char* path = nullptr;  // what it was called on, if anything
};

// Decided in portsim before the fork, so that the child only carries it out, without allocating.
class Sandbox {
public:
    static constexpr std::size_t max_devices = 2;
    // The FUSE connections of the modelled device files, in the order of their names; -1 for none.
    using DeviceConnections = std::array<int, max_devices>;

    // `writable`: directories that a program with root's file access may still write.
    // `devices`: names in /dev for the modelled device files, each a FUSE file system (at most max_devices).
    // `port_listing`: the kernel's list of parallel ports that the program sees under
    // /proc/sys/dev/parport, by path below it and text; a path ending in '/' is a directory.
    using PortListing = std::vector<std::pair<std::string, std::string>>;
    Sandbox(const std::vector<std::string>& writable, const std::vector<std::string>& devices,
            PortListing port_listing);

    // In the forked set-up child, one step at a time; each returns a failure with step == nullptr on success.
    static SandboxFailure enter_namespaces();
    // The device files are mounted; their connections are for portsim to serve. Where FUSE is
    // not to be had, `devices_missing` says why, and the walls stand without them. Run by root,
    // the child leaves real root behind here, for the id that root is mapped to.
    SandboxFailure build_walls(DeviceConnections& connections, SandboxFailure& devices_missing) const;
    // In the program's first process, inside the new PID namespace: its own /proc, and the
    // working directory that portsim had, seen through the walls' mounts.
    SandboxFailure enter_walls() const;
    static SandboxFailure install_filter();

    // In portsim, once the child has entered its namespaces: its uid and gid maps.
    void write_id_maps(pid_t child) const;

    // Run by root, the program's ids inside are root's, outside nobody's.
    static constexpr unsigned nobody = 65534;

    // Why the kernel would not make the walls, and how to let it, for a failed step; empty if unknown.
    static std::string explain(const SandboxFailure& failure);

private:
    // With root's file access the program could replace what the kernel runs as root
    // (modprobe, a core dump helper): then the file systems it sees are read-only.
    bool root_;
    std::vector<std::string> writable_;
    // Files in sysfs whose reads and writes reach a device's registers: PCI BARs, configuration
    // space, ROMs, the legacy I/O and memory of PCI buses.
    std::vector<std::string> register_files_;
    std::vector<std::string> device_paths_;
    std::string working_directory_;
    PortListing port_listing_;
    // What our kernel has in /proc/sys/dev, kept beside the port listing.
    std::vector<std::string> kernel_dev_entries_;

    SandboxFailure show_port_listing() const;
};

}  // namespace portsim
