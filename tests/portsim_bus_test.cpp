// The rooms between the tracer and the model on their own: the port bus that every route takes,
// and the decoding of wait statuses.
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <csignal>
#include <optional>
#include <vector>

#include "device_files_route.hpp"
#include "limits.hpp"
#include "port_bus.hpp"
#include "portsim/event.hpp"
#include "portsim/port_block.hpp"
#include "wait_status.hpp"

namespace {

using portsim::BusRecord;
using portsim::Direction;
using portsim::PortEvent;
using portsim::Route;

// What the bus tells a listener, as it tells it.
struct Heard : portsim::BusListener {
    std::vector<BusRecord> records;
    void hear(const BusRecord& record) override { records.push_back(record); }
};

constexpr std::uint16_t base = portsim::PortBlock::default_base;

portsim::PortBlock::Setup status_reads(std::vector<std::uint8_t> values)
{
    portsim::PortBlock::Setup setup;
    setup.status_script = std::move(values);
    return setup;
}

// Each access reaches every listener once, in the order made, with the pins it left; a script's
// end is its reader's SIGINT and no access.
TEST(PortBus, EachAccessIsHeardOnceInOrderWithThePinsItLeft)
{
    portsim::AccessLimit limit(0);
    portsim::PortBus bus(status_reads({0x78}), limit);
    Heard first;
    Heard second;
    bus.listen(first);
    bus.listen(second);

    EXPECT_TRUE(bus.write(base, 0xA5, 1, Route::instruction, 7));
    EXPECT_EQ(bus.read(base, 2, Route::dev_port, 8).value, 0x78A5u);
    const auto ended = bus.read(base + 1, 1, Route::instruction, 9);
    EXPECT_FALSE(ended.value);
    EXPECT_TRUE(ended.script_ended);
    bus.record(portsim::ExitEvent{0}, 7);

    ASSERT_EQ(first.records.size(), 4u);
    EXPECT_EQ(first.records[0].event, portsim::Event(PortEvent{Direction::out, base, 0xA5, 1, Route::instruction}));
    EXPECT_EQ(first.records[0].tid, 7);
    EXPECT_EQ(first.records[1].event, portsim::Event(PortEvent{Direction::in, base, 0x78A5, 2, Route::dev_port}));
    EXPECT_EQ(first.records[2].event, portsim::Event(portsim::DeliverEvent{SIGINT}));
    EXPECT_EQ(first.records[2].tid, 9);
    EXPECT_EQ(first.records[3].event, portsim::Event(portsim::ExitEvent{0}));
    // Status 0x78: nERROR, SELECT, PAPEROUT and nACK high, and BUSY, inverted by the port, high too.
    ASSERT_TRUE(first.records[1].pins);
    EXPECT_EQ(first.records[1].pins->data, 0xA5);
    EXPECT_EQ(first.records[1].pins->status, 0xF8);
    EXPECT_FALSE(first.records[2].pins);
    EXPECT_EQ(bus.pins(), *first.records[1].pins);

    ASSERT_EQ(second.records.size(), first.records.size());
    for (std::size_t i = 0; i < first.records.size(); ++i)
        EXPECT_EQ(second.records[i].event, first.records[i].event);
}

// The limit counts bytes: an access that would pass it is not made, ends the program, and is not heard.
TEST(PortBus, AnAccessPastTheLimitEndsTheProgramUnmade)
{
    portsim::AccessLimit limit(2);
    int ended = 0;
    limit.ends_program_with([&ended] { ++ended; });
    portsim::PortBus bus(portsim::PortBlock::Setup{}, limit);
    Heard heard;
    bus.listen(heard);

    EXPECT_TRUE(bus.write(base, 0x11, 1, Route::instruction, 1));
    EXPECT_FALSE(bus.read(base, 2, Route::instruction, 1).value);
    EXPECT_FALSE(bus.write(base, 0x22, 2, Route::instruction, 1));
    EXPECT_TRUE(bus.write(base, 0x33, 1, Route::parport, 1));

    EXPECT_EQ(ended, 2);
    EXPECT_TRUE(limit.reached());
    EXPECT_EQ(bus.pins().data, 0x33);
    ASSERT_EQ(heard.records.size(), 2u);
}

// A device file's accesses and notes are of the task whose request is being served; a read made
// for nobody (a close) interrupts nobody.
TEST(PortBus, DeviceFilesActForTheirRequester)
{
    portsim::AccessLimit limit(0);
    portsim::PortBus bus(status_reads({}), limit);
    portsim::DeviceFilesRoute route(bus);
    Heard heard;
    bus.listen(heard);

    route.act_for(42);
    EXPECT_TRUE(route.write(base, 0x5A, Route::parport));
    route.note({Route::parport, "close", "", 0});
    EXPECT_FALSE(route.read(base + 1, Route::parport, 0));

    ASSERT_EQ(heard.records.size(), 2u);
    EXPECT_EQ(heard.records[0].event, portsim::Event(PortEvent{Direction::out, base, 0x5A, 1, Route::parport}));
    EXPECT_EQ(heard.records[0].tid, 42);
    EXPECT_EQ(heard.records[1].tid, 42);
}

struct StatusCase {
    const char* name;
    int status;
    std::optional<int> exit_status;
    std::optional<int> fatal_signal;
    std::optional<int> stop_signal;
    int ptrace_event;
};

TEST(WaitStatus, DecodesEachKindOfStatus)
{
    const auto event_stop = [](int event) { return (SIGTRAP | event << 8) << 8 | 0x7F; };
    const StatusCase cases[] = {
        {"exit 3", W_EXITCODE(3, 0), 3, std::nullopt, std::nullopt, 0},
        {"killed", W_EXITCODE(0, SIGKILL), std::nullopt, SIGKILL, std::nullopt, 0},
        {"dumped core", W_EXITCODE(0, SIGSEGV) | WCOREFLAG, std::nullopt, SIGSEGV, std::nullopt, 0},
        {"signal stop", W_STOPCODE(SIGSEGV), std::nullopt, std::nullopt, SIGSEGV, 0},
        {"exec event", event_stop(PTRACE_EVENT_EXEC), std::nullopt, std::nullopt, SIGTRAP, PTRACE_EVENT_EXEC},
        {"seccomp event", event_stop(PTRACE_EVENT_SECCOMP), std::nullopt, std::nullopt, SIGTRAP, PTRACE_EVENT_SECCOMP},
    };
    for (const StatusCase& expected : cases) {
        SCOPED_TRACE(expected.name);
        const portsim::WaitStatus status(expected.status);
        EXPECT_EQ(status.exit_status(), expected.exit_status);
        EXPECT_EQ(status.fatal_signal(), expected.fatal_signal);
        EXPECT_EQ(status.ended(), expected.exit_status || expected.fatal_signal);
        EXPECT_EQ(status.stop_signal(), expected.stop_signal);
        EXPECT_EQ(status.ptrace_event(), expected.ptrace_event);
    }
}

}  // namespace
