/*
 * Turns each recorded event into the single text line the log shows, and reads errno values back
 * from text. to_string dispatches on the event's alternative through the Overloaded visitor, with
 * one formatter per event type. The helpers above and below it name errno values, signals and
 * device routes for those lines. log_line adds a pid prefix when a task is given.
 */
#include "portsim/event.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace portsim {

namespace {

// An error of 0 prints "ok"; any other is printed by its errno name, or its number when it has
// none.
std::string outcome(int error) { return error == 0 ? "ok" : errno_name(error); }

// inw, outl: the width as the x86 mnemonics give it.
char width_suffix(unsigned width) { return width == 2 ? 'w' : 'l'; }

const char* direction_name(Direction direction) { return direction == Direction::in ? "in" : "out"; }

template <class... Args>
std::string format(const char* pattern, Args... args)
{
    // Every formatted line must fit here: snprintf cuts longer output at 95 characters.
    char line[96];
    std::snprintf(line, sizeof line, pattern, args...);
    return line;
}

template <class... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
// C++20 deduces this from the aggregate's elements, but clang 14 does not implement that yet.
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace

std::string errno_name(int error)
{
    const char* name = strerrorname_np(error);
    return name ? name : std::to_string(error);
}

int parse_errno(const std::string& text)
{
    int number = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Only text that is all digits counts as a number, and any number outside 1..4095 gives 0;
    // "5x" falls through to the name search below.
    if (ec == std::errc{} && end == text.data() + text.size())
        return number > 0 && number < 4096 ? number : 0;
    // Finds a symbolic name such as "EIO" by trying each error number in turn; an unknown name
    // gives 0.
    for (int error = 1; error < 4096; ++error) {
        const char* name = strerrorname_np(error);
        if (name && text == name)
            return error;
    }
    return 0;
}

std::string signal_name(int signal)
{
    const char* name = sigabbrev_np(signal);
    // The abbreviation carries no "SIG", so it is added here; a signal with no name prints as its
    // number.
    return name ? std::string("SIG") + name : std::to_string(signal);
}

const char* device_path(Route route) { return route == Route::dev_port ? "/dev/port" : "/dev/parport0"; }

std::string port_access(Direction direction, std::uint16_t port)
{
    return format("%s 0x%x", direction_name(direction), unsigned{port});
}

std::string to_string(const Event& event)
{
    return std::visit(
        Overloaded{
            [](const IopermEvent& e) {
                return format("ioperm 0x%lx %lu %d %s", e.first, e.count, e.turn_on, outcome(e.error).c_str());
            },
            [](const IoplEvent& e) { return format("iopl %u %s", e.level, outcome(e.error).c_str()); },
            [](const PortEvent& e) {
                // A byte in decimal, as it always was; a word or double word in hex, as wide as it is.
                std::string line = e.width == 1
                                       ? port_access(e.direction, e.port) + ' ' + std::to_string(e.value)
                                       : format("%s%c 0x%x 0x%0*x", direction_name(e.direction), width_suffix(e.width),
                                                unsigned{e.port}, static_cast<int>(2 * e.width), e.value);
                // Accesses made directly by instruction take no suffix; the two device routes name
                // their device path.
                if (e.route != Route::instruction)
                    line += std::string(" via ") + device_path(e.route);
                return line;
            },
            [](const FaultEvent& e) {
                // A byte-wide fault has no width suffix; a width of 2 reads as "fault inw 0x60".
                return e.width == 1 ? format("fault %s 0x%x", direction_name(e.direction), unsigned{e.port})
                                    : format("fault %s%c 0x%x", direction_name(e.direction), width_suffix(e.width),
                                             unsigned{e.port});
            },
            [](const DeliverEvent& e) { return "deliver " + signal_name(e.signal); },
            [](const DeviceEvent& e) {
                std::string line = e.call + ' ' + device_path(e.device);
                if (!e.request.empty())
                    line += ' ' + e.request;
                // A close reports no outcome.
                if (e.call != "close")
                    line += ' ' + outcome(e.error);
                return line;
            },
            [](const SignalEvent& e) { return "signal " + signal_name(e.signal); },
            [](const ExitEvent& e) { return "exit " + std::to_string(e.status); },
            [](const TimeoutEvent&) { return std::string("timeout"); },
            [](const LimitEvent&) { return std::string("limit"); },
            [](const TerminatedEvent& e) { return "terminated " + signal_name(e.signal); },
        },
        event);
}

std::string log_line(const Event& event, pid_t task)
{
    // A task of 0 means no pid prefix.
    return task == 0 ? to_string(event) : "[pid " + std::to_string(task) + "] " + to_string(event);
}

}  // namespace portsim
