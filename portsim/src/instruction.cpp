#include "instruction.hpp"

namespace portsim {

namespace {

constexpr std::uint8_t operand_size_prefix = 0x66;

constexpr std::uint16_t code_segment_64 = 0x33;
constexpr std::uint16_t code_segment_32 = 0x23;

// The prefixes that the CPU takes on IN and OUT: operand size, and without effect there,
// address size, REP/REPNE, segment overrides and in 64-bit code REX (REX.W does not widen a
// port access). LOCK is not among them: with IN or OUT it raises #UD, which is no port fault.
bool is_accepted_prefix(std::uint8_t byte, CodeMode mode)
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
    default: return mode == CodeMode::bits64 && (byte & 0xF0) == 0x40;
    }
}

}  // namespace

std::optional<CodeMode> code_mode(std::uint16_t code_segment)
{
    switch (code_segment) {
    case code_segment_64: return CodeMode::bits64;
    case code_segment_32: return CodeMode::bits32;
    default: return std::nullopt;
    }
}

Decoding decode_port_instruction(std::span<const std::uint8_t> code, CodeMode mode)
{
    std::size_t at = 0;
    bool operand_size_16 = false;
    for (; at < code.size() && is_accepted_prefix(code[at], mode); ++at)
        operand_size_16 = operand_size_16 || code[at] == operand_size_prefix;
    if (at >= code.size())
        return {.instruction = std::nullopt, .wants_more = at < max_instruction_length};

    const std::uint8_t opcode = code[at++];
    // E4-E7 carry the port as imm8, EC-EF take it from DX; bit 0 picks the wide form, bit 1 OUT.
    const bool immediate = (opcode & 0xFC) == 0xE4;
    if (!immediate && (opcode & 0xFC) != 0xEC)
        return {};

    // Wide forms move 32 bits, or 16 after 0x66, in both modes' code segments.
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
