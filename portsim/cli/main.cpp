// portsim: runs a program against the modelled parallel port and logs what it does to it.
#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <sys/stat.h>
#include <termios.h>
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
#include <utility>
#include <vector>

#include "portsim/event_log.hpp"
#include "portsim/launch_error.hpp"
#include "portsim/output_relay.hpp"
#include "portsim/run.hpp"
#include "portsim/script.hpp"

namespace {

// One line for each option, the same options as in portsim(1), which has the details.
constexpr const char* help_text =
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
    "  --device COMMAND    a device model: COMMAND is told each access, answers reads\n"
    "  --port-base ADDR    the port's registers at ADDR (0x378); 0x378 is then empty\n"
    "  --log FILE          write the event log to FILE instead of stderr\n"
    "  --vcd FILE          write the pins' levels over time to FILE, a VCD waveform\n"
    "  --vcd-clock CLOCK   its time and a device's: us since the start, or accesses\n"
    "  --timeout SECONDS   kill the program after this long, status 124 (10; 0: none)\n"
    "  --limit ACCESSES    the same after this many port accesses (10000000; 0: none)\n"
    "  --writable DIR      as root, let the program write DIR too (/tmp, /var/tmp)\n"
    "  --spread            let the kernel place the program, not on portsim's CPU\n"
    "  --help              print this help and exit\n"
    "  --version           print the version and exit\n"
    "\n"
    "The model, the walls, the event log, the waveform and the exit status: portsim(1).\n";

// As env(1) and timeout(1) say it: portsim's own failure, a program that cannot be run, one
// that is not there.
constexpr int own_failure = 125;
// As timeout(1) says it: the run's own limit ended it, not the program's end nor a signal from anyone else.
constexpr int limit_reached = 124;
constexpr int cannot_run = 126;
constexpr int not_found = 127;

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What the command line asks for: a run, or a text about portsim.
enum class Request { run, help, version };

struct Command {
    Request request = Request::run;
    portsim::Options options;
    std::string log_file;
};

// "--vcd-clock: 'ns' is no clock (say us or accesses)": the option, its value, what is wrong with it.
UsageError bad_value(std::string_view option, std::string_view value, std::string_view wrong)
{
    std::string message(option);
    message.append(": '").append(value).append("' ").append(wrong);
    return UsageError(message);
}

// A number in decimal or 0x hex, at most `max`.
unsigned long long option_number(std::string_view option, std::string_view text, unsigned long long max)
{
    const auto value = portsim::parse_number(text);
    if (!value || *value > max)
        throw bad_value(option, text, "is not a number from 0 to " + std::to_string(max));
    return *value;
}

// The same grammar as a script file's, by the same parser; a bad value is a usage error here.
std::vector<std::uint8_t> parse_script(const std::string& option, std::string_view text)
{
    try {
        return portsim::parse_values(text, option);
    } catch (const portsim::ScriptError& error) {
        throw UsageError(error.what());
    }
}

// getopt_long's values for the options, past every character that a short option could be.
namespace opt {
enum : int {
    status = 256,
    status_file,
    data_in,
    data_in_file,
    refuse,
    refuse_device,
    no_devices,
    state,
    loopback,
    device,
    port_base,
    log,
    vcd,
    vcd_clock,
    timeout,
    limit,
    writable,
    spread,
    help,
    version,
};
}  // namespace opt

constexpr option long_options[] = {
    {"status", required_argument, nullptr, opt::status},
    {"status-file", required_argument, nullptr, opt::status_file},
    {"data-in", required_argument, nullptr, opt::data_in},
    {"data-in-file", required_argument, nullptr, opt::data_in_file},
    {"refuse", required_argument, nullptr, opt::refuse},
    {"refuse-device", required_argument, nullptr, opt::refuse_device},
    {"no-devices", no_argument, nullptr, opt::no_devices},
    {"state", required_argument, nullptr, opt::state},
    {"loopback", no_argument, nullptr, opt::loopback},
    {"device", required_argument, nullptr, opt::device},
    {"port-base", required_argument, nullptr, opt::port_base},
    {"log", required_argument, nullptr, opt::log},
    {"vcd", required_argument, nullptr, opt::vcd},
    {"vcd-clock", required_argument, nullptr, opt::vcd_clock},
    {"timeout", required_argument, nullptr, opt::timeout},
    {"limit", required_argument, nullptr, opt::limit},
    {"writable", required_argument, nullptr, opt::writable},
    {"spread", no_argument, nullptr, opt::spread},
    {"help", no_argument, nullptr, opt::help},
    {"version", no_argument, nullptr, opt::version},
    {nullptr, 0, nullptr, 0},
};

// The option's name as given, "--log" for "--log=FILE".
std::string given_name(const char* word)
{
    const std::string_view given = word;
    return std::string(given.substr(0, given.find('=')));
}

// Why getopt_long refused `word`: no such option, an abbreviation of several, a value where none is taken.
std::string not_an_option(const char* word)
{
    const std::string name = given_name(word);
    if (!name.starts_with("--"))
        return "unknown option '-" + std::string(1, static_cast<char>(optopt)) + "'";
    std::vector<std::string> matches;
    for (const option* known = long_options; known->name; ++known) {
        if (name.substr(2) == known->name)
            return name + " takes no value";
        if (std::string_view(known->name).starts_with(name.substr(2)))
            matches.push_back(std::string("--") + known->name);
    }
    if (matches.size() == 1)
        return matches.front() + " takes no value";
    if (matches.empty())
        return "unknown option '" + name + "'";
    std::string listed;
    for (const std::string& match : matches)
        listed += (listed.empty() ? "" : ", ") + match;
    return "option '" + name + "' is ambiguous (" + listed + ")";
}

// Parsed as GNU's getopt_long parses: "--opt VALUE" or "--opt=VALUE", an unambiguous abbreviation for
// the option, "--" ending them; and the options end at the first word that is none, the program, so that
// the program's own options are its own ("+", as with POSIXLY_CORRECT).
Command parse(int argc, char** argv)
{
    Command command;
    portsim::Options& options = command.options;
    options.capture_output = false;
    options.record_events = false;

    opterr = 0;  // our own messages
    int index = 0;
    for (int given = 0; (given = getopt_long(argc, argv, "+:", long_options, &index)) != -1;) {
        // An error leaves the index as it was; its word is the last one taken.
        const std::string name =
            given == ':' || given == '?' ? given_name(argv[optind - 1]) : std::string("--") + long_options[index].name;
        const std::string value = optarg ? optarg : "";
        switch (given) {
        case ':': throw UsageError(name + " needs a value");
        case '?': throw UsageError(not_an_option(argv[optind - 1]));
        case opt::status: options.port.status_script = parse_script(name, value); break;
        case opt::status_file: options.port.status_script = std::filesystem::path(value); break;
        case opt::data_in: options.port.data_in_script = parse_script(name, value); break;
        case opt::data_in_file: options.port.data_in_script = std::filesystem::path(value); break;
        case opt::refuse:
            options.refusal = portsim::parse_errno(value);
            if (options.refusal == 0)
                throw bad_value(name, value, "is no errno (say EPERM, ENOSYS, ...)");
            break;
        case opt::refuse_device: {
            const auto colon = value.rfind(':');
            const std::string device = value.substr(0, colon == std::string::npos ? 0 : colon);
            const int error = colon == std::string::npos ? 0 : portsim::parse_errno(value.substr(colon + 1));
            if ((device != "/dev/port" && device != "/dev/parport0") || error == 0)
                throw bad_value(name, value, "is not /dev/port or /dev/parport0, a colon and an errno");
            if (device == "/dev/port")
                options.port_device_refusal = error;
            else
                options.parport_device_refusal = error;
            break;
        }
        case opt::no_devices: options.model_devices = false; break;
        case opt::state: options.port.state_file = value; break;
        case opt::loopback: options.port.loopback = true; break;
        case opt::device: options.device = value; break;
        case opt::port_base: options.port.base = static_cast<std::uint16_t>(option_number(name, value, 0xFFFD)); break;
        case opt::log: command.log_file = value; break;
        case opt::vcd: options.vcd = value; break;
        case opt::vcd_clock:
            if (value != "us" && value != "accesses")
                throw bad_value(name, value, "is no clock (say us or accesses)");
            options.vcd_clock = value == "us" ? portsim::VcdClock::microseconds : portsim::VcdClock::accesses;
            break;
        case opt::timeout: options.time_limit = std::chrono::seconds(option_number(name, value, 1'000'000'000)); break;
        case opt::limit: options.access_limit = option_number(name, value, ~0ull); break;
        case opt::writable:
            if (!std::filesystem::is_directory(value))
                throw bad_value(name, value, "is no directory");
            options.writable.push_back(value);
            break;
        case opt::spread: options.spread = true; break;
        case opt::help: command.request = Request::help; return command;
        case opt::version: command.request = Request::version; return command;
        default: throw std::logic_error("getopt_long gave an option without a case: " + std::to_string(given));
        }
    }
    if (options.device && (options.port.status_script || options.port.data_in_script || options.port.loopback))
        throw UsageError("--device drives the input lines itself: no --status, --data-in or --loopback with it");
    if (optind >= argc)
        throw UsageError("no program given");
    options.command.assign(argv + optind, argv + argc);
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

// The program may write where the log is: a file renamed over it, or its removal, would leave the
// reader a forgery or nothing, while portsim wrote into a file that no name reaches any more.
void check_log_in_place(const std::string& path, int fd)
{
    struct stat written {};
    struct stat named {};
    if (::fstat(fd, &written) != 0)
        throw std::system_error(errno, std::generic_category(), "fstat(" + path + ")");
    if (::stat(path.c_str(), &named) != 0) {
        if (errno != ENOENT)
            throw std::system_error(errno, std::generic_category(), "stat(\"" + path + "\")");
        throw std::runtime_error("--log " + path + " was removed during the run; its lines are lost");
    }
    if (named.st_dev != written.st_dev || named.st_ino != written.st_ino)
        throw std::runtime_error("--log " + path +
                                 " was replaced during the run; what it holds now is not portsim's log");
}

portsim::Control control;

// The program has no terminal of its own: the terminal's interrupt and quit keys reach portsim,
// which passes them on to the program's process group; its suspend key stops the program and then
// portsim, which gives the shell the terminal back, and `fg` or `bg` continues both.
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
    catch_with(SIGTSTP, [](int) { control.suspend(); });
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
void flush_after_failure(std::optional<portsim::OutputRelay>& relay, std::optional<portsim::EventLog>& log)
{
    try {
        if (relay)
            relay->finish();
        if (log)
            log->flush();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "portsim: %s\n", error.what());
    }
}

// Said whatever the log's destination: a limit that ends a run is no end of the program's own.
int report_limit(const portsim::Options& options, portsim::Ending ending)
{
    if (ending == portsim::Ending::timeout)
        std::fprintf(
            stderr, "portsim: time limit of %lld s reached; the program was killed (--timeout 0 lifts it)\n",
            static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(options.time_limit).count()));
    else
        std::fprintf(
            stderr,
            "portsim: access limit of %llu port accesses reached; the program was killed (--limit 0 lifts it)\n",
            static_cast<unsigned long long>(options.access_limit));
    return limit_reached;
}

// The program may change its terminal's modes (echo off, raw input) and leave them so, as it may
// end before it could put them back: they are put back as they were when the run ends.
class TerminalModes {
public:
    TerminalModes()
    {
        for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
            termios modes{};
            if (::isatty(fd) && ::tcgetattr(fd, &modes) == 0)
                saved_.emplace_back(fd, modes);
        }
    }
    ~TerminalModes() { restore(); }
    TerminalModes(const TerminalModes&) = delete;
    TerminalModes& operator=(const TerminalModes&) = delete;

    void restore() const noexcept
    {
        // From the background too, where a change of the terminal's modes would stop portsim.
        sigset_t ttou;
        sigset_t old;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        ::pthread_sigmask(SIG_BLOCK, &ttou, &old);
        for (const auto& [fd, modes] : saved_)
            ::tcsetattr(fd, TCSANOW, &modes);
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

private:
    std::vector<std::pair<int, termios>> saved_;
};

int status_for(const portsim::LaunchError& error)
{
    if (!error.program_at_fault())
        return own_failure;
    return error.code().value() == ENOENT ? not_found : cannot_run;
}

}  // namespace

int main(int argc, char** argv)
{
    const TerminalModes terminal;
    // Outside the try: a run that fails still writes the log's last lines.
    std::optional<portsim::OutputRelay> relay;
    std::optional<portsim::EventLog> log;
    try {
        Command command = parse(argc, argv);
        if (command.request == Request::help) {
            std::fputs(help_text, stdout);
            return 0;
        }
        if (command.request == Request::version) {
            std::puts("portsim " PARPORT_VERSION);
            return 0;
        }
        catch_signals();
        portsim::Options& options = command.options;
        const std::initializer_list<int> program_outputs{STDOUT_FILENO, STDERR_FILENO};  // it inherits ours
        int log_fd = -1;
        if (command.log_file.empty()) {
            relay.emplace(STDERR_FILENO);
            log.emplace(STDERR_FILENO, "standard error", "portsim: ", options.time_limit, program_outputs, &*relay);
        } else {
            relay.emplace(log_fd = open_log(command.log_file));
            log.emplace(log_fd, '"' + command.log_file + '"', "", options.time_limit, program_outputs, &*relay);
        }
        options.stdout_fd = relay->relay(STDOUT_FILENO).value_or(-1);
        options.stderr_fd = relay->relay(STDERR_FILENO).value_or(-1);
        options.on_event = [&log](const portsim::Event& event, pid_t task) { log->write(event, task); };
        options.on_notice = [](const std::string& notice) { std::fprintf(stderr, "portsim: %s\n", notice.c_str()); };
        options.control = &control;

        const portsim::Result result = portsim::run(options);
        relay->finish();
        log->flush();
        if (log_fd >= 0)
            check_log_in_place(command.log_file, log_fd);
        if (result.ending == portsim::Ending::terminated || control.terminated_by()) {
            terminal.restore();
            end_by(control.terminated_by());
        }
        if (result.ending == portsim::Ending::timeout || result.ending == portsim::Ending::limit)
            return report_limit(options, result.ending);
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
        flush_after_failure(relay, log);
        return own_failure;
    }
}
