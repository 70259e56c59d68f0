/*
 * Supplies the modelled port's input lines. Scripted lines replay status and data values from
 * optional scripts, and the loopback plug derives status from the data latch instead of a script.
 */
#include "portsim/peripheral.hpp"

#include "portsim/port_block.hpp"

namespace portsim {

ScriptedLines::ScriptedLines(const std::optional<ValueScript::Source>& status,
                             const std::optional<ValueScript::Source>& data_in)
{
    if (status)
        status_.emplace(*status);
    if (data_in)
        data_in_.emplace(*data_in);
}

std::optional<std::uint8_t> ScriptedLines::read(InputLines lines, std::uint16_t /*port*/, const Latches& /*latches*/)
{
    if (lines == InputLines::status)
        return status_ ? status_->next() : 0;
    return data_in_ ? data_in_->next() : PortBlock::empty_bus;
}

std::optional<std::uint8_t> LoopbackPlug::read(InputLines lines, std::uint16_t port, const Latches& latches)
{
    if (lines == InputLines::status)
        return PortBlock::loopback_status(latches.data());
    return ScriptedLines::read(lines, port, latches);
}

std::optional<std::uint8_t> LoopbackPlug::wired_status(const Latches& latches) const
{
    return PortBlock::loopback_status(latches.data());
}

}  // namespace portsim
