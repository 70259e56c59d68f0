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

// What the bytes at the instruction pointer hold.
struct Decoding {
    std::optional<PortInstruction> instruction;
    // The bytes end where a port instruction could still go on: read further and decode again.
    bool wants_more = false;

    bool operator==(const Decoding&) const = default;
};

// Decodes IN and OUT (opcodes E4-E7, EC-EF) with every prefix that the CPU takes on them, from
// as many bytes as could be read; anything else, string port instructions included, is not one
// of ours.
Decoding decode_port_instruction(std::span<const std::uint8_t> code);

}  // namespace portsim
