// portsim: runs a program against the modelled parallel port and logs what it does to it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "portsim/event_log.hpp"
#include "portsim/launch_error.hpp"
#include "portsim/run.hpp"
#include "portsim/script.hpp"

namespace {

// One line for each option, the same options as in portsim(1), which has the details.
constexpr const char* help =
    "usage: portsim [OPTION...] [--] PROGRAM [ARG...]\n"
    "Runs PROGRAM against a virtual parallel port at 0x378 and logs each access.\n"
    "\n"
    "  --status V,V,...    values the status register reads in turn, then SIGINT\n"
    "  --status-file FILE  the same values from a file, read as they are used\n"
    "  --data-in V,V,...   values the data register reads while its lines are inputs\n"
    "  --data-in-file FILE the same values from a file\n"
    "  --refuse ERRNO      refuse port access with this errno (EPERM, ENOSYS, ...)\n"
    "  --refuse-device DEVICE:ERRNO  refuse opens of /dev/port or /dev/parport0\n"
    "  --no-devices        no /dev/port and /dev/parport0 for the program\n"
    "  --state FILE        keep data and control in FILE, shared by runs naming it\n"
    "  --loopback          status follows data, as wired by a loopback plug\n"
    "  --port-base ADDR    the port's registers at ADDR (0x378); 0x378 is then empty\n"
    "  --log FILE          write the event log to FILE instead of stderr\n"
    "  --vcd FILE          write the pins' levels over time to FILE, a VCD waveform\n"
    "  --vcd-clock CLOCK   its time: us since the start (default), or accesses\n"
    "  --timeout SECONDS   kill the program after this long (10; 0: none)\n"
    "  --limit ACCESSES    kill it after this many port accesses (10000000; 0: none)\n"
    "  --writable DIR      as root, let the program write DIR too (/tmp, /var/tmp)\n"
    "  --spread            let the kernel place the program, not on portsim's CPU\n"
    "  --help              print this help and exit\n"
    "  --version           print the version and exit\n"
    "\n"
    "The model, the walls, the event log, the waveform and the exit status: portsim(1).\n";

// As env(1) and timeout(1) say it: portsim's own failure, a program that cannot be run, one
// that is not there.
constexpr int own_failure = 125;
constexpr int cannot_run = 126;
constexpr int not_found = 127;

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
    const auto value = portsim::parse_number(text);
    if (!value || *value > max)
        throw UsageError(std::string(option) + ": '" + std::string(text) + "' is not a number from 0 to " +
                         std::to_string(max));
    return *value;
}

std::vector<std::uint8_t> parse_script(std::string_view option, std::string_view text)
{
    std::vector<std::uint8_t> script;
    while (!text.empty()) {
        const auto comma = text.find(',');
        script.push_back(static_cast<std::uint8_t>(parse_number(option, text.substr(0, comma), 255)));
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
            options.port.status_script = parse_script(arg, value_of(arg));
        } else if (arg == "--status-file") {
            options.port.status_script = std::filesystem::path(value_of(arg));
        } else if (arg == "--data-in") {
            options.port.data_in_script = parse_script(arg, value_of(arg));
        } else if (arg == "--data-in-file") {
            options.port.data_in_script = std::filesystem::path(value_of(arg));
        } else if (arg == "--refuse") {
            const std::string name = value_of(arg);
            options.refusal = portsim::parse_errno(name);
            if (options.refusal == 0)
                throw UsageError("--refuse: '" + name + "' is no errno (say EPERM, ENOSYS, ...)");
        } else if (arg == "--refuse-device") {
            const std::string value = value_of(arg);
            const auto colon = value.rfind(':');
            const std::string device = value.substr(0, colon == std::string::npos ? 0 : colon);
            const int error = colon == std::string::npos ? 0 : portsim::parse_errno(value.substr(colon + 1));
            if ((device != "/dev/port" && device != "/dev/parport0") || error == 0)
                throw UsageError("--refuse-device: '" + value +
                                 "' is not /dev/port or /dev/parport0, a colon and an errno");
            if (device == "/dev/port")
                options.port_device_refusal = error;
            else
                options.parport_device_refusal = error;
        } else if (arg == "--no-devices") {
            options.model_devices = false;
        } else if (arg == "--state") {
            options.port.state_file = value_of(arg);
        } else if (arg == "--loopback") {
            options.port.loopback = true;
        } else if (arg == "--port-base") {
            options.port.base = static_cast<std::uint16_t>(parse_number(arg, value_of(arg), 0xFFFD));
        } else if (arg == "--log") {
            command.log_file = value_of(arg);
        } else if (arg == "--vcd") {
            options.vcd = value_of(arg);
        } else if (arg == "--vcd-clock") {
            const std::string clock = value_of(arg);
            if (clock != "us" && clock != "accesses")
                throw UsageError("--vcd-clock: '" + clock + "' is no clock (say us or accesses)");
            options.vcd_clock = clock == "us" ? portsim::VcdClock::microseconds : portsim::VcdClock::accesses;
        } else if (arg == "--timeout") {
            options.time_limit = std::chrono::seconds(parse_number(arg, value_of(arg), 1'000'000'000));
        } else if (arg == "--limit") {
            options.access_limit = parse_number(arg, value_of(arg), ~0ull);
        } else if (arg == "--writable") {
            const std::string directory = value_of(arg);
            if (!std::filesystem::is_directory(directory))
                throw UsageError("--writable: '" + directory + "' is no directory");
            options.writable.push_back(directory);
        } else if (arg == "--spread") {
            options.spread = true;
        } else {
            throw UsageError("unknown option '" + std::string(arg) + "'");
        }
    }
    if (at >= argc)
        throw UsageError("no program given");
    options.command.assign(argv + at, argv + argc);
    return command;
}

// Opened without blocking: a FIFO without a reader fails at once instead of holding the
// start, and one whose reader stalls is given up on at the time limit.
int open_log(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd >= 0)
        return fd;
    if (errno == ENXIO)
        throw std::runtime_error("--log " + path + ": a FIFO needs its reader before portsim starts");
    throw std::system_error(errno, std::generic_category(), "open(\"" + path + "\")");
}

