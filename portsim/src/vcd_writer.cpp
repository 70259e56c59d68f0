#include "vcd_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "system_call_error.hpp"
#include "write_all.hpp"

namespace portsim {

namespace {

enum class Register { data, status, control };

struct Line {
    const char* name;  // its pin and signal, as the man page's table has them
    Register source;
    unsigned bit;
};

constexpr std::array<Line, 17> lines{{
    {"p2_D0", Register::data, 0},
    {"p3_D1", Register::data, 1},
    {"p4_D2", Register::data, 2},
    {"p5_D3", Register::data, 3},
    {"p6_D4", Register::data, 4},
    {"p7_D5", Register::data, 5},
    {"p8_D6", Register::data, 6},
    {"p9_D7", Register::data, 7},
    {"p15_nERROR", Register::status, 3},
    {"p13_SELECT", Register::status, 4},
    {"p12_PAPEROUT", Register::status, 5},
    {"p10_nACK", Register::status, 6},
    {"p11_BUSY", Register::status, 7},
    {"p1_nSTROBE", Register::control, 0},
    {"p14_nAUTOFD", Register::control, 1},
    {"p16_nINIT", Register::control, 2},
    {"p17_nSELECTIN", Register::control, 3},
}};

// Short names for the lines in the file's value changes: A, B, C, ...
char code(std::size_t line) { return static_cast<char>('A' + line); }

char level(const PortBlock::Pins& pins, const Line& line)
{
    std::optional<std::uint8_t> levels = pins.status;
    if (line.source == Register::data)
        levels = pins.data;
    else if (line.source == Register::control)
        levels = pins.control;
    if (!levels)
        return 'x';
    return (*levels >> line.bit) & 1u ? '1' : '0';
}

// Written out in pieces this large: a long run is not held in memory.
constexpr std::size_t write_size = std::size_t{64} * 1024;

}  // namespace

VcdWriter::VcdWriter(const std::filesystem::path& path, VcdClock clock) : name_(path.string()), clock_(clock)
{
    fd_.reset(::open(name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd_.valid())
        throw_errno("open(\"" + name_ + "\")");
    pending_ = "$comment the pins of the parallel port at 0x378, as levels on its DB-25 connector $end\n";
    pending_ += clock_ == VcdClock::accesses ? "$comment time: one tick per port access $end\n"
                                             : "$comment time: microseconds since the program started $end\n";
    pending_ += "$timescale 1 us $end\n$scope module parport $end\n";
    for (std::size_t line = 0; line < lines.size(); ++line)
        pending_ += std::string("$var wire 1 ") + code(line) + ' ' + lines[line].name + " $end\n";
    pending_ += "$upscope $end\n$enddefinitions $end\n";
}

VcdWriter::~VcdWriter()
{
    if (!finished_) {
        try {
            finish();
        } catch (const std::exception&) {
            // The run's own error is on its way out, and says more than this one would.
        }
    }
}

void VcdWriter::start(const PortBlock::Pins& pins)
{
    start_ = std::chrono::steady_clock::now();
    pending_ += "#0\n$dumpvars\n";
    for (std::size_t line = 0; line < lines.size(); ++line) {
        levels_ += level(pins, lines[line]);
        pending_ += levels_.back();
        pending_ += code(line);
        pending_ += '\n';
    }
    pending_ += "$end\n";
}

void VcdWriter::sample(const PortBlock::Pins& pins)
{
    ++accesses_;
    bool stamped = false;
    for (std::size_t line = 0; line < lines.size(); ++line) {
        const char now = level(pins, lines[line]);
        if (now == levels_[line])
            continue;
        if (!stamped)
            stamp(accesses_);
        stamped = true;
        levels_[line] = now;
        pending_ += now;
        pending_ += code(line);
        pending_ += '\n';
    }
    if (pending_.size() >= write_size)
        write_out();
}

void VcdWriter::finish()
{
    finished_ = true;
    // A file whose program never started has its header alone.
    if (!levels_.empty())
        stamp(accesses_ + 1);
    write_out();
}

// In microseconds each stamp comes after the one before: two accesses within one microsecond are
// a microsecond apart, so that a short pulse never vanishes from the picture.
void VcdWriter::stamp(std::uint64_t tick)
{
    std::uint64_t time = tick;
    if (clock_ == VcdClock::microseconds)
        time = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count());
    last_stamp_ = std::max(time, last_stamp_ + 1);
    pending_ += '#' + std::to_string(last_stamp_) + '\n';
}

void VcdWriter::write_out()
{
    std::string_view text = pending_;
    if (const int error = write_all(fd_.get(), text))
        throw_errno("write(\"" + name_ + "\")", error);
    pending_.clear();
}

}  // namespace portsim
