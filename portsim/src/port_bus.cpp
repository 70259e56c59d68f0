/*
 * Serialises every port access under one model lock. The lock covers charging the access limit,
 * running the access on the port block and queueing its record with a snapshot of the pins. Then,
 * outside that lock, one thread at a time drains the queue to the listeners. Records therefore
 * keep access order even when several tracee threads reach the port at once.
 */
#include "port_bus.hpp"

#include <csignal>

namespace portsim {

PortBus::Read PortBus::read(std::uint16_t port, unsigned width, Route route, pid_t tid)
{
    Read result;
    {
        const std::lock_guard lock(model_);
        if (!limit_.admit(width))
            return result;
        std::uint32_t value = 0;
        // A multi-byte read stops at the first byte whose script has ended. For width 2 at port
        // 0x378, the bytes come from 0x378 and then 0x379, with the second shifted up by 8.
        for (unsigned i = 0; i < width && !result.script_ended; ++i) {
            const auto byte = port_.read(static_cast<std::uint16_t>(port + i));
            result.script_ended = !byte;
            value |= std::uint32_t{byte.value_or(0)} << (8 * i);
        }
        if (result.script_ended) {
            if (tid > 0)
                queue_.push_back({DeliverEvent{SIGINT}, tid, std::nullopt});
        } else {
            result.value = value;
            queue_.push_back({PortEvent{Direction::in, port, value, width, route}, tid, port_.pins()});
        }
    }
    deliver();
    return result;
}

bool PortBus::write(std::uint16_t port, std::uint32_t value, unsigned width, Route route, pid_t tid)
{
    {
        const std::lock_guard lock(model_);
        if (!limit_.admit(width))
            return false;
        for (unsigned i = 0; i < width; ++i)
            port_.write(static_cast<std::uint16_t>(port + i), static_cast<std::uint8_t>(value >> (8 * i)));
        queue_.push_back({PortEvent{Direction::out, port, value, width, route}, tid, port_.pins()});
    }
    deliver();
    return true;
}

void PortBus::record(const Event& event, pid_t tid)
{
    {
        const std::lock_guard lock(model_);
        queue_.push_back({event, tid, std::nullopt});
    }
    deliver();
}

PortBlock::Pins PortBus::pins()
{
    const std::lock_guard lock(model_);
    return port_.pins();
}

// Returns once the caller's own record has been heard: by this thread, or by one that was
// delivering when it came and went on until the queue was empty.
void PortBus::deliver()
{
    // Taking delivering_ before model_ lets other threads keep queueing while listeners run. A
    // caller blocked here finds its record either already heard or still queued.
    const std::lock_guard delivering(delivering_);
    for (;;) {
        BusRecord next;
        {
            const std::lock_guard lock(model_);
            if (queue_.empty())
                return;
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        for (BusListener* listener : listeners_)
            listener->hear(next);
    }
}

void PortBus::finish()
{
    const std::lock_guard lock(model_);
    port_.finish();
}

}  // namespace portsim
