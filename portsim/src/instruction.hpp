// Decoding of the x86 port instructions that trap in a process without port permission.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "portsim/event.hpp"

namespace portsim {

struct PortInstruction {
    Direction direction;
    unsigned width;                              // bytes moved: 1, 2 or 4
    std::optional<std::uint8_t> immediate_port;  // the port for the imm8 forms; else the port is DX
    std::size_t length;                          // bytes of the instruction, prefixes included

    bool operator==(const PortInstruction&) const = default;
};

// The longest x86 instruction; reading this many bytes at RIP always suffices.
inline constexpr std::size_t max_instruction_length = 15;

// How the CPU reads code: in 64-bit mode, or in the compatibility mode of 32-bit code.
enum class CodeMode { bits64, bits32 };

// The mode of code run in a code segment of a 64-bit process: the kernel's own two, __USER_CS
// (0x33) for 64-bit code and __USER32_CS (0x23) for 32-bit code, both based at 0, so that the
// instruction pointer is the flat address. None for any other, a segment of the program's own
// with a base and a default size of its own.
std::optional<CodeMode> code_mode(std::uint16_t code_segment);

// What the bytes at the instruction pointer hold.
struct Decoding {
    std::optional<PortInstruction> instruction;
    // The bytes end where a port instruction could still go on: read further and decode again.
    bool wants_more = false;

    bool operator==(const Decoding&) const = default;
};

// Decodes IN and OUT (opcodes E4-E7, EC-EF) with every prefix that the CPU takes on them, from
// as many bytes as could be read; anything else, string port instructions included, is not one
// of ours. In 32-bit code 0x40-0x4F are INC and DEC, not REX prefixes.
Decoding decode_port_instruction(std::span<const std::uint8_t> code, CodeMode mode = CodeMode::bits64);

}  // namespace portsim
