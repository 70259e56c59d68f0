#include "portsim/instruction.hpp"

namespace portsim {

namespace {

constexpr std::uint8_t operand_size_prefix = 0x66;

// The prefixes that the CPU takes on IN and OUT: operand size, and without effect there,
// address size, REP/REPNE, segment overrides and REX (REX.W does not widen a port access).
// LOCK is not among them: with IN or OUT it raises #UD, which is no port fault.
bool is_accepted_prefix(std::uint8_t byte)
{
    switch (byte) {
    case operand_size_prefix:
    case 0x67:
    case 0xF2:
    case 0xF3:
    case 0x26:
    case 0x2E:
    case 0x36:
    case 0x3E:
    case 0x64:
    case 0x65: return true;
    default: return (byte & 0xF0) == 0x40;
    }
}

}  // namespace

Decoding decode_port_instruction(std::span<const std::uint8_t> code)
{
    std::size_t at = 0;
    bool operand_size_16 = false;
    for (; at < code.size() && is_accepted_prefix(code[at]); ++at)
        operand_size_16 = operand_size_16 || code[at] == operand_size_prefix;
    if (at >= code.size())
        return {.instruction = std::nullopt, .wants_more = at < max_instruction_length};

    const std::uint8_t opcode = code[at++];
    // E4-E7 carry the port as imm8, EC-EF take it from DX; bit 0 picks the wide form, bit 1 OUT.
    const bool immediate = (opcode & 0xFC) == 0xE4;
    if (!immediate && (opcode & 0xFC) != 0xEC)
        return {};

    PortInstruction instruction{
        .direction = (opcode & 2) ? Direction::out : Direction::in,
        .width = (opcode & 1) ? (operand_size_16 ? 2u : 4u) : 1u,
        .immediate_port = std::nullopt,
        .length = at,
    };
    if (immediate) {
        if (at >= code.size())
            return {.instruction = std::nullopt, .wants_more = at < max_instruction_length};
        instruction.immediate_port = code[at];
        instruction.length = at + 1;
    }
    // Longer than the CPU takes: #GP of its own, no port access.
    if (instruction.length > max_instruction_length)
        return {};
    return {.instruction = instruction};
}

}  // namespace portsim
