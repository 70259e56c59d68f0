// The general registers of a stopped tracee, fetched and stored through ptrace.
#pragma once

#include <sys/types.h>
#include <sys/user.h>

#include <cstdint>

#include "instruction.hpp"

namespace portsim {

class Registers {
public:
    static Registers fetch(pid_t tid);
    void store(pid_t tid) const;

    // At a system-call stop.
    long syscall_number() const { return static_cast<long>(regs_.orig_rax); }
    unsigned long argument(unsigned index) const;
    // The call never reaches the kernel; the program sees `result` (0 or a negative errno).
    void skip_syscall(long result);

    // At a port instruction.
    std::uint64_t instruction_pointer() const { return regs_.rip; }
    std::uint16_t code_segment() const { return static_cast<std::uint16_t>(regs_.cs); }
    // Past the instruction; 32-bit code's EIP wraps at 4 GiB.
    void advance(std::uint64_t bytes, CodeMode mode);
    std::uint16_t dx() const { return static_cast<std::uint16_t>(regs_.rdx); }
    std::uint32_t eax() const { return static_cast<std::uint32_t>(regs_.rax); }
    // Writes AL, AX or EAX as IN does: a 32-bit result clears the upper half of RAX,
    // the narrower ones keep the bits above them.
    void set_accumulator(std::uint32_t value, unsigned width);

private:
    user_regs_struct regs_{};
};

}  // namespace portsim
