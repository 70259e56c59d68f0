// portsim: runs a program against the modelled parallel port and logs what it does to it.
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "portsim/run.hpp"

namespace {

// One line for each option, the same options as in portsim(1), which has the details.
constexpr const char* help =
    "usage: portsim [OPTION...] [--] PROGRAM [ARG...]\n"
    "Runs PROGRAM against a virtual parallel port at 0x378 and logs each access.\n"
    "\n"
    "  --status V,V,...    values the status register reads in turn, then SIGINT\n"
    "  --refuse ERRNO      refuse port access with this errno (EPERM, ENOSYS, ...)\n"
    "  --state FILE        keep data and control in FILE, shared by runs naming it\n"
    "  --loopback          status follows data, as wired by a loopback plug\n"
    "  --log FILE          write the event log to FILE instead of stderr\n"
    "  --timeout SECONDS   kill the program after this long (10; 0: none)\n"
    "  --limit ACCESSES    kill it after this many port accesses (10000000; 0: none)\n"
    "  --help              print this help and exit\n"
    "  --version           print the version and exit\n"
    "\n"
    "The model, the event log and the exit status: portsim(1).\n";

constexpr int usage_status = 2;

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Command {
    portsim::Options options;
    std::string log_file;
};

// A number in decimal or 0x hex, at most `max`.
unsigned long long parse_number(std::string_view option, std::string_view text, unsigned long long max)
{
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value > max)
        throw UsageError(std::string(option) + ": '" + std::string(text) + "' is not a number from 0 to " +
                         std::to_string(max));
    return value;
}

std::vector<std::uint8_t> parse_script(std::string_view text)
{
    std::vector<std::uint8_t> script;
    while (!text.empty()) {
        const auto comma = text.find(',');
        script.push_back(static_cast<std::uint8_t>(parse_number("--status", text.substr(0, comma), 255)));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    }
    return script;
}

Command parse(int argc, char** argv)
{
    Command command;
    portsim::Options& options = command.options;
    options.capture_output = false;
    options.record_events = false;

    int at = 1;
    auto value_of = [&](std::string_view option) -> std::string {
        if (at + 1 >= argc)
            throw UsageError(std::string(option) + " needs a value");
        return argv[++at];
    };
    for (; at < argc; ++at) {
        const std::string_view arg = argv[at];
        if (arg == "--") {
            ++at;
            break;
        }
        if (!arg.starts_with("-"))
            break;
        if (arg == "--status") {
            options.port.status_script = parse_script(value_of(arg));
        } else if (arg == "--refuse") {
            const std::string name = value_of(arg);
            options.refusal = portsim::parse_errno(name);
            if (options.refusal == 0)
                throw UsageError("--refuse: '" + name + "' is no errno (say EPERM, ENOSYS, ...)");
        } else if (arg == "--state") {
            options.port.state_file = value_of(arg);
        } else if (arg == "--loopback") {
            options.port.loopback = true;
        } else if (arg == "--log") {
            command.log_file = value_of(arg);
        } else if (arg == "--timeout") {
            options.time_limit = std::chrono::seconds(parse_number(arg, value_of(arg), 1'000'000'000));
        } else if (arg == "--limit") {
            options.access_limit = parse_number(arg, value_of(arg), ~0ull);
        } else {
            throw UsageError("unknown option '" + std::string(arg) + "'");
        }
    }
    if (at >= argc)
        throw UsageError("no program given");
    options.command.assign(argv + at, argv + argc);
    return command;
}

// The terminal's interrupt and quit keys reach the program and us alike: we stay to log
// how the program takes them. A caught signal is reset by exec, so the program keeps its default.
void outlast_terminal_signals()
{
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGQUIT, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        std::fputs(help, stdout);
        return 0;
    }
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::puts("portsim " PARPORT_VERSION);
        return 0;
    }
    Command command;
    try {
        command = parse(argc, argv);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "portsim: %s (portsim --help)\n", error.what());
        return usage_status;
    }

    std::FILE* log = stderr;
    const char* prefix = "portsim: ";
    if (!command.log_file.empty()) {
        log = std::fopen(command.log_file.c_str(), "w");
        if (!log) {
            std::perror(("portsim: " + command.log_file).c_str());
            return usage_status;
        }
        prefix = "";
    }
    command.options.on_event = [log, prefix](const portsim::Event& event) {
        std::fprintf(log, "%s%s\n", prefix, portsim::to_string(event).c_str());
        std::fflush(log);
    };

    outlast_terminal_signals();
    try {
        return portsim::run(command.options).status;
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "portsim: %s\n", error.what());
        return usage_status;
    }
}
