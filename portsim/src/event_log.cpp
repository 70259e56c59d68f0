#include "portsim/event_log.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "system_call_error.hpp"

namespace portsim {

EventLog::EventLog(int fd, std::string name, std::string prefix, std::chrono::milliseconds patience)
    : fd_(fd), name_(std::move(name)), prefix_(std::move(prefix))
{
    if (patience.count() > 0)
        deadline_ = std::chrono::steady_clock::now() + patience;
}

void EventLog::write(const Event& event) { write_all(prefix_ + to_string(event) + '\n'); }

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
