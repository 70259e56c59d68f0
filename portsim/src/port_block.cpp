#include "portsim/port_block.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "system_call_error.hpp"

namespace portsim {

Latches::Latches(const std::optional<std::filesystem::path>& state_file)
{
    if (state_file)
        map(*state_file);
}

void Latches::map(const std::filesystem::path& state_file)
{
    const int fd = ::open(state_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        throw_errno("open(\"" + state_file.string() + "\", O_RDWR|O_CREAT)");
    struct stat status {};
    if (::fstat(fd, &status) != 0 ||
        (status.st_size < static_cast<off_t>(file_size) && ::ftruncate(fd, file_size) != 0)) {
        const int error = errno;
        ::close(fd);
        throw_errno("ftruncate(\"" + state_file.string() + "\", 2)", error);
    }
    void* mapped = ::mmap(nullptr, file_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int error = errno;
    ::close(fd);
    if (mapped == MAP_FAILED)
        throw_errno("mmap(\"" + state_file.string() + "\", MAP_SHARED)", error);
    bytes_ = static_cast<unsigned char*>(mapped);
}

Latches::~Latches()
{
    if (bytes_ != own_)
        ::munmap(bytes_, file_size);
}

// Another process may write the file at any moment: every access is atomic.
std::uint8_t Latches::data() const { return std::atomic_ref(bytes_[0]).load(); }
std::uint8_t Latches::control() const { return std::atomic_ref(bytes_[1]).load(); }
void Latches::set_data(std::uint8_t value) { std::atomic_ref(bytes_[0]).store(value); }
void Latches::set_control(std::uint8_t value) { std::atomic_ref(bytes_[1]).store(value); }

PortBlock::PortBlock(const Setup& setup) : latches_(setup.state_file), loopback_(setup.loopback)
{
    if (setup.status_script && !loopback_)
        status_script_.emplace(*setup.status_script);
}

std::uint8_t PortBlock::loopback_status(std::uint8_t data)
{
    const unsigned d0_to_d3 = data & 0x0Fu;
    const unsigned not_d4 = (~data >> 4) & 1u;
    return static_cast<std::uint8_t>(d0_to_d3 << 3 | not_d4 << 7);
}

std::optional<std::uint8_t> PortBlock::read_status()
{
    if (loopback_)
        return loopback_status(latches_.data());
    if (!status_script_)
        return 0;
    return status_script_->next();
}

std::optional<std::uint8_t> PortBlock::read(std::uint16_t port)
{
    switch (port) {
    case data_port: return latches_.data();
    case status_port: return read_status();
    case control_port: return latches_.control();
    default: return empty_bus;
    }
}

void PortBlock::write(std::uint16_t port, std::uint8_t value)
{
    // The status register is read-only; a write to it, or to the empty bus, goes nowhere.
    if (port == data_port)
        latches_.set_data(value);
    else if (port == control_port)
        latches_.set_control(value);
}

}  // namespace portsim
