// pinwatch on the virtual port: its lines, its access pattern, its refusal and its cost.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <sys/stat.h>

#include <bitset>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

#include "portsim/run.hpp"
#include "support.hpp"

namespace {

portsim::Result watch(std::vector<std::uint8_t> status, std::vector<std::string> arguments = {}, int refusal = 0)
{
    portsim::Options options;
    options.command = {PINWATCH_PATH};
    options.command.insert(options.command.end(), arguments.begin(), arguments.end());
    options.port.status_script = std::move(status);
    options.refusal = refusal;
    return portsim::run(options);
}

// Written apart from the tool's own digit rule, from the value's bits.
std::string line_for(int value)
{
    char decimal[8];
    std::snprintf(decimal, sizeof decimal, "%4d", value);
    return decimal + std::string("   ") + std::bitset<8>(static_cast<unsigned long>(value)).to_string() + "\n";
}

// Every run here ends when the script is used up, by SIGINT as from the terminal.
void expect_interrupted(const portsim::Result& result)
{
    EXPECT_EQ(result.status, 130);
    ASSERT_FALSE(result.events.empty());
    EXPECT_EQ(result.events.back(), portsim::Event(portsim::SignalEvent{SIGINT}));
    EXPECT_EQ(result.err, "");
}

TEST(Pinwatch, ShowsTheExampleValues)
{
    const auto result = watch({1, 5, 120, 128, 179, 255});
    EXPECT_EQ(result.out,
              "   1   00000001\n"
              "   5   00000101\n"
              " 120   01111000\n"
              " 128   10000000\n"
              " 179   10110011\n"
              " 255   11111111\n");
    expect_interrupted(result);
}

// A device that answers three status reads and goes: pinwatch shows its answers, then ends as at
// the end of a status script.
TEST(Pinwatch, ShowsWhatADeviceAnswers)
{
    portsim::Options options;
    options.command = {PINWATCH_PATH};
    options.device = "printf '1\\n0x5\\n120\\n'";
    const auto result = portsim::run(options);
    EXPECT_EQ(result.out, line_for(1) + line_for(5) + line_for(120));
    expect_interrupted(result);
}

// 256 lines are 4096 bytes, more than a block-buffered pipe would hand on before the
// signal: they all arrive only because each line is written as it is made.
TEST(Pinwatch, ShowsEveryValueAndLosesNoLineToTheSignal)
{
    std::vector<std::uint8_t> script;
    std::string expected;
    for (int value = 1; value <= 256; ++value) {
        script.push_back(static_cast<std::uint8_t>(value % 256));
        expected += line_for(value % 256);
    }
    const auto result = watch(script);
    EXPECT_EQ(result.out, expected);
    expect_interrupted(result);
}

struct Sequence {
    const char* name;
    std::vector<std::uint8_t> status;
    std::vector<std::string> arguments;
    const char* out;
};

void PrintTo(const Sequence& sequence, std::ostream* os) { *os << sequence.name; }

class Sequences : public ::testing::TestWithParam<Sequence> {};

TEST_P(Sequences, PrintOneLinePerChange)
{
    const auto result = watch(GetParam().status, GetParam().arguments);
    EXPECT_EQ(result.out, GetParam().out);
    expect_interrupted(result);
}

INSTANTIATE_TEST_SUITE_P(
    Pinwatch, Sequences,
    ::testing::Values(
        Sequence{"ZeroFromTheStartPrintsNothing", {0, 0, 0, 0}, {}, ""},
        Sequence{"FirstNonZeroReadingPrintsAtOnce", {64}, {}, "  64   01000000\n"},
        Sequence{"RepeatsPrintOnceAndReturnsCount",
                 {7, 7, 9, 9, 9, 7},
                 {},
                 "   7   00000111\n   9   00001001\n   7   00000111\n"},
        Sequence{"ReturnToZeroPrintsTheZeroLine", {0, 120, 120, 0, 0}, {}, " 120   01111000\n   0   00000000\n"},
        Sequence{"DigitsFollowTheBits", {128, 127, 1}, {}, " 128   10000000\n 127   01111111\n   1   00000001\n"},
        Sequence{"ArgumentsChangeNothing", {7, 7, 9}, {"--help", "0x378", "x"}, "   7   00000111\n   9   00001001\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Pinwatch, AsksForTheStatusPortAloneBeforeEveryRead)
{
    const auto result = watch({7, 7, 9});
    EXPECT_EQ(result.log(),
              "ioperm 0x379 1 1 ok\nin 0x379 7\n"
              "ioperm 0x379 1 1 ok\nin 0x379 7\n"
              "ioperm 0x379 1 1 ok\nin 0x379 9\n"
              "ioperm 0x379 1 1 ok\ndeliver SIGINT\nsignal SIGINT\n");
}

struct DeviceRoute {
    int refusal;
    std::uint16_t base;
};

// Refused the port, or where the kernel lists no port at 0x378 (a card's at 0x278 here, 0x378 an
// empty bus that root's ioperm would be granted), the tool reads through the kernel's port device,
// claimed once and offered to others before every read: the same lines.
TEST(Pinwatch, ReadsThroughThePortDeviceWhereThePortIsRefusedOrNotAt0x378)
{
    for (const auto& [refusal, base] : {DeviceRoute{EPERM, 0x378}, DeviceRoute{ENOSYS, 0x378}, DeviceRoute{0, 0x278}}) {
        char control[8];
        char status[8];
        std::snprintf(control, sizeof control, "%#x", base + 2);
        std::snprintf(status, sizeof status, "%#x", base + 1);
        SCOPED_TRACE(portsim::errno_name(refusal) + " " + control);
        portsim::Options options;
        options.command = {PINWATCH_PATH};
        options.port.status_script = std::vector<std::uint8_t>{7, 7, 9};
        options.port.base = base;
        options.refusal = refusal;
        const auto result = portsim::run(options);
        EXPECT_EQ(result.out, "   7   00000111\n   9   00001001\n");
        std::string expected = refusal != 0 ? "ioperm 0x379 1 1 " + portsim::errno_name(refusal) + "\n" : "";
        expected += "open /dev/parport0 ok\n";
        for (int write = 0; write < 2; ++write)
            expected.append("out ").append(control).append(" 28 via /dev/parport0\n");
        expected += "ioctl /dev/parport0 PPCLAIM ok\n";
        for (const int value : {7, 7, 9})
            expected.append("ioctl /dev/parport0 PPYIELD ok\nin ")
                .append(status)
                .append(" " + std::to_string(value) + " via /dev/parport0\n");
        expected +=
            "ioctl /dev/parport0 PPYIELD ok\n"
            "deliver SIGINT\n"
            "ioctl /dev/parport0 PPRSTATUS EINTR\n"
            "close /dev/parport0\n"
            "signal SIGINT\n";
        EXPECT_EQ(result.log(), expected);
        expect_interrupted(result);
    }
}

struct BothRefused {
    int port;
    int device;
    const char* message;
    std::uint16_t base = portsim::PortBlock::default_base;
};

TEST(Pinwatch, RefusedBothWaysNamesBothCausesWithoutReading)
{
    const BothRefused cases[] = {
        {EPERM, EACCES,
         "pinwatch: kein Zugriff auf Port 0x379: nur als root oder mit CAP_SYS_RAWIO erlaubt; /dev/parport0: keine "
         "Berechtigung (nicht in der Gruppe lp? usermod -aG lp BENUTZER)\n"},
        {ENOSYS, ENOENT,
         "pinwatch: kein Zugriff auf Port 0x379: der Kernel unterstützt keine I/O-Port-Rechte; /dev/parport0: nicht "
         "vorhanden (ist ppdev geladen? modprobe ppdev)\n"},
        {0, EACCES,
         "pinwatch: kein Zugriff auf Port 0x379: dort ist kein Port, der Kernel kennt seine Ports anderswo; "
         "/dev/parport0: keine Berechtigung (nicht in der Gruppe lp? usermod -aG lp BENUTZER)\n",
         0x278},
        {EIO, EACCES,
         "pinwatch: kein Zugriff auf Port 0x379: Input/output error; /dev/parport0: keine Berechtigung (nicht in der "
         "Gruppe lp? usermod -aG lp BENUTZER)\n"},
    };
    for (const auto& [port, device, message, base] : cases) {
        SCOPED_TRACE(portsim::errno_name(port) + " " + portsim::errno_name(device));
        portsim::Options options;
        options.command = {PINWATCH_PATH};
        options.port.status_script = std::vector<std::uint8_t>{5};
        options.port.base = base;
        options.refusal = port;
        options.parport_device_refusal = device;
        const auto result = portsim::run(options);
        EXPECT_EQ(result.err, message);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.status, 1);
        const std::string open = device == ENOENT ? "" : "open /dev/parport0 " + portsim::errno_name(device) + "\n";
        // Where no port is at 0x378, the tool does not ask for it.
        const std::string ioperm =
            base == portsim::PortBlock::default_base ? "ioperm 0x379 1 1 " + portsim::errno_name(port) + "\n" : "";
        EXPECT_EQ(result.log(), ioperm + open + "exit 1\n");
    }
}

// Per quiet pass an ioperm and an IN, or on the device route a look for pinpoke wanting the port
// (fcntl) and two ioctls, PPYIELD and PPRSTATUS; per change one write.
TEST(Pinwatch, QuietPassCostsOneOrThreeSystemCallsAndOneReadAndAChangeOneWrite)
{
    constexpr std::size_t passes = 200;
    for (const int refusal : {0, EPERM}) {
        SCOPED_TRACE(refusal == 0 ? "the port" : "the port device");
        const std::map<long, std::size_t> per_pass = refusal == 0
                                                         ? std::map<long, std::size_t>{{SYS_ioperm, 1}}
                                                         : std::map<long, std::size_t>{{SYS_fcntl, 1}, {SYS_ioctl, 2}};
        const auto base = watch({5}, {}, refusal);
        const auto still = watch(std::vector<std::uint8_t>(1 + passes, 5), {}, refusal);
        const auto moving = watch({5, 6, 7, 8}, {}, refusal);

        EXPECT_EQ(still.events.size() - base.events.size(), 2 * passes);
        // Up to the shared count of numbers past the table, the last.
        for (long number = 0; number <= portsim::SyscallCounts::numbers; ++number) {
            const auto calls = per_pass.find(number);
            EXPECT_EQ(still.syscall_count(number) - base.syscall_count(number),
                      calls == per_pass.end() ? 0 : calls->second * passes)
                << "system call " << number;
        }

        EXPECT_EQ(moving.syscall_count(SYS_write) - base.syscall_count(SYS_write), 3u);
        EXPECT_EQ(moving.out.size() - base.out.size(), 3u * 16);
    }
}

// The log without pinwatch's passes (a PPYIELD that kept the port, a status read), without the call
// that the end interrupted, and without the tasks' names and their ends before the program's own,
// the last line: what is left happens in one order only.
std::string without_passes(const std::string& log)
{
    std::istringstream lines(log);
    std::vector<std::string> kept;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("[pid "))
            line.erase(0, line.find("] ") + 2);
        if (line != "ioctl /dev/parport0 PPYIELD ok" && !line.starts_with("in 0x379 ") && !line.ends_with(" EINTR"))
            kept.push_back(line);
    }
    std::string text;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const bool task_end = kept[i].starts_with("exit ") || kept[i].starts_with("signal ");
        if (!task_end || i + 1 == kept.size())
            text += kept[i] + "\n";
    }
    return text;
}

