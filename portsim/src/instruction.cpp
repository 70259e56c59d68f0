#include "portsim/instruction.hpp"

namespace portsim {

namespace {

constexpr std::uint8_t operand_size_prefix = 0x66;

bool is_rex(std::uint8_t byte) { return (byte & 0xF0) == 0x40; }

}  // namespace

std::optional<PortInstruction> decode_port_instruction(std::span<const std::uint8_t> code)
{
    std::size_t at = 0;
    bool operand_size_16 = false;
    for (; at < code.size() && at < max_instruction_length; ++at) {
        if (code[at] == operand_size_prefix)
            operand_size_16 = true;
        else if (!is_rex(code[at]))
            break;
    }
    if (at >= code.size())
        return std::nullopt;

    const std::uint8_t opcode = code[at++];
    // E4-E7 carry the port as imm8, EC-EF take it from DX; bit 0 picks the wide form, bit 1 OUT.
    const bool immediate = (opcode & 0xFC) == 0xE4;
    if (!immediate && (opcode & 0xFC) != 0xEC)
        return std::nullopt;

    PortInstruction instruction{
        .direction = (opcode & 2) ? Direction::out : Direction::in,
        .width = (opcode & 1) ? (operand_size_16 ? 2u : 4u) : 1u,
        .immediate_port = std::nullopt,
        .length = at,
    };
    if (immediate) {
        if (at >= code.size())
            return std::nullopt;
        instruction.immediate_port = code[at];
        instruction.length = at + 1;
    }
    if (instruction.length > max_instruction_length)
        return std::nullopt;
    return instruction;
}

}  // namespace portsim
