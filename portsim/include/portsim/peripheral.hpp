// What is on the far end of the cable: whatever drives the port's input lines.
#pragma once

#include <cstdint>
#include <optional>

#include "portsim/script.hpp"

namespace portsim {

class Latches;

// The input lines a read may take from the far end: the status lines, or the data lines while
// control bit 5 makes them inputs.
enum class InputLines { status, data };

class Peripheral {
public:
    Peripheral() = default;
    virtual ~Peripheral() = default;
    Peripheral(const Peripheral&) = delete;
    Peripheral& operator=(const Peripheral&) = delete;

    // Each write to one of the block's registers, at the address the program wrote.
    virtual void write(std::uint16_t port, std::uint8_t value) = 0;
    // A read of the lines it drives, at `port`, with the latches as they are now. Nothing at the
    // first read after its end, once: that read does not complete.
    virtual std::optional<std::uint8_t> read(InputLines lines, std::uint16_t port, const Latches& latches) = 0;
    // The status lines' levels where they are wired to the latches and so known before any read.
    virtual std::optional<std::uint8_t> wired_status(const Latches& /*latches*/) const { return std::nullopt; }
    // The program has ended: the far end is let go of. Throws where it ends badly.
    virtual void finish() {}
};

// Scripts replayed on the input lines: status reads take the status script's values (0 without
// one), data input reads the data-in script's (0xFF, pulled up, without one).
class ScriptedLines : public Peripheral {
public:
    ScriptedLines(const std::optional<ValueScript::Source>& status, const std::optional<ValueScript::Source>& data_in);

    void write(std::uint16_t /*port*/, std::uint8_t /*value*/) override {}
    std::optional<std::uint8_t> read(InputLines lines, std::uint16_t port, const Latches& latches) override;

private:
    std::optional<ValueScript> status_;
    std::optional<ValueScript> data_in_;
};

// A loopback plug: status bits 3-6 follow D0-D3 and bit 7 follows NOT D4 (BUSY is inverted by the
// port); the data lines, as inputs, still read the data-in script.
class LoopbackPlug : public ScriptedLines {
public:
    explicit LoopbackPlug(const std::optional<ValueScript::Source>& data_in) : ScriptedLines(std::nullopt, data_in) {}

    std::optional<std::uint8_t> read(InputLines lines, std::uint16_t port, const Latches& latches) override;
    std::optional<std::uint8_t> wired_status(const Latches& latches) const override;
};

}  // namespace portsim