// A claim of the port device in the log: the driver restores the claimer's control state, then
// enables the port's interrupt. pinwatch's first claim, and pinpoke's write.
const std::string claim =
    "out 0x37a 28 via /dev/parport0\n"
    "out 0x37a 28 via /dev/parport0\n"
    "ioctl /dev/parport0 PPCLAIM ok\n";
const std::string pinwatch_claims = "ioperm 0x379 1 1 EPERM\nopen /dev/parport0 ok\n" + claim;
const std::string pinpoke_opens = "ioperm 0x378 3 1 EPERM\nopen /dev/parport0 ok\n";
const std::string pinpoke_writes_11_once_claimed =
    claim + "out 0x378 11 via /dev/parport0\nioctl /dev/parport0 PPRELEASE ok\n";
const std::string pinpoke_writes_11 = pinpoke_opens + pinpoke_writes_11_once_claimed;

// A user in group lp watches in one terminal and sets the LEDs in another: pinwatch sees pinpoke
// wanting the port at its next pass and lets go of it; pinpoke's claim finds it free, and pinwatch
// claims it again once pinpoke is done, and sees the byte through the loopback plug. Repeated,
// since the two run side by side.
TEST(Pinwatch, LetsPinpokeHaveThePortBetweenItsReads)
{
    // pinwatch lets go at pinpoke's mark, pinpoke claims, writes and closes, pinwatch claims again.
    const std::string handed_over = pinwatch_claims + pinpoke_opens + "ioctl /dev/parport0 PPRELEASE ok\n" +
                                    pinpoke_writes_11_once_claimed + "close /dev/parport0\n" + claim +
                                    "close /dev/parport0\nexit 0\n";
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const testing_support::TempDir dir;
        // Where the tests run as root, the program under portsim is nobody outside.
        std::filesystem::permissions(dir.path(""), std::filesystem::perms::all);
        const std::string lines = dir.path("lines");
        ASSERT_EQ(::mkfifo(lines.c_str(), 0600), 0);
        std::filesystem::permissions(lines, std::filesystem::perms::owner_all | std::filesystem::perms::group_all |
                                                std::filesystem::perms::others_all);
        portsim::Options options;
        // pinwatch has claimed the port once its first line is out; its second line is pinpoke's byte.
        const std::string script =
            "\"$1\" > \"$3\" & exec 3< \"$3\"; IFS= read -r first <&3; \"$2\" 00001011; "
            "IFS= read -r second <&3; kill $!; wait $! 2>/dev/null; echo \"$first\"; echo \"$second\"";
        options.command = {"/bin/sh",
                           "-c",
                           script,
                           "sh",
                           testing_support::reachable_copy(dir, PINWATCH_PATH),
                           testing_support::reachable_copy(dir, PINPOKE_PATH),
                           lines};
        options.port.loopback = true;
        options.refusal = EPERM;
        const auto result = portsim::run(options);
        EXPECT_EQ(result.out, "Sende dezimal 11\n 128   10000000\n 216   11011000\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(without_passes(result.log()), handed_over);
    }
}

