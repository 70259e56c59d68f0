// The port instruction at a trapped program's instruction pointer, read from its memory at every
// trap: the CPU ran what memory held then, whichever mapping of it was written meanwhile.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "instruction.hpp"

namespace portsim {

// Read up to the page's end first, and into the next page only when the decoder needs more:
// whatever lies past the instruction is none of ours to read, and a read is not always without
// effect (it may fault in a page of a file). 32-bit code goes on at address 0 after 4 GiB.
Decoding fetch_port_instruction(pid_t tid, std::uint64_t address, CodeMode mode);

}  // namespace portsim
