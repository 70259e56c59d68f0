// The pieces of the model on their own: instruction decoding, the kernel's permission
// rules, the register block and its value scripts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "instruction.hpp"
#include "permissions.hpp"
#include "portsim/event.hpp"
#include "portsim/port_block.hpp"
#include "portsim/script.hpp"
#include "support.hpp"

namespace {

using portsim::Direction;
using portsim::PortInstruction;

struct DecodeCase {
    std::vector<std::uint8_t> code;
    std::optional<PortInstruction> expected;
    bool wants_more = false;  // cut off where a port instruction could still go on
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
        {{0xF3, 0xEC}, dx(Direction::in, 1, 2)},         // REP, without effect on IN
        {{0xF2, 0x66, 0xEF}, dx(Direction::out, 2, 3)},  // REPNE
        {{0x2E, 0x3E, 0x26, 0x36, 0x64, 0x65, 0xE4, 0x61}, imm(Direction::in, 1, 0x61, 8)},  // segment overrides
        {{0x67, 0x66, 0xED}, dx(Direction::in, 2, 3)},  // address size, without effect
        {{0x66, 0x48, 0xE7, 0x80}, imm(Direction::out, 2, 0x80, 4)},
        {{0xF0, 0xEC}, std::nullopt},  // LOCK: #UD on the CPU, no port fault
        {{0x67, 0x67, 0x67, 0x67, 0x67, 0x67, 0x67, 0x67, 0x67, 0x67, 0x67, 0x67, 0x67, 0xE4, 0x80},
         imm(Direction::in, 1, 0x80, 15)},  // as long as an instruction may be
        {{0x67, 0x67, 0x67, 0x67, 0x67, 0x67, 0x67, 0x67, 0x67, 0x67, 0x67, 0x67, 0x67, 0x67, 0xE4, 0x80},
         std::nullopt},                                  // a byte longer: #GP of its own
        {{0x66, 0x66, 0xEE}, dx(Direction::out, 1, 3)},  // a redundant prefix still counts in the length
        {{0xE4}, std::nullopt, true},                    // the immediate is missing
        {{0x66, 0xF3}, std::nullopt, true},              // prefixes, the opcode still to come
        {{0x66, 0x90}, std::nullopt},                    // not ours, however much more follows
        {{0x6C}, std::nullopt},                          // INSB: string forms are not emulated
        {{0xF3, 0x6E}, std::nullopt},                    // REP OUTSB
        {{0x8B, 0x00}, std::nullopt},                    // a plain load, as at a null-pointer fault
        {{}, std::nullopt, true},
        {std::vector<std::uint8_t>(14, 0x66), std::nullopt, true},
        {std::vector<std::uint8_t>(15, 0x66), std::nullopt},  // no room left for an opcode
        {{0x67, 0x67, 0x67, 0x67, 0x67, 0x67, 0x67, 0x67, 0x67, 0x67, 0x67, 0x67, 0x67, 0x67, 0xE4}, std::nullopt},
    };
    for (const auto& [code, expected, wants_more] : cases) {
        SCOPED_TRACE(::testing::PrintToString(code));
        const portsim::Decoding decoding = portsim::decode_port_instruction(code);
        EXPECT_EQ(decoding.instruction, expected);
        EXPECT_EQ(decoding.wants_more, wants_more);
    }
}

