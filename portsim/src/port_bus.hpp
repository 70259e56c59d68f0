// The one way to the modelled port block, for every route: the program's IN and OUT instructions,
// /dev/port and /dev/parport0. Each access is bounded by the access limit and recorded once; the
// records reach the bus's listeners (the log, the results, the waveform) in the order the accesses
// were made, after the model's lock is let go.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "bus_listener.hpp"
#include "limits.hpp"
#include "portsim/event.hpp"
#include "portsim/port_block.hpp"

namespace portsim {

class PortBus {
public:
    // `far_end`: what drives the input lines in place of the setup's scripts or plug; may be null.
    PortBus(const PortBlock::Setup& setup, AccessLimit& limit, std::unique_ptr<Peripheral> far_end = nullptr)
        : port_(setup, std::move(far_end)), limit_(limit)
    {
    }

    // Before the run starts; the listener must outlive the bus's use.
    void listen(BusListener& listener) { listeners_.push_back(&listener); }

    // What a read gave: the value, or none when the limit is reached (the program is being
    // ended) or a script has just ended; `script_ended` says which. A script that ends interrupts
    // the reader, and a SIGINT to `tid` is recorded (none for tid 0, a read made for nobody).
    struct Read {
        std::optional<std::uint32_t> value;
        bool script_ended = false;
    };
    // `width` bytes from `port` on, one byte access per port, lowest port first, as the bus
    // does it; recorded as one access of `tid`'s.
    Read read(std::uint16_t port, unsigned width, Route route, pid_t tid);
    // False where the limit is reached: the program is being ended.
    bool write(std::uint16_t port, std::uint32_t value, unsigned width, Route route, pid_t tid);
    // Anything else that the log holds, in its place among the accesses.
    void record(const Event& event, pid_t tid);
    // The connector now.
    PortBlock::Pins pins();
    // Once the program has ended: the far end is told so, and a device is waited for.
    void finish();

private:
    void deliver();

    // Held across an access and its record's place in the queue, so that the order of the
    // records is the order of the accesses, whichever thread made each.
    std::mutex model_;
    PortBlock port_;
    AccessLimit& limit_;
    std::deque<BusRecord> queue_;
    // One thread at a time hands the queue to the listeners.
    std::mutex delivering_;
    std::vector<BusListener*> listeners_;
};

}  // namespace portsim
