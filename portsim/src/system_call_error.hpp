#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace portsim {

// Throws for a failed call, naming the call and its arguments: "ptrace(PTRACE_GETREGS, 4711): No such process".
[[noreturn]] inline void throw_errno(const std::string& call, int error = errno)
{
    throw std::system_error(error, std::generic_category(), call);
}

}  // namespace portsim
