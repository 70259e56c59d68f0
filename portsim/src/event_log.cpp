#include "portsim/event_log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "helper_thread.hpp"
#include "system_call_error.hpp"

namespace portsim {

namespace {

// Large enough that a write costs little beside the thousands of lines it carries, small enough to
// hold back in a run without end.
constexpr std::size_t block_size = std::size_t{64} * 1024;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool same_file(int a, int b)
{
    struct stat first {};
    struct stat second {};
    return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && same_file(first, second);
}

// Bytes go on as they are; a reader of the output that has gone takes none of them, as it would
// have taken none from the program.
void write_on(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

EventLog::EventLog(int fd, std::string name, std::string prefix, std::chrono::milliseconds patience,
                   std::initializer_list<int> program_outputs)
    : fd_(fd), name_(std::move(name)), prefix_(std::move(prefix)), delivery_(delivery_for(fd, program_outputs))
{
    if (patience.count() > 0)
        deadline_ = std::chrono::steady_clock::now() + patience;
}

EventLog::Delivery EventLog::delivery_for(int fd, std::initializer_list<int> program_outputs)
{
    struct stat log {};
    if (::fstat(fd, &log) != 0)
        return Delivery::each_line;  // the first write will tell what is wrong
    if (S_ISCHR(log.st_mode) && log.st_rdev == makedev(1, 3))
        return Delivery::none;  // /dev/null
    if (!S_ISREG(log.st_mode))
        return Delivery::each_line;
    for (int output : program_outputs) {
        struct stat shared {};
        if (::fstat(output, &shared) == 0 && same_file(shared, log))
            return Delivery::each_line;
    }
    return Delivery::blocks;
}

EventLog::~EventLog()
{
    stop_relay_thread();
    for (const Relay& relay : relays_) {
        ::close(relay.from);
        if (relay.program_end >= 0)
            ::close(relay.program_end);
    }
    if (relay_wake_ >= 0)
        ::close(relay_wake_);
}

void EventLog::stop_relay_thread()
{
    if (!relay_thread_.joinable())
        return;
    relay_thread_.request_stop();
    const std::uint64_t wake = 1;
    [[maybe_unused]] const auto woken = ::write(relay_wake_, &wake, sizeof wake);
    relay_thread_.join();
}

std::optional<int> EventLog::relay(int program_output)
{
    struct stat output {};
    if (::fstat(program_output, &output) != 0 || !(S_ISFIFO(output.st_mode) || S_ISSOCK(output.st_mode)) ||
        !same_file(program_output, fd_))
        return std::nullopt;
    for (const Relay& relay : relays_)
        if (same_file(relay.to, program_output))
            return relay.program_end;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw_errno("pipe2() for the program's output");
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    const std::lock_guard lock(relaying_);
    relays_.push_back({ends[0], program_output, ends[1]});
    if (relay_wake_ < 0) {
        relay_wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (relay_wake_ < 0)
            throw_errno("eventfd()");
        relay_thread_ = std::jthread([this](const std::stop_token& stop) { relay_meanwhile(stop); });
    }
    return ends[1];
}

// Under relaying_.
void EventLog::forward_relayed()
{
    char buffer[4096];
    for (const Relay& relay : relays_) {
        for (;;) {
            const ssize_t got = ::read(relay.from, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            write_on(relay.to, {buffer, static_cast<std::size_t>(got)});
        }
    }
}

// A program that writes much and makes no event meanwhile must not stall on a full pipe.
void EventLog::relay_meanwhile(const std::stop_token& stop)
{
    block_process_signals();
    std::vector<pollfd> watched{{relay_wake_, POLLIN, 0}};
    {
        const std::lock_guard lock(relaying_);
        for (const Relay& relay : relays_)
            watched.push_back({relay.from, POLLIN, 0});
    }
    while (!stop.stop_requested()) {
        if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR)
            return;
        std::uint64_t wakes = 0;
        [[maybe_unused]] const auto got = ::read(relay_wake_, &wakes, sizeof wakes);
        const std::lock_guard lock(relaying_);
        forward_relayed();
        // A pipe whose writers have all gone stays readable: it is left alone until the end.
        for (std::size_t i = 1; i < watched.size(); ++i)
            if (watched[i].revents & POLLHUP)
                watched[i].fd = -1;
    }
}

void EventLog::finish_relays()
{
    stop_relay_thread();
    const std::lock_guard lock(relaying_);
    for (Relay& relay : relays_) {
        if (relay.program_end >= 0)
            ::close(std::exchange(relay.program_end, -1));
    }
    // Every writer is gone now: the rest is in the pipes.
    forward_relayed();
}

void EventLog::write(const Event& event, pid_t task)
{
    switch (delivery_) {
    case Delivery::none: return;
    case Delivery::each_line: write_all(prefix_ + log_line(event, task) + '\n'); return;
    case Delivery::blocks:
        held_back_ += prefix_;
        held_back_ += log_line(event, task);
        held_back_ += '\n';
        if (held_back_.size() >= block_size)
            flush();
        return;
    }
}

void EventLog::flush() { write_all(std::exchange(held_back_, {})); }

void EventLog::write_all(std::string_view text)
{
    // What the program wrote before the stop that made this line goes first.
    std::unique_lock lock(relaying_, std::defer_lock);
    if (!relays_.empty()) {
        lock.lock();
        forward_relayed();
    }
    while (!text.empty()) {
        const ssize_t written = ::write(fd_, text.data(), text.size());
        if (written >= 0) {
            text.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            throw_errno("write(" + name_ + ")");
        // A FIFO opened without blocking, whose reader is behind.
        int wait_ms = -1;
        if (deadline_) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
            wait_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        pollfd writable{fd_, POLLOUT, 0};
        const int ready = ::poll(&writable, 1, wait_ms);
        if (ready == 0)
            throw std::runtime_error("write(" + name_ + "): its reader took no line until the time limit");
        if (ready < 0 && errno != EINTR)
            throw_errno("poll(" + name_ + ")");
    }
}

}  // namespace portsim
