// The modelled parallel port register block, at 0x378-0x37A unless moved, and the empty bus around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "portsim/peripheral.hpp"
#include "portsim/script.hpp"

namespace portsim {

// The data and control latches: private to one run, or kept in a small file that every
// run naming it reads and writes at each access, so that one run's writes are seen by another
// while both go on.
class Latches {
public:
    // Without a state file the latches are this run's own. A state file is made if it is
    // missing or empty; one of any other size is refused (std::runtime_error).
    explicit Latches(const std::optional<std::filesystem::path>& state_file);
    ~Latches();
    Latches(const Latches&) = delete;
    Latches& operator=(const Latches&) = delete;

    // A state file that another process has cut short ends the run: std::runtime_error.
    std::uint8_t data() const { return load(0); }
    std::uint8_t control() const { return load(1); }
    void set_data(std::uint8_t value) { store(0, value); }
    void set_control(std::uint8_t value) { store(1, value); }

    static constexpr std::size_t file_size = 2;  // data, then control

private:
    std::uint8_t load(std::size_t index) const;
    void store(std::size_t index, std::uint8_t value);

    unsigned char own_[file_size] = {};
    int fd_ = -1;
    std::string path_;
};

class PortBlock {
public:
    // The first PC port's address; a card's port sits elsewhere (0x278, or an address of its own).
    static constexpr std::uint16_t default_base = 0x378;
    // The registers' places from the block's base.
    static constexpr std::uint16_t data_offset = 0;
    static constexpr std::uint16_t status_offset = 1;
    static constexpr std::uint16_t control_offset = 2;
    static constexpr std::uint8_t empty_bus = 0xFF;
    static constexpr std::uint8_t data_lines_in = 0x20;  // the control bit that turns the data lines into inputs
    static constexpr std::uint8_t control_pins = 0x0F;   // the control bits that are pins: 1, 14, 16, 17

    struct Setup {
        // Each status read takes the script's next value (see ValueScript); none means status reads 0 forever.
        std::optional<ValueScript::Source> status_script;
        // With control bit 5 set the data lines are inputs: each data read takes this script's next
        // value; none means they read 0xFF, pulled up with nothing attached.
        std::optional<ValueScript::Source> data_in_script;
        // Status follows the data latch as a loopback plug wires it; the status script is then not used.
        bool loopback = false;
        std::optional<std::filesystem::path> state_file;
        // The data register's address; the block's three registers start there, and every other
        // port, 0x378 too when the block is moved, is the empty bus.
        std::uint16_t base = default_base;
    };

    // The levels on the connector's pins, as a probe there would see them: each in its register's
    // bit position, 1 for a high pin, the port's inversions undone.
    struct Pins {
        std::uint8_t data;                   // pins 2-9 (D0-D7): the latch, or the input lines
        std::optional<std::uint8_t> status;  // bits 3-7: pins 15, 13, 12, 10, 11; none before a first read
        std::uint8_t control;                // bits 0-3: pins 1, 14, 16, 17
        bool operator==(const Pins&) const = default;
    };

    // The input lines are driven by `far_end`; without one, by the setup's scripts or loopback plug.
    explicit PortBlock(const Setup& setup, std::unique_ptr<Peripheral> far_end = nullptr);

    // Nothing at the first read after a script's last value: that read does not complete.
    // Throws ScriptError when the script's file is malformed or cannot be read.
    std::optional<std::uint8_t> read(std::uint16_t port);
    void write(std::uint16_t port, std::uint8_t value);
    std::uint16_t base() const { return base_; }

    // The program has ended: the far end is let go of. Throws where it ends badly.
    void finish() { far_end_->finish(); }

    // The pins now. Input lines show what the last read of them gave: data inputs are pulled up
    // until read, status is unknown until read (but for the loopback plug, which wires it at once).
    Pins pins() const;

    // Status bits 3-6 = D0-D3, bit 7 = NOT D4 (BUSY is inverted by the port), bits 0-2 read 0.
    static std::uint8_t loopback_status(std::uint8_t data);

private:
    std::optional<std::uint8_t> read_status();
    std::optional<std::uint8_t> read_data();

    Latches latches_;
    std::unique_ptr<Peripheral> far_end_;
    std::uint16_t base_;
    std::uint8_t data_inputs_ = empty_bus;
    std::optional<std::uint8_t> status_inputs_;
};

}  // namespace portsim
