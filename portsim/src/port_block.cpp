#include "portsim/port_block.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "owned_fd.hpp"
#include "system_call_error.hpp"

namespace portsim {

Latches::Latches(const std::optional<std::filesystem::path>& state_file)
{
    if (!state_file)
        return;
    path_ = state_file->string();
    OwnedFd file(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!file.valid())
        throw_errno("open(\"" + path_ + "\", O_RDWR|O_CREAT)");
    struct stat status {};
    if (::fstat(file.get(), &status) != 0)
        throw_errno("fstat(\"" + path_ + "\")");
    // Anything but a port state would be overwritten by the first access.
    if (status.st_size != 0 && status.st_size != static_cast<off_t>(file_size))
        throw std::runtime_error("state file \"" + path_ + "\" holds " + std::to_string(status.st_size) +
                                 " bytes, not the " + std::to_string(file_size) + " of a port state");
    if (status.st_size == 0 && ::ftruncate(file.get(), file_size) != 0)
        throw_errno("ftruncate(\"" + path_ + "\", 2)");
    fd_ = file.release();
}

Latches::~Latches()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// A one-byte read or write of the file is atomic against another process's.
std::uint8_t Latches::load(std::size_t index) const
{
    if (fd_ < 0)
        return own_[index];
    unsigned char value = 0;
    const ssize_t got = ::pread(fd_, &value, 1, static_cast<off_t>(index));
    if (got < 0)
        throw_errno("pread(\"" + path_ + "\")");
    if (got == 0)
        throw std::runtime_error("state file \"" + path_ + "\" was cut short during the run");
    return value;
}

void Latches::store(std::size_t index, std::uint8_t value)
{
    if (fd_ < 0) {
        own_[index] = value;
        return;
    }
    if (::pwrite(fd_, &value, 1, static_cast<off_t>(index)) != 1)
        throw_errno("pwrite(\"" + path_ + "\")");
}

namespace {

// The loopback plug leaves the status script unused, and unopened.
std::unique_ptr<Peripheral> far_end_of(const PortBlock::Setup& setup)
{
    if (setup.loopback)
        return std::make_unique<LoopbackPlug>(setup.data_in_script);
    return std::make_unique<ScriptedLines>(setup.status_script, setup.data_in_script);
}

}  // namespace

PortBlock::PortBlock(const Setup& setup, std::unique_ptr<Peripheral> far_end)
    : latches_(setup.state_file), far_end_(far_end ? std::move(far_end) : far_end_of(setup)), base_(setup.base)
{
}

std::uint8_t PortBlock::loopback_status(std::uint8_t data)
{
    const unsigned d0_to_d3 = data & 0x0Fu;
    const unsigned not_d4 = (~data >> 4) & 1u;
    return static_cast<std::uint8_t>(d0_to_d3 << 3 | not_d4 << 7);
}

std::optional<std::uint8_t> PortBlock::read_status()
{
    const auto value = far_end_->read(InputLines::status, static_cast<std::uint16_t>(base_ + status_offset), latches_);
    if (value)
        status_inputs_ = value;
    return value;
}

// Writes still set the latch when the lines are inputs; it drives them again once they are outputs.
std::optional<std::uint8_t> PortBlock::read_data()
{
    if (!(latches_.control() & data_lines_in))
        return latches_.data();
    const auto value = far_end_->read(InputLines::data, base_, latches_);
    if (value)
        data_inputs_ = *value;
    return value;
}

std::optional<std::uint8_t> PortBlock::read(std::uint16_t port)
{
    switch (port - base_) {
    case data_offset: return read_data();
    case status_offset: return read_status();
    case control_offset: return latches_.control();
    default: return empty_bus;
    }
}

// The port inverts BUSY (status bit 7), nSTROBE, nAUTOFD and nSELECTIN (control bits 0, 1, 3);
// status bits 0-2 and control bits 4-7 have no pin.
PortBlock::Pins PortBlock::pins() const
{
    constexpr std::uint8_t status_pins = 0xF8;
    constexpr std::uint8_t status_inverted = 0x80;
    constexpr std::uint8_t control_inverted = 0x0B;
    const std::uint8_t data = latches_.data();
    const std::uint8_t control = latches_.control();
    const auto wired = far_end_->wired_status(latches_);
    const auto status = wired ? wired : status_inputs_;
    Pins pins{control & data_lines_in ? data_inputs_ : data, std::nullopt,
              static_cast<std::uint8_t>((control ^ control_inverted) & control_pins)};
    if (status)
        pins.status = static_cast<std::uint8_t>((*status ^ status_inverted) & status_pins);
    return pins;
}

void PortBlock::write(std::uint16_t port, std::uint8_t value)
{
    // The status register is read-only; a write to it, or to the empty bus, goes nowhere. The far
    // end sees the block's writes all the same, after the latch has taken them.
    if (port == base_ + data_offset)
        latches_.set_data(value);
    else if (port == base_ + control_offset)
        latches_.set_control(value);
    if (port >= base_ && port <= base_ + control_offset)
        far_end_->write(port, value);
}

}  // namespace portsim
