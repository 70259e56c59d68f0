#include "portsim/event_log.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "system_call_error.hpp"

namespace portsim {

namespace {

// Large enough that a write costs little beside the thousands of lines it carries, small enough to
// hold back in a run without end.
constexpr std::size_t block_size = std::size_t{64} * 1024;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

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