// The same as two programs on one kernel, each under a portsim of its own, sharing the port by its
// state file: pinpoke's claim waits for pinwatch's run to yield, and pinwatch's run takes the port
// back (its control state restored) once pinpoke's has released it.
TEST(Pinwatch, LetsPinpokeInAnotherRunSharingTheStateFileHaveThePort)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const testing_support::TempDir dir;
        const std::string lines = dir.path("lines");
        ASSERT_EQ(::mkfifo(lines.c_str(), 0600), 0);
        const std::string script =
            "\"$1\" --state \"$4\" --loopback --refuse EPERM --log \"$6\" -- \"$2\" > \"$5\" & exec 3< \"$5\"; "
            "IFS= read -r first <&3; \"$1\" --state \"$4\" --refuse EPERM --log \"$7\" -- \"$3\" 00001011; "
            "IFS= read -r second <&3; kill $!; wait $! 2>/dev/null; echo \"$first\"; echo \"$second\"";
        const auto outcome =
            testing_support::run_command({"/bin/sh", "-c", script, "sh", PORTSIM_PATH, PINWATCH_PATH, PINPOKE_PATH,
                                          dir.path("state"), lines, dir.path("watch.log"), dir.path("poke.log")});
        EXPECT_EQ(outcome.out, "Sende dezimal 11\n 128   10000000\n 216   11011000\n");
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(testing_support::read_file(dir.path("poke.log")),
                  pinpoke_writes_11 + "close /dev/parport0\nexit 0\n");
        EXPECT_EQ(without_passes(testing_support::read_file(dir.path("watch.log"))),
                  pinwatch_claims + "out 0x37a 28 via /dev/parport0\nclose /dev/parport0\nterminated SIGTERM\n");
    }
}

}  // namespace
