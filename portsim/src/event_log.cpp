#include "portsim/event_log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "poll_deadline.hpp"
#include "same_file.hpp"
#include "system_call_error.hpp"
#include "write_all.hpp"

namespace portsim {

namespace {

// Large enough that a write costs little beside the thousands of lines it carries, small enough to
// hold back in a run without end.
constexpr std::size_t block_size = std::size_t{64} * 1024;

}  // namespace

EventLog::EventLog(int fd, std::string name, std::string prefix, std::chrono::milliseconds patience,
                   std::initializer_list<int> program_outputs, OutputRelay* relay)
    : fd_(fd),
      name_(std::move(name)),
      prefix_(std::move(prefix)),
      delivery_(delivery_for(fd, program_outputs)),
      relay_(relay)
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
    case Delivery::each_line: write_text(prefix_ + log_line(event, task) + '\n'); return;
    case Delivery::blocks:
        held_back_ += prefix_;
        held_back_ += log_line(event, task);
        held_back_ += '\n';
        if (held_back_.size() >= block_size)
            flush();
        return;
    }
}

void EventLog::flush() { write_text(std::exchange(held_back_, {})); }

void EventLog::write_text(std::string_view text)
{
    // What the program wrote before the stop that made this line goes first.
    const auto held = relay_ ? relay_->forward_and_hold() : std::unique_lock<std::mutex>();
    for (int error = 0; (error = write_all(fd_, text)) != 0;) {
        if (error != EAGAIN)
            throw_errno("write(" + name_ + ")", error);
        // A FIFO opened without blocking, whose reader is behind.
        pollfd writable{fd_, POLLOUT, 0};
        const int ready = ::poll(&writable, 1, poll_timeout(deadline_));
        if (ready == 0)
            throw std::runtime_error("write(" + name_ + "): its reader took no line until the time limit");
        if (ready < 0 && errno != EINTR)
            throw_errno("poll(" + name_ + ")");
    }
}

}  // namespace portsim
