// What the port bus tells those who keep the run's account (the event log, the results, the
// waveform): each event once, in the order it happened.
#pragma once

#include <sys/types.h>

#include <optional>

#include "portsim/event.hpp"
#include "portsim/port_block.hpp"

namespace portsim {

struct BusRecord {
    Event event;
    pid_t tid = 0;  // the task in portsim's PID namespace; 0 for the run's own events
    // The connector right after a port access; none for any other event.
    std::optional<PortBlock::Pins> pins;
};

class BusListener {
public:
    virtual ~BusListener() = default;
    // One record at a time, in order, outside the model's lock; may throw to end the run.
    virtual void hear(const BusRecord& record) = 0;
};

}  // namespace portsim
