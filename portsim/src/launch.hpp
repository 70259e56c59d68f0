// Starting the program inside portsim's walls, traced. A set-up child builds the walls and starts
// the program's first process, as pid 2 of a PID namespace whose init is portsim's own code; that
// process is portsim's child all the same, so that portsim traces it and hears of its end, but it
// cannot name portsim or anything else outside. The children tell portsim of each step on a
// channel between them; neither allocates nor formats, since they are forked from a threaded process.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "modelled_device.hpp"
#include "owned_fd.hpp"

namespace portsim {

struct Launch {
    std::vector<std::string> command;                     // program, then its arguments; PATH is searched
    std::optional<std::vector<std::string>> environment;  // none: ours
    int stdin_fd = -1;                                    // -1: ours
    int stdout_fd = -1;
    int stderr_fd = -1;
    // Directories that a program with root's file access may still write.
    std::vector<std::string> writable;
    // The modelled device files in the program's /dev, served through FUSE.
    std::vector<ModelledDevice> devices;
    // The kernel's list of parallel ports in the program's /proc/sys/dev/parport: each file's
    // path below it and its text; a path ending in '/' is a directory.
    std::vector<std::pair<std::string, std::string>> port_listing;
    // The CPU that the program and all that it starts run on; -1: the caller's placement.
    int cpu = -1;
};

// The program's first process, traced with portsim's options and set going just past its exec,
// and what the launch leaves portsim holding for it.
struct LaunchedProgram {
    pid_t pid = -1;
    OwnedFd pidfd;
    // The namespace's init (a pidfd), and the pipe whose end, when we close it or die, ends that init.
    OwnedFd init;
    OwnedFd lifeline;
    // Held until the end: otherwise the program's exit would take down its mounts before the
    // device files' last releases reach us.
    OwnedFd mount_namespace;
    // The FUSE connection of each device file that could be made.
    struct DeviceConnection {
        ModelledDevice device;
        OwnedFd fd;
    };
    std::vector<DeviceConnection> device_connections;
    // Why the device files could not be made, where they could not: the call that failed.
    std::optional<std::string> devices_missing;
};

// Throws LaunchError naming the call that failed, execvpe included; nothing of the program is
// left then.
LaunchedProgram launch_program(const Launch& launch);

// Sends SIGKILL to the namespace's init, through its pidfd: the kernel then kills every process there.
void end_namespace(const OwnedFd& init);

}  // namespace portsim