// In 32-bit code 0x40-0x4F are INC and DEC: an instruction of their own, never a prefix of IN or OUT.
TEST(Decoder, ThirtyTwoBitCodeHasNoRexPrefixes)
{
    const auto dx = [](Direction direction, unsigned width, std::size_t length) {
        return PortInstruction{direction, width, std::nullopt, length};
    };
    const DecodeCase cases[] = {
        {{0xEC}, dx(Direction::in, 1, 1)},
        {{0xED}, dx(Direction::in, 4, 1)},         // 32 bits wide by default
        {{0x66, 0xEF}, dx(Direction::out, 2, 2)},  // 16 with the operand-size prefix
        {{0x67, 0xF3, 0xEE}, dx(Direction::out, 1, 3)},
        {{0x3E, 0xE5, 0x80}, PortInstruction{Direction::in, 4, 0x80, 3}},
        {{0x48, 0xED}, std::nullopt},  // DEC EAX, then an IN of its own
        {{0x40, 0xEC}, std::nullopt},  // INC EAX
        {{0x66, 0x4F, 0xEE}, std::nullopt},
        {{0x66}, std::nullopt, true},
        {{0x4F}, std::nullopt},  // more bytes cannot make it a port instruction
    };
    for (const auto& [code, expected, wants_more] : cases) {
        SCOPED_TRACE(::testing::PrintToString(code));
        const portsim::Decoding decoding = portsim::decode_port_instruction(code, portsim::CodeMode::bits32);
        EXPECT_EQ(decoding.instruction, expected);
        EXPECT_EQ(decoding.wants_more, wants_more);
    }
}

// Only the kernel's two code segments are decoded; one of the program's own has a base and a size of its own.
TEST(Decoder, ModeComesFromTheKernelsCodeSegments)
{
    EXPECT_EQ(portsim::code_mode(0x33), portsim::CodeMode::bits64);
    EXPECT_EQ(portsim::code_mode(0x23), portsim::CodeMode::bits32);
    for (const std::uint16_t other : {0x07, 0x0F, 0x2B, 0x1B, 0x00})
        EXPECT_EQ(portsim::code_mode(other), std::nullopt) << other;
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
    portsim::PortBlock block({.status_script = std::vector<std::uint8_t>{7, 200},
                              .data_in_script = {},
                              .loopback = false,
                              .state_file = {}});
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
    EXPECT_EQ(block.read(0x379), std::nullopt);  // the run ends here, unless the program carries on
    EXPECT_EQ(block.read(0x379), 200);
    EXPECT_EQ(block.read(0x80), 0xFF);
    EXPECT_EQ(block.read(0x377), 0xFF);
    EXPECT_EQ(block.read(0x37B), 0xFF);

    portsim::PortBlock unscripted({});
    for (int read = 0; read < 3; ++read)
        EXPECT_EQ(unscripted.read(0x379), 0);
}

TEST(PortBlock, DataLinesAsInputsLeaveTheLatchAndTheLoopbackAlone)
{
    portsim::PortBlock block(
        {.status_script = {}, .data_in_script = std::vector<std::uint8_t>{0x42}, .loopback = true, .state_file = {}});
    block.write(0x378, 0x0B);
    block.write(0x37A, 0x20);
    EXPECT_EQ(block.read(0x378), 0x42);
    block.write(0x378, 0x01);                    // sets the latch while the lines are inputs
    EXPECT_EQ(block.read(0x379), 0x88);          // the plug's wiring follows the latch
    EXPECT_EQ(block.read(0x378), std::nullopt);  // the script's end
    EXPECT_EQ(block.read(0x378), 0x42);
    block.write(0x37A, 0x00);
    EXPECT_EQ(block.read(0x378), 0x01);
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
    portsim::PortBlock block(
        {.status_script = std::vector<std::uint8_t>{}, .data_in_script = {}, .loopback = true, .state_file = {}});
    for (const auto& [data, status] : wires) {
        block.write(0x378, data);
        EXPECT_EQ(block.read(0x379), status) << "data " << int{data};
    }
}

TEST(PortBlock, StateFileIsSharedBetweenBlocks)
{
    testing_support::TempDir dir;
    const auto state = dir.path("port.state");
    portsim::PortBlock writer({.status_script = {}, .data_in_script = {}, .loopback = false, .state_file = state});
    portsim::PortBlock reader({.status_script = {}, .data_in_script = {}, .loopback = true, .state_file = state});
    writer.write(0x378, 0x0B);
    writer.write(0x37A, 0x04);
    EXPECT_EQ(reader.read(0x378), 0x0B);
    EXPECT_EQ(reader.read(0x37A), 0x04);
    EXPECT_EQ(reader.read(0x379), 0xD8);
    EXPECT_EQ(testing_support::read_file(state), std::string("\x0B\x04", 2));
}

