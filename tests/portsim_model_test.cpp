// The pieces of the model on their own: instruction decoding, the kernel's permission
// rules and the register block.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "portsim/event.hpp"
#include "portsim/instruction.hpp"
#include "portsim/permissions.hpp"
#include "portsim/port_block.hpp"
#include "support.hpp"

namespace {

using portsim::Direction;
using portsim::PortInstruction;

struct DecodeCase {
    std::vector<std::uint8_t> code;
    std::optional<PortInstruction> expected;
};

TEST(Decoder, DecodesEveryPortInstructionFormAndNothingElse)
{
    const auto dx = [](Direction direction, unsigned width, std::size_t length) {
        return PortInstruction{direction, width, std::nullopt, length};
    };
    const auto imm = [](Direction direction, unsigned width, std::uint8_t port, std::size_t length) {
        return PortInstruction{direction, width, port, length};
    };
    const DecodeCase cases[] = {
        {{0xEC, 0x90}, dx(Direction::in, 1, 1)},
        {{0x66, 0xED}, dx(Direction::in, 2, 2)},
        {{0xED}, dx(Direction::in, 4, 1)},
        {{0xEE}, dx(Direction::out, 1, 1)},
        {{0x66, 0xEF}, dx(Direction::out, 2, 2)},
        {{0xEF}, dx(Direction::out, 4, 1)},
        {{0xE4, 0x80}, imm(Direction::in, 1, 0x80, 2)},
        {{0x66, 0xE5, 0x61}, imm(Direction::in, 2, 0x61, 3)},
        {{0xE5, 0x80}, imm(Direction::in, 4, 0x80, 2)},
        {{0xE6, 0x43}, imm(Direction::out, 1, 0x43, 2)},
        {{0xE7, 0x80}, imm(Direction::out, 4, 0x80, 2)},
        {{0x48, 0xED}, dx(Direction::in, 4, 2)},         // REX.W does not widen IN
        {{0x66, 0x66, 0xEE}, dx(Direction::out, 1, 3)},  // a redundant prefix still counts in the length
        {{0xE4}, std::nullopt},                          // the immediate is missing
        {{0x6C}, std::nullopt},                          // INSB: string forms are not emulated
        {{0xF3, 0x6E}, std::nullopt},                    // REP OUTSB
        {{0x8B, 0x00}, std::nullopt},                    // a plain load, as at a null-pointer fault
        {{}, std::nullopt},
        {std::vector<std::uint8_t>(15, 0x66), std::nullopt},
    };
    for (const auto& [code, expected] : cases) {
        SCOPED_TRACE(::testing::PrintToString(code));
        EXPECT_EQ(portsim::decode_port_instruction(code), expected);
    }
}

TEST(Permissions, FollowTheKernelsRules)
{
    portsim::PortPermissions permissions;
    EXPECT_FALSE(permissions.permits(0x378, 1));
    EXPECT_EQ(permissions.ioperm(0x378, 3, 1), 0);
    EXPECT_TRUE(permissions.permits(0x378, 1));
    EXPECT_TRUE(permissions.permits(0x37A, 1));
    EXPECT_TRUE(permissions.permits(0x378, 2));
    EXPECT_FALSE(permissions.permits(0x377, 1));
    EXPECT_FALSE(permissions.permits(0x37B, 1));
    EXPECT_FALSE(permissions.permits(0x37A, 2));  // a word access needs both ports
    EXPECT_EQ(permissions.ioperm(0x379, 1, 0), 0);
    EXPECT_TRUE(permissions.permits(0x378, 1));
    EXPECT_FALSE(permissions.permits(0x379, 1));

    EXPECT_EQ(permissions.ioperm(0x378, 0, 1), -EINVAL);
    EXPECT_EQ(permissions.ioperm(0xFFFF, 2, 1), -EINVAL);
    EXPECT_EQ(permissions.ioperm(~0ul, 2, 1), -EINVAL);  // wraps around
    EXPECT_EQ(permissions.ioperm(0xFFFF, 1, 1), 0);
    EXPECT_FALSE(permissions.permits(0xFFFF, 2));  // would pass the end of the port space

    EXPECT_EQ(permissions.iopl(4), -EINVAL);
    EXPECT_EQ(permissions.iopl(3), 0);
    EXPECT_TRUE(permissions.permits(0x80, 4));
    EXPECT_EQ(permissions.iopl(0), 0);
    EXPECT_FALSE(permissions.permits(0x80, 1));
    EXPECT_TRUE(permissions.permits(0x378, 1));  // the bitmap outlives the level
}

TEST(Permissions, RefusalKeepsTheKernelsOrderOfChecks)
{
    portsim::PortPermissions unprivileged(EPERM);
    EXPECT_EQ(unprivileged.ioperm(0x378, 0, 1), -EINVAL);
    EXPECT_EQ(unprivileged.ioperm(0x378, 3, 1), -EPERM);
    EXPECT_EQ(unprivileged.ioperm(0x378, 3, 0), 0);  // giving up access needs no privilege
    EXPECT_EQ(unprivileged.iopl(3), -EPERM);
    EXPECT_EQ(unprivileged.iopl(0), 0);
    EXPECT_FALSE(unprivileged.permits(0x378, 1));

    portsim::PortPermissions without_support(ENOSYS);
    EXPECT_EQ(without_support.ioperm(0x378, 0, 1), -ENOSYS);
    EXPECT_EQ(without_support.ioperm(0x378, 3, 0), -ENOSYS);
    EXPECT_EQ(without_support.iopl(9), -ENOSYS);
}

TEST(PortBlock, LatchesScriptAndEmptyBus)
{
    portsim::PortBlock block({.status_script = std::vector<std::uint8_t>{7, 200}, .loopback = false, .state_file = {}});
    EXPECT_EQ(block.read(0x378), 0);
    EXPECT_EQ(block.read(0x37A), 0);
    block.write(0x378, 179);
    block.write(0x37A, 0x0B);
    block.write(0x379, 99);  // read-only: goes nowhere
    block.write(0x80, 1);
    EXPECT_EQ(block.read(0x378), 179);
    EXPECT_EQ(block.read(0x37A), 0x0B);
    EXPECT_EQ(block.read(0x379), 7);
    EXPECT_EQ(block.read(0x379), 200);
    EXPECT_EQ(block.read(0x379), std::nullopt);
    EXPECT_EQ(block.read(0x80), 0xFF);
    EXPECT_EQ(block.read(0x377), 0xFF);
    EXPECT_EQ(block.read(0x37B), 0xFF);

    portsim::PortBlock unscripted({});
    for (int read = 0; read < 3; ++read)
        EXPECT_EQ(unscripted.read(0x379), 0);
}

TEST(PortBlock, LoopbackWiresDataToStatus)
{
    struct Wire {
        std::uint8_t data;
        std::uint8_t status;
    };
    const Wire wires[] = {
        {0x00, 0x80},  // D4 low reads as BUSY high
        {0x01, 0x88},  // D0 -> bit 3
        {0x02, 0x90},  // D1 -> bit 4
        {0x04, 0xA0},  // D2 -> bit 5
        {0x08, 0xC0},  // D3 -> bit 6
        {0x10, 0x00},  // D4 -> NOT bit 7
        {0xE0, 0x80},  // D5-D7 go nowhere
        {0x0B, 0xD8}, {0xFF, 0x78},
    };
    portsim::PortBlock block({.status_script = std::vector<std::uint8_t>{}, .loopback = true, .state_file = {}});
    for (const auto& [data, status] : wires) {
        block.write(0x378, data);
        EXPECT_EQ(block.read(0x379), status) << "data " << int{data};
    }
}

TEST(PortBlock, StateFileIsSharedBetweenBlocks)
{
    testing_support::TempDir dir;
    const auto state = dir.path("port.state");
    portsim::PortBlock writer({.status_script = {}, .loopback = false, .state_file = state});
    portsim::PortBlock reader({.status_script = {}, .loopback = true, .state_file = state});
    writer.write(0x378, 0x0B);
    writer.write(0x37A, 0x04);
    EXPECT_EQ(reader.read(0x378), 0x0B);
    EXPECT_EQ(reader.read(0x37A), 0x04);
    EXPECT_EQ(reader.read(0x379), 0xD8);
    EXPECT_EQ(testing_support::read_file(state), std::string("\x0B\x04", 2));
}

TEST(Errno, NamesAndNumbers)
{
    EXPECT_EQ(portsim::errno_name(EPERM), "EPERM");
    EXPECT_EQ(portsim::parse_errno("ENOSYS"), ENOSYS);
    EXPECT_EQ(portsim::parse_errno("13"), EACCES);
    EXPECT_EQ(portsim::parse_errno("EBOGUS"), 0);
    EXPECT_EQ(portsim::parse_errno("0"), 0);
    EXPECT_EQ(portsim::signal_name(SIGINT), "SIGINT");
}

}  // namespace