portsim::Control control;

// The terminal's interrupt and quit keys reach the program directly when it has the terminal;
// where they reach portsim instead (in a pipeline, in the background), portsim passes them on.
// SIGTERM and SIGHUP end portsim, and the program with it. A broken log pipe is a write error.
// Caught signals are reset by exec, so the program keeps its default dispositions.
void catch_signals()
{
    const auto catch_with = [](int signal, void (*handler)(int)) {
        struct sigaction action {};
        action.sa_handler = handler;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    };
    for (int signal : {SIGINT, SIGQUIT})
        catch_with(signal, [](int caught) { control.forward(caught); });
    for (int signal : {SIGTERM, SIGHUP})
        catch_with(signal, [](int caught) { control.terminate(caught); });
    catch_with(SIGPIPE, [](int) {});
}

[[noreturn]] void end_by(int signal)
{
    std::fflush(nullptr);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    std::_Exit(128 + signal);
}

// The run's failure is told first; the log's last lines still go out after it, or their failure is told too.
void flush_after_failure(std::optional<portsim::EventLog>& log)
{
    try {
        if (log)
            log->flush();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "portsim: %s\n", error.what());
    }
}

int status_for(const portsim::LaunchError& error)
{
    if (!error.program_at_fault())
        return own_failure;
    return error.code().value() == ENOENT ? not_found : cannot_run;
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
    catch_signals();
    // Outside the try: a run that fails still writes the log's last lines.
    std::optional<portsim::EventLog> log;
    try {
        Command command = parse(argc, argv);
        portsim::Options& options = command.options;
        const std::initializer_list<int> program_outputs{STDOUT_FILENO, STDERR_FILENO};  // it inherits ours
        if (command.log_file.empty())
            log.emplace(STDERR_FILENO, "standard error", "portsim: ", options.time_limit, program_outputs);
        else
            log.emplace(open_log(command.log_file), '"' + command.log_file + '"', "", options.time_limit,
                        program_outputs);
        options.on_event = [&log](const portsim::Event& event) { log->write(event); };
        options.on_notice = [](const std::string& notice) { std::fprintf(stderr, "portsim: %s\n", notice.c_str()); };
        options.control = &control;
        // The program takes the terminal only where nothing else shares it: not in a pipeline.
        if (::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO))
            options.terminal = STDIN_FILENO;

        const portsim::Result result = portsim::run(options);
        log->flush();
        if (result.ending == portsim::Ending::terminated || control.terminated_by())
            end_by(control.terminated_by());
        return result.status;
    } catch (const UsageError& error) {
        std::fprintf(stderr, "portsim: %s (portsim --help)\n", error.what());
        return own_failure;
    } catch (const portsim::LaunchError& error) {
        // Thrown before the program's first event: the log holds nothing back.
        std::fprintf(stderr, "portsim: %s\n", error.what());
        return status_for(error);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "portsim: %s\n", error.what());
        flush_after_failure(log);
        return own_failure;
    }
}
