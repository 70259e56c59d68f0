/*
 * Holds a stopped tracee's x86-64 registers, fetched and written back through ptrace, with
 * accessors for system-call arguments and port-instruction operands.
 */
#include "registers.hpp"

#include <sys/ptrace.h>

#include "ptrace_request.hpp"

namespace portsim {

Registers Registers::fetch(pid_t tid)
{
    Registers registers;
    ptrace_request(PTRACE_GETREGS, tid, nullptr, &registers.regs_);
    return registers;
}

void Registers::store(pid_t tid) const
{
    ptrace_request(PTRACE_SETREGS, tid, nullptr, const_cast<user_regs_struct*>(&regs_));
}

unsigned long Registers::argument(unsigned index) const
{
    switch (index) {
    // Arguments follow the x86-64 Linux system-call order; any index above 4 gives r9.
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
    // An orig_rax of -1 makes the kernel run no call on resume, which leaves rax as the result.
    regs_.orig_rax = static_cast<unsigned long long>(-1);
    regs_.rax = static_cast<unsigned long long>(result);
}

void Registers::advance(std::uint64_t bytes, CodeMode mode)
{
    regs_.rip += bytes;
    // For example, rip 0xFFFFFFFF advanced by 1 becomes 0 in 32-bit code.
    if (mode == CodeMode::bits32)
        regs_.rip &= 0xFFFFFFFFu;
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
