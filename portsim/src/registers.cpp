#include "portsim/registers.hpp"

#include <sys/ptrace.h>

#include <string>

#include "system_call_error.hpp"

namespace portsim {

Registers Registers::fetch(pid_t tid)
{
    Registers registers;
    if (::ptrace(PTRACE_GETREGS, tid, nullptr, &registers.regs_) != 0)
        throw_errno("ptrace(PTRACE_GETREGS, " + std::to_string(tid) + ")");
    return registers;
}

void Registers::store(pid_t tid) const
{
    if (::ptrace(PTRACE_SETREGS, tid, nullptr, &regs_) != 0)
        throw_errno("ptrace(PTRACE_SETREGS, " + std::to_string(tid) + ")");
}

unsigned long Registers::argument(unsigned index) const
{
    switch (index) {
    case 0: return regs_.rdi;
    case 1: return regs_.rsi;
    case 2: return regs_.rdx;
    case 3: return regs_.r10;
    case 4: return regs_.r8;
    default: return regs_.r9;
    }
}

void Registers::skip_syscall(long result)
{
    regs_.orig_rax = static_cast<unsigned long long>(-1);
    regs_.rax = static_cast<unsigned long long>(result);
}

void Registers::set_accumulator(std::uint32_t value, unsigned width)
{
    switch (width) {
    case 1: regs_.rax = (regs_.rax & ~0xFFull) | (value & 0xFFu); break;
    case 2: regs_.rax = (regs_.rax & ~0xFFFFull) | (value & 0xFFFFu); break;
    default: regs_.rax = value; break;
    }
}

}  // namespace portsim
