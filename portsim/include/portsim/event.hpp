// One entry of the run's event log: what the program asked of the kernel and the port.
#pragma once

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

struct PortEvent {
    Direction direction;
    std::uint16_t port;
    std::uint8_t value;
    bool operator==(const PortEvent&) const = default;
};

// An access to a port the program had no permission for; it gets SIGSEGV.
struct FaultEvent {
    Direction direction;
    std::uint16_t port;
    bool operator==(const FaultEvent&) const = default;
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

using Event = std::variant<IopermEvent, IoplEvent, PortEvent, FaultEvent, SignalEvent, ExitEvent, TimeoutEvent,
                           LimitEvent, TerminatedEvent>;

// The log line for an event, without line feed, e.g. "ioperm 0x378 3 1 ok" or "in 0x379 120".
std::string to_string(const Event& event);

// "EPERM" for EPERM; the number for an errno without a name.
std::string errno_name(int error);

// The errno for "EPERM" or "1"; 0 when the text names none.
int parse_errno(const std::string& text);

// "SIGINT" for SIGINT.
std::string signal_name(int signal);

}  // namespace portsim