// A probe on the connector: the inverted lines as levels, input lines as their last read left them.
TEST(PortBlock, PinsAreTheLevelsOnTheConnector)
{
    using Pins = portsim::PortBlock::Pins;
    portsim::PortBlock block({.status_script = std::vector<std::uint8_t>{0x80, 0x5F},
                              .data_in_script = std::vector<std::uint8_t>{0x3C},
                              .loopback = false,
                              .state_file = {}});
    EXPECT_EQ(block.pins(), (Pins{0x00, std::nullopt, 0x0B}));  // nINIT low, the inverted three high
    block.write(0x378, 179);
    block.write(0x37A, 0x05);  // nSTROBE low, nINIT high
    EXPECT_EQ(block.pins(), (Pins{179, std::nullopt, 0x0E}));
    block.read(0x379);  // BUSY's bit set: its pin is low
    EXPECT_EQ(block.pins(), (Pins{179, 0x00, 0x0E}));
    block.read(0x379);  // bits 0-2 have no pin
    EXPECT_EQ(block.pins(), (Pins{179, 0xD8, 0x0E}));
    block.write(0x37A, 0x2A);                           // data lines as inputs; nAUTOFD and nSELECTIN low
    EXPECT_EQ(block.pins(), (Pins{0xFF, 0xD8, 0x01}));  // pulled up until read
    block.read(0x378);
    EXPECT_EQ(block.pins(), (Pins{0x3C, 0xD8, 0x01}));
    block.read(0x378);  // the script's end: no value, no change
    EXPECT_EQ(block.pins(), (Pins{0x3C, 0xD8, 0x01}));
    block.write(0x37A, 0x00);  // the latch drives the lines again
    EXPECT_EQ(block.pins(), (Pins{179, 0xD8, 0x0B}));

    portsim::PortBlock plug({.status_script = {}, .data_in_script = {}, .loopback = true, .state_file = {}});
    EXPECT_EQ(plug.pins(), (Pins{0x00, 0x00, 0x0B}));  // wired at once, unread: BUSY's pin is D4's
    plug.write(0x378, 0x1B);
    EXPECT_EQ(plug.pins(), (Pins{0x1B, 0xD8, 0x0B}));
}

TEST(ValueScript, EndsOnceThenRepeatsTheLastValue)
{
    testing_support::TempDir dir;
    const auto path = dir.path("status.txt");
    std::ofstream(path) << "7 200\n";
    const portsim::ValueScript::Source sources[] = {std::vector<std::uint8_t>{7, 200}, std::filesystem::path(path)};
    for (const auto& source : sources) {
        portsim::ValueScript script(source);
        EXPECT_EQ(script.next(), 7);
        EXPECT_EQ(script.next(), 200);
        EXPECT_EQ(script.next(), std::nullopt);
        EXPECT_EQ(script.next(), 200);
        EXPECT_EQ(script.next(), 200);
    }
    portsim::ValueScript empty(std::vector<std::uint8_t>{});
    EXPECT_EQ(empty.next(), std::nullopt);
    EXPECT_EQ(empty.next(), 0);
}

struct ScriptFileCase {
    const char* name;
    const char* text;
    std::vector<std::uint8_t> values;  // read before the end or the error
    const char* error;                 // what follows the file's name; null: the script ends cleanly
};

void PrintTo(const ScriptFileCase& c, std::ostream* os) { *os << c.name; }

class ScriptFiles : public ::testing::TestWithParam<ScriptFileCase> {};

