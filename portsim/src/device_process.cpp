#include "device_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "poll_deadline.hpp"
#include "portsim/event.hpp"
#include "system_call_error.hpp"

namespace portsim {

namespace {

// Longer than any value may sensibly be written; a longer answer is shown cut off.
constexpr std::size_t longest_shown_answer = 24;

struct Pipe {
    int read_end = -1;
    int write_end = -1;
};

Pipe make_pipe()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw_errno("pipe2");
    return {ends[0], ends[1]};
}

void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Every descriptor but `a` and `b` (a < b): the keeper must hold no end of the device's pipes.
void close_all_but(int a, int b)
{
    if (a > 0)
        ::close_range(0, static_cast<unsigned>(a - 1), 0);
    if (b > a + 1)
        ::close_range(static_cast<unsigned>(a + 1), static_cast<unsigned>(b - 1), 0);
    ::close_range(static_cast<unsigned>(b + 1), ~0u, 0);
}

// In the keeper, after fork in a process that may have threads: system calls only.
[[noreturn]] void keep(const char* command, Pipe to_device, Pipe from_device, int report, int hold)
{
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const pid_t device = ::fork();
    if (device == 0) {
        // Above 2 first, so that neither end lands on the other's place.
        const int input = ::fcntl(to_device.read_end, F_DUPFD, 3);
        const int output = ::fcntl(from_device.write_end, F_DUPFD, 3);
        ::dup2(input, STDIN_FILENO);
        ::dup2(output, STDOUT_FILENO);
        ::close_range(3, ~0u, 0);
        ::signal(SIGPIPE, SIG_DFL);
        ::execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    close_all_but(std::min(report, hold), std::max(report, hold));
    int status = 127 << 8;  // as a shell that could not be started
    if (device > 0)
        while (::waitpid(device, &status, 0) < 0 && errno == EINTR) {
        }
    [[maybe_unused]] const ssize_t reported = ::write(report, &status, sizeof status);
    char byte = 0;
    while (::read(hold, &byte, 1) != 0 && errno == EINTR) {
    }
    ::_exit(0);
}

// A write to a device that has closed its input fails with EPIPE; the SIGPIPE that comes with it
// is taken here, so that neither portsim nor a program that embeds the library is ended by it.
bool write_all(int fd, std::string_view text)
{
    sigset_t pipe_signal;
    sigset_t old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    while (!text.empty()) {
        const ssize_t done = ::write(fd, text.data(), text.size());
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0) {
            const int error = errno;
            if (error == EPIPE) {
                const timespec now{};
                ::sigtimedwait(&pipe_signal, nullptr, &now);
            }
            ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
            if (error != EPIPE)
                throw_errno("write(device)", error);
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(done));
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return true;
}

// Waits for `fd` to be readable, up to `deadline`; false once it has passed.
bool wait_readable(int fd, std::optional<std::chrono::steady_clock::time_point> deadline)
{
    for (;;) {
        pollfd watched{fd, POLLIN, 0};
        const int ready = ::poll(&watched, 1, poll_timeout(deadline));
        if (ready > 0)
            return true;
        if (ready == 0)
            return false;
        if (errno != EINTR)
            throw_errno("poll(device)");
    }
}

std::string_view trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::string describe(int status)
{
    if (WIFSIGNALED(status))
        return "was killed by " + signal_name(WTERMSIG(status));
    return "exited with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

std::uint64_t DeviceClock::now() const
{
    if (kind_ == VcdClock::accesses)
        return accesses_ + 1;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count());
}

DeviceProcess::DeviceProcess(const std::string& command, const DeviceClock& clock, std::chrono::milliseconds patience)
    : command_(command), clock_(clock), patience_(patience)
{
    const Pipe to_device = make_pipe();
    const Pipe from_device = make_pipe();
    const Pipe report = make_pipe();
    const Pipe hold = make_pipe();
    keeper_ = ::fork();
    if (keeper_ == 0)
        keep(command_.c_str(), to_device, from_device, report.write_end, hold.read_end);
    const int error = errno;
    for (int fd : {to_device.read_end, from_device.write_end, report.write_end, hold.read_end})
        ::close(fd);
    to_device_ = to_device.write_end;
    from_device_ = from_device.read_end;
    exit_report_ = report.read_end;
    keeper_hold_ = hold.write_end;
    if (keeper_ < 0) {
        for (int* fd : {&to_device_, &from_device_, &exit_report_, &keeper_hold_})
            close_fd(*fd);
        throw_errno("fork(device \"" + command_ + "\")", error);
    }
    // As the keeper does itself: its group is there for the destructor whichever of us comes first.
    ::setpgid(keeper_, keeper_);
}

// A run that did not finish (an error ended it) ends the device too, which may still be waiting for
// the answer to a read that never came.
DeviceProcess::~DeviceProcess()
{
    close_fd(to_device_);
    close_fd(from_device_);
    if (!finished_)
        ::kill(-keeper_, SIGKILL);
    close_fd(keeper_hold_);
    close_fd(exit_report_);
    while (::waitpid(keeper_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void DeviceProcess::send(const std::string& line)
{
    last_sent_ = line + " @" + std::to_string(clock_.now());
    if (!input_closed_ && !write_all(to_device_, last_sent_ + '\n'))
        input_closed_ = true;
}

void DeviceProcess::write(std::uint16_t port, std::uint8_t value)
{
    if (!ended_)
        send(to_string(PortEvent{Direction::out, port, value}));
}

std::optional<std::uint8_t> DeviceProcess::read(InputLines lines, std::uint16_t port, const Latches& /*latches*/)
{
    std::uint8_t& last = last_[lines == InputLines::status ? 0 : 1];
    if (!ended_) {
        send(port_access(Direction::in, port));
        if (const auto answer = next_answer()) {
            const std::string_view text = trimmed(*answer);
            const auto value = parse_number(text);
            if (!value || *value > 255) {
                const bool cut_off = text.size() > longest_shown_answer;
                fail(":" + std::to_string(answer_line_) + ": '" + std::string(text.substr(0, longest_shown_answer)) +
                     (cut_off ? "..." : "") + "' is not a number from 0 to 255 (the answer to \"" + last_sent_ + "\")");
            }
            last = static_cast<std::uint8_t>(*value);
            return last;
        }
        ended_ = true;
    }
    if (!end_told_) {
        end_told_ = true;
        return std::nullopt;
    }
    return last;
}

// The device's end is the end of its output; a device that fails there ends the run.
std::optional<std::string> DeviceProcess::next_answer()
{
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (patience_.count() > 0)
        deadline = std::chrono::steady_clock::now() + patience_;
    for (;;) {
        const auto end_of_line = received_.find('\n');
        if (end_of_line != std::string::npos) {
            std::string line = received_.substr(0, end_of_line);
            received_.erase(0, end_of_line + 1);
            ++answer_line_;
            return line;
        }
        // The run is being killed for its time limit by now: the read is left unanswered.
        if (!wait_readable(from_device_, deadline))
            return std::nullopt;
        char buffer[4096];
        const ssize_t got = ::read(from_device_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw_errno("read(device \"" + command_ + "\")");
        if (got == 0) {
            check_exit(patience_.count() > 0 ? std::optional(patience_) : std::nullopt);
            return std::nullopt;
        }
        received_.append(buffer, static_cast<std::size_t>(got));
    }
}

// The keeper reports once; the report is kept for a later look.
std::optional<int> DeviceProcess::exit_status(std::optional<std::chrono::milliseconds> wait)
{
    if (exit_status_)
        return exit_status_;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (wait)
        deadline = std::chrono::steady_clock::now() + *wait;
    if (!wait_readable(exit_report_, deadline))
        return std::nullopt;
    int status = 0;
    ssize_t got = 0;
    while ((got = ::read(exit_report_, &status, sizeof status)) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof status))
        throw std::runtime_error("device \"" + command_ + "\": its exit status was not reported");
    return exit_status_ = status;
}

void DeviceProcess::check_exit(std::optional<std::chrono::milliseconds> wait)
{
    const auto status = exit_status(wait);
    if (status && *status != 0)
        fail(" " + describe(*status) + (last_sent_.empty() ? "" : " after \"" + last_sent_ + "\""));
}

void DeviceProcess::finish()
{
    close_fd(to_device_);
    finished_ = true;
    check_exit(std::nullopt);
}

void DeviceProcess::fail(const std::string& what) const { throw ScriptError("device \"" + command_ + '"' + what); }

}  // namespace portsim
