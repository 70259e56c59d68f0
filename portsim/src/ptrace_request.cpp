/*
 * Wraps ptrace so that one rule judges every failure: ESRCH becomes TaskGone, and any other error
 * becomes a system error naming the request and the task. Peeking and signal-info requests first
 * map their own expected failures to an empty result.
 */
#include "ptrace_request.hpp"

#include <sys/ptrace.h>

#include <cerrno>
#include <string>

#include "system_call_error.hpp"

namespace portsim {

namespace {

const char* ptrace_request_name(int request)
{
    switch (request) {
    case PTRACE_CONT: return "PTRACE_CONT";
    case PTRACE_GETREGS: return "PTRACE_GETREGS";
    case PTRACE_SETREGS: return "PTRACE_SETREGS";
    case PTRACE_GETSIGINFO: return "PTRACE_GETSIGINFO";
    case PTRACE_GETEVENTMSG: return "PTRACE_GETEVENTMSG";
    case PTRACE_SETOPTIONS: return "PTRACE_SETOPTIONS";
    case PTRACE_PEEKTEXT: return "PTRACE_PEEKTEXT";
    default: return "ptrace request";
    }
}

[[noreturn]] void fail(int request, pid_t tid, int error)
{
    if (error == ESRCH)
        throw TaskGone{};
    throw_errno(std::string("ptrace(") + ptrace_request_name(request) + ", " + std::to_string(tid) + ")", error);
}

}  // namespace

long ptrace_request(int request, pid_t tid, void* address, void* data)
{
    // For the requests sent through here, -1 is always a failure; PEEKTEXT, where -1 can be data,
    // has its own path.
    const long result = ::ptrace(static_cast<__ptrace_request>(request), tid, address, data);
    if (result == -1)
        fail(request, tid, errno);
    return result;
}

long ptrace_request(int request, pid_t tid, long data)
{
    // ptrace takes a number through its pointer argument.
    return ptrace_request(request, tid, nullptr, reinterpret_cast<void*>(data));  // NOLINT(performance-no-int-to-ptr)
}

std::optional<long> ptrace_peek(pid_t tid, unsigned long address)
{
    // The word itself is the result: a failure shows only in errno.
    errno = 0;
    const long word = ::ptrace(PTRACE_PEEKTEXT, tid, address, nullptr);
    // EIO or EFAULT mean an unmapped address and give none. A word of -1 with errno still 0 is a
    // valid value.
    if (errno == EIO || errno == EFAULT)
        return std::nullopt;
    if (errno != 0)
        fail(PTRACE_PEEKTEXT, tid, errno);
    return word;
}

std::optional<siginfo_t> ptrace_signal_info(pid_t tid)
{
    siginfo_t info{};
    if (::ptrace(PTRACE_GETSIGINFO, tid, nullptr, &info) == 0)
        return info;
    // Only EINVAL yields none; ESRCH still throws TaskGone.
    if (errno != EINVAL)
        fail(PTRACE_GETSIGINFO, tid, errno);
    return std::nullopt;
}

}  // namespace portsim
