// The port instructions of the program, read from its memory and decoded once per address and task.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "portsim/instruction.hpp"

namespace portsim {

class InstructionCache {
public:
    // The port instruction at `address` in `tid`'s memory, or none: from the cache, or read (no
    // further than is mapped) and decoded. Code in writable memory is read again every time.
    std::optional<PortInstruction> at(pid_t tid, std::uint64_t address);

    // Whether a system call may change what memory holds code: mappings, protections, a new program.
    static bool changes_code(int syscall_number);
    // After such a call, or at a task's end.
    void forget() { entries_.clear(); }
    void forget(pid_t tid);

private:
    std::map<std::pair<pid_t, std::uint64_t>, std::optional<PortInstruction>> entries_;
};

}  // namespace portsim