TEST_P(ScriptFiles, GiveTheirValuesOrNameTheLineAndWord)
{
    const ScriptFileCase& c = GetParam();
    testing_support::TempDir dir;
    const auto path = dir.path("status.txt");
    std::ofstream(path) << c.text;
    portsim::ValueScript script{std::filesystem::path(path)};
    std::vector<std::uint8_t> values;
    try {
        while (const auto value = script.next())
            values.push_back(*value);
        EXPECT_EQ(c.error, nullptr);
    } catch (const portsim::ScriptError& error) {
        ASSERT_NE(c.error, nullptr) << error.what();
        EXPECT_EQ(error.what(), path + c.error);
    }
    EXPECT_EQ(values, c.values);
}

INSTANTIATE_TEST_SUITE_P(
    ValueScript, ScriptFiles,
    ::testing::Values(
        ScriptFileCase{"Commas", "1,2,3", {1, 2, 3}, nullptr},
        ScriptFileCase{"WhiteSpace", "1 2\t3\n4\r\n\v5\f6", {1, 2, 3, 4, 5, 6}, nullptr},
        ScriptFileCase{"RunOfSeparatorsIsOne", " , 1, 2 ,,3,\n4,\n", {1, 2, 3, 4}, nullptr},
        ScriptFileCase{"HexAndDecimal", "0x78 0XfF 010 0 255", {120, 255, 10, 0, 255}, nullptr},
        ScriptFileCase{"Comments", "# header, 9\n5 # five\n#6\n7#seven\n8", {5, 7, 8}, nullptr},
        ScriptFileCase{"Empty", "", {}, nullptr}, ScriptFileCase{"OnlyAComment", "\n  # 1 2 3", {}, nullptr},
        ScriptFileCase{"BadWordOnThirdLine", "1\n2\nx12\n3", {1, 2}, ":3: 'x12' is not a number from 0 to 255"},
        ScriptFileCase{"LineCountedPastComments", "# a\n\n1 # b\n\n-1", {1}, ":5: '-1' is not a number from 0 to 255"},
        ScriptFileCase{"Over255", "255,256", {255}, ":1: '256' is not a number from 0 to 255"},
        ScriptFileCase{"HexWithoutDigits", "0x", {}, ":1: '0x' is not a number from 0 to 255"},
        ScriptFileCase{"DigitsThenLetters", "12ab # c", {}, ":1: '12ab' is not a number from 0 to 255"},
        ScriptFileCase{"Semicolon", "1;2", {}, ":1: '1;2' is not a number from 0 to 255"},
        ScriptFileCase{"LongWordIsCutOff",
                       "1 123456789012345678901234567890",
                       {1},
                       ":1: '123456789012345678901234...' is not a number from 0 to 255"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ValueScript, FileThatCannotBeReadIsAnErrorAtOnce)
{
    testing_support::TempDir dir;
    const auto missing = dir.path("missing.txt");
    const std::pair<std::string, const char*> files[] = {{missing, "No such file or directory"},
                                                         {dir.path(""), "Is a directory"}};
    for (const auto& [path, reason] : files) {
        try {
            portsim::ValueScript script{std::filesystem::path(path)};
            ADD_FAILURE() << path << " opened";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.what(), "open(\"" + path + "\"): " + reason);
        }
    }
}

// A generator behind a pipe need only stay ahead of the program: a value is taken as soon as it is whole.
TEST(ValueScript, PipeIsReadOnlyAsFarAsTheValuesUsed)
{
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    portsim::ValueScript script{std::filesystem::path("/dev/fd/" + std::to_string(pipe_fds[0]))};
    close(pipe_fds[0]);
    ASSERT_EQ(write(pipe_fds[1], "1 2\n", 4), 4);
    EXPECT_EQ(script.next(), 1);
    EXPECT_EQ(script.next(), 2);
    ASSERT_EQ(write(pipe_fds[1], "3", 1), 1);
    close(pipe_fds[1]);
    EXPECT_EQ(script.next(), 3);
    EXPECT_EQ(script.next(), std::nullopt);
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
