// One entry of the run's event log: what the program asked of the kernel and the port.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <variant>

namespace portsim {

enum class Direction { in, out };

// `error` is 0 for a granted request, else the errno the program was given.
struct IopermEvent {
    unsigned long first;
    unsigned long count;
    int turn_on;
    int error;
    bool operator==(const IopermEvent&) const = default;
};

struct IoplEvent {
    unsigned level;
    int error;
    bool operator==(const IoplEvent&) const = default;
};

// How the program reached a register: by an IN or OUT instruction, or through a device file.
enum class Route { instruction, dev_port, parport };

// One access: an instruction moves 1, 2 or 4 bytes from `port` on, lowest byte first; a device
// file moves one byte.
struct PortEvent {
    Direction direction;
    std::uint16_t port;
    std::uint32_t value;
    unsigned width = 1;
    Route route = Route::instruction;
    bool operator==(const PortEvent&) const = default;
};

// An access to a port the program had no permission for; it gets SIGSEGV.
struct FaultEvent {
    Direction direction;
    std::uint16_t port;
    unsigned width = 1;
    bool operator==(const FaultEvent&) const = default;
};

// portsim sends the program a signal: SIGINT when the status script is used up.
struct DeliverEvent {
    int signal;
    bool operator==(const DeliverEvent&) const = default;
};

// What the program did with a modelled device file besides register accesses: its "open", its
// "close" (the last of an open file), an "ioctl" with the request's name; `error` is 0 for
// success, else the errno it was given.
struct DeviceEvent {
    Route device;
    std::string call;
    std::string request;
    int error = 0;
    bool operator==(const DeviceEvent&) const = default;
};

struct SignalEvent {
    int signal;
    bool operator==(const SignalEvent&) const = default;
};

struct ExitEvent {
    int status;
    bool operator==(const ExitEvent&) const = default;
};

struct TimeoutEvent {
    bool operator==(const TimeoutEvent&) const = default;
};

struct LimitEvent {
    bool operator==(const LimitEvent&) const = default;
};

// The run was ended from outside (portsim itself got SIGTERM, say): the program was killed.
struct TerminatedEvent {
    int signal;
    bool operator==(const TerminatedEvent&) const = default;
};

using Event = std::variant<IopermEvent, IoplEvent, PortEvent, FaultEvent, DeliverEvent, DeviceEvent, SignalEvent,
                           ExitEvent, TimeoutEvent, LimitEvent, TerminatedEvent>;

// The log line for an event, without line feed, e.g. "ioperm 0x378 3 1 ok", "in 0x379 120",
// "outl 0xcf8 0x80000000", "in 0x379 120 via /dev/parport0", "ioctl /dev/parport0 PPCLAIM ok".
std::string to_string(const Event& event);

// An access's words before its value, e.g. "in 0x379", "out 0x378": a byte's whole line without the value.
std::string port_access(Direction direction, std::uint16_t port);

// The event's line in the log: as to_string, after "[pid N] " for a task N of a program that has
// had more than one (as strace -f marks them), e.g. "[pid 2] out 0x378 1", "[pid 2] exit 0".
std::string log_line(const Event& event, pid_t task);

// "EPERM" for EPERM; the number for an errno without a name.
std::string errno_name(int error);

// The errno for "EPERM" or "1"; 0 when the text names none.
int parse_errno(const std::string& text);

// "SIGINT" for SIGINT.
std::string signal_name(int signal);

// "/dev/port" for Route::dev_port, "/dev/parport0" for Route::parport.
const char* device_path(Route route);

}  // namespace portsim
