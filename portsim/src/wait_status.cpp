/*
 * Waits with waitpid(2) and __WALL, so clone children and threads count too, and retries whenever
 * a signal interrupts the wait; try_wait reports any other failure as no value, while wait_for
 * throws naming the call.
 */
#include "wait_status.hpp"

#include <cerrno>
#include <string>

#include "system_call_error.hpp"

namespace portsim {

std::optional<Waited> try_wait(pid_t pid)
{
    for (;;) {
        int status = 0;
        const pid_t tid = ::waitpid(pid, &status, __WALL);
        if (tid >= 0)
            return Waited{tid, WaitStatus(status)};
        // Any errno other than EINTR, such as ECHILD, ends the loop with no result.
        if (errno != EINTR)
            return std::nullopt;
    }
}

Waited wait_for(pid_t pid)
{
    if (const auto waited = try_wait(pid))
        return *waited;
    throw_errno(pid < 0 ? std::string("waitpid(-1, __WALL)") : "waitpid(" + std::to_string(pid) + ", __WALL)");
}

}  // namespace portsim
