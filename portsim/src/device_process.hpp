// A device on the far end of the cable, modelled by a command of the user's: it is told of each
// access to the block, one line each, and answers the reads of the lines it drives.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "bus_listener.hpp"
#include "portsim/peripheral.hpp"
#include "portsim/vcd_clock.hpp"

namespace portsim {

// The time that a device's lines carry: microseconds since the program started, or, under the
// accesses clock, the number of the access under way as the waveform counts them (one an
// instruction or device file access), so that a device and a waveform of one run share a clock.
// It hears the port bus for the count; it is read under the model's lock, while the bus's listeners
// hear it after, on whichever thread delivers.
class DeviceClock : public BusListener {
public:
    explicit DeviceClock(VcdClock kind) : kind_(kind) {}

    void start() { start_ = std::chrono::steady_clock::now(); }
    void hear(const BusRecord& record) override
    {
        if (std::holds_alternative<PortEvent>(record.event))
            ++accesses_;
    }
    std::uint64_t now() const;

private:
    VcdClock kind_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::atomic<std::uint64_t> accesses_ = 0;
};

class DeviceProcess : public Peripheral {
public:
    // Starts `command` through /bin/sh -c, in a process group of its own so that the terminal's
    // keys reach the program alone, with its standard input and output piped to us. An answer is
    // waited for no longer than `patience` (zero: for ever), since the run is killed by then.
    DeviceProcess(const std::string& command, const DeviceClock& clock, std::chrono::milliseconds patience);
    ~DeviceProcess() override;

    void write(std::uint16_t port, std::uint8_t value) override;
    // Throws ScriptError at an answer that is no value, or when the device exits with a failure.
    std::optional<std::uint8_t> read(InputLines lines, std::uint16_t port, const Latches& latches) override;
    // Closes the device's input and waits for its exit: throws ScriptError when it failed.
    void finish() override;

private:
    void send(const std::string& line);
    std::optional<std::string> next_answer();
    // The device's wait status, once it has exited; none if it is not reported within `wait`.
    std::optional<int> exit_status(std::optional<std::chrono::milliseconds> wait);
    void check_exit(std::optional<std::chrono::milliseconds> wait);
    [[noreturn]] void fail(const std::string& what) const;

    std::string command_;
    const DeviceClock& clock_;
    std::chrono::milliseconds patience_;
    int to_device_ = -1;
    int from_device_ = -1;
    int exit_report_ = -1;  // the keeper's report of the device's wait status
    int keeper_hold_ = -1;  // the keeper lives while this is open, so that nobody reaps it meanwhile
    pid_t keeper_ = -1;
    std::optional<int> exit_status_;
    std::string received_;
    std::string last_sent_;
    unsigned answer_line_ = 0;
    bool input_closed_ = false;
    bool ended_ = false;
    bool end_told_ = false;
    bool finished_ = false;
    std::uint8_t last_[2] = {0, 0};
};

}  // namespace portsim
