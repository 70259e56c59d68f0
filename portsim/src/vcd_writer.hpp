// The connector's pins over a run as a Value Change Dump (IEEE 1364), the text format that GTKWave,
// PulseView and sigrok-cli read: written as the run goes, the lines that changed at each access.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "bus_listener.hpp"
#include "owned_fd.hpp"
#include "portsim/port_block.hpp"
#include "portsim/vcd_clock.hpp"

namespace portsim {

// Hears the port bus: each access is a sample of the pins.
class VcdWriter : public BusListener {
public:
    // Makes the file and writes its header; throws std::system_error naming it.
    VcdWriter(const std::filesystem::path& path, VcdClock clock);
    // Ends the file validly where finish() was not reached, since an error is ending the run.
    ~VcdWriter() override;
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    // The program starts, with these levels: time 0.
    void start(const PortBlock::Pins& pins);
    // After each port access: the lines whose level it changed.
    void hear(const BusRecord& record) override
    {
        if (record.pins)
            sample(*record.pins);
    }
    // The run's end: a last time stamp, so that a reader shows the last levels for a while.
    // Throws std::system_error naming the file when it cannot be written.
    void finish();

private:
    void sample(const PortBlock::Pins& pins);
    void stamp(std::uint64_t tick);
    void write_out();

    OwnedFd fd_;
    std::string name_;
    VcdClock clock_;
    std::chrono::steady_clock::time_point start_;
    std::uint64_t accesses_ = 0;
    std::uint64_t last_stamp_ = 0;
    std::string levels_;  // each line's level as last written, '0', '1' or 'x'; empty before the start
    std::string pending_;
    bool finished_ = false;
};

}  // namespace portsim
