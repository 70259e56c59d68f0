// /dev/port and /dev/parport0 inside portsim: what a program does through them reaches the same
// register model as its port instructions, and the log says so. (That the model answers as the
// kernel's drivers do is checked in the VM.)
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "portsim/run.hpp"
#include "support.hpp"

namespace {

portsim::Options devio(std::vector<std::string> steps)
{
    portsim::Options options;
    options.command = {DEVIO_PATH};
    options.command.insert(options.command.end(), steps.begin(), steps.end());
    return options;
}

TEST(Devices, PortIsOneBytePerPortFromTheOffset)
{
    auto options = devio({"open:/dev/port", "pwrite:0x378:179", "pread:0x378:3", "seek:0x37a", "write:11",
                          "pread:0xfffe:4", "pwrite:0x10000:1"});
    options.port.status_script = std::vector<std::uint8_t>{120};
    const auto result = portsim::run(options);
    EXPECT_EQ(result.out,
              "open:/dev/port ok\n"
              "pwrite:0x378:179 1 written\n"
              "pread:0x378:3 179 120 0\n"
              "seek:0x37a 890\n"
              "write:11 1 written\n"
              "pread:0xfffe:4 255 255\n"  // the port space ends there
              "pwrite:0x10000:1 0 written\n");
    EXPECT_EQ(result.log(),
              "open /dev/port ok\n"
              "out 0x378 179 via /dev/port\n"
              "in 0x378 179 via /dev/port\n"
              "in 0x379 120 via /dev/port\n"
              "in 0x37a 0 via /dev/port\n"
              "out 0x37a 11 via /dev/port\n"
              "in 0xfffe 255 via /dev/port\n"
              "in 0xffff 255 via /dev/port\n"
              "close /dev/port\n"
              "exit 0\n");
}

TEST(Devices, ParportReachesTheRegistersOnceClaimed)
{
    auto options = devio({"open:/dev/parport0", "ioctl:PPWDATA:1", "ioctl:PPCLAIM", "ioctl:PPRSTATUS",
                          "ioctl:PPWDATA:0xb3", "ioctl:PPDATADIR:1", "ioctl:PPRDATA", "ioctl:PPRELEASE"});
    options.port.status_script = std::vector<std::uint8_t>{120};
    const auto result = portsim::run(options);
    EXPECT_EQ(result.out,
              "open:/dev/parport0 ok\n"
              "ioctl:PPWDATA:1 EINVAL\n"
              "ioctl:PPCLAIM ok\n"
              "ioctl:PPRSTATUS 120\n"
              "ioctl:PPWDATA:0xb3 ok\n"
              "ioctl:PPDATADIR:1 ok\n"
              "ioctl:PPRDATA 255\n"  // the data lines are inputs, with nothing on them
              "ioctl:PPRELEASE ok\n");
    // The claim gives the port this open file's control state, 0x1C for a new one, and enables
    // its interrupt, which is set already.
    EXPECT_EQ(result.log(),
              "open /dev/parport0 ok\n"
              "ioctl /dev/parport0 PPWDATA EINVAL\n"
              "out 0x37a 28 via /dev/parport0\n"
              "out 0x37a 28 via /dev/parport0\n"
              "ioctl /dev/parport0 PPCLAIM ok\n"
              "in 0x379 120 via /dev/parport0\n"
              "out 0x378 179 via /dev/parport0\n"
              "out 0x37a 60 via /dev/parport0\n"
              "in 0x378 255 via /dev/parport0\n"
              "ioctl /dev/parport0 PPRELEASE ok\n"
              "close /dev/parport0\n"
              "exit 0\n");
}

// Neither of the kernel's devices has an mmap: every mapping fails, after the checks that any
// mapping of a file meets first, and none reads a port.
TEST(Devices, NeitherFileMaps)
{
    for (const std::string file : {"/dev/port", "/dev/parport0"}) {
        SCOPED_TRACE(file);
        const std::pair<std::string, const char*> steps[] = {
            {"open:" + file, "ok"},
            {"mmap:shared:r", "ENODEV"},
            {"mmap:private:r", "ENODEV"},
            {"mmap:private:rwx", "ENODEV"},
            {"mmap:validate:rw", "ENODEV"},
            {"mmap:private:r:0", "EINVAL"},
            {"mmap:private:r:4096:1", "EINVAL"},
            {"mmap:none:r", "EINVAL"},
            {"open:" + file + ":r", "ok"},
            {"mmap:shared:rw", "EACCES"},  // a shared mapping to write needs a file open for writing
            {"mmap:private:rw", "ENODEV"},
            {"open:" + file + ":w", "ok"},
            {"mmap:private:w", "EACCES"},  // any mapping needs it open for reading
        };
        std::vector<std::string> command;
        std::string out;
        for (const auto& [step, answer] : steps) {
            command.push_back(step);
            out.append(step).append(" ").append(answer).append("\n");
        }
        const auto result = portsim::run(devio(command));
        EXPECT_EQ(result.out, out);
        std::string log;
        for (const char* call : {"open ", "open ", "open ", "close ", "close ", "close "})
            log.append(call).append(file).append(call[0] == 'o' ? " ok\n" : "\n");
        EXPECT_EQ(result.log(), log + "exit 0\n");
    }
}

std::string repeated(const std::string& line, int times)
{
    std::string lines;
    for (int i = 0; i < times; ++i)
        lines += line;
    return lines;
}

struct Negotiation {
    const char* name;
    std::vector<std::string> steps;
    const char* out;
    std::string log;  // after the claim's two writes
};

void PrintTo(const Negotiation& negotiation, std::ostream* os) { *os << negotiation.name; }

class Negotiations : public ::testing::TestWithParam<Negotiation> {};

// PPNEGOT moves the lines as the kernel's IEEE 1284 code does with nothing attached: the request
// on the data lines, nSelectIn and nAutoFd, 105 status reads for an answer that does not come,
// EIO; the way back to compatibility mode pulses nInit (from EPP) or nAutoFd (from the others);
// after each, ppdev enables the interrupt again. Status reads 0 here: nAck low.
TEST_P(Negotiations, MoveTheLinesAsTheKernelDoes)
{
    auto options = devio({"open:/dev/parport0", "ioctl:PPCLAIM"});
    options.command.insert(options.command.end(), GetParam().steps.begin(), GetParam().steps.end());
    const auto result = portsim::run(options);
    EXPECT_EQ(result.out, std::string("open:/dev/parport0 ok\nioctl:PPCLAIM ok\n") + GetParam().out);
    EXPECT_EQ(result.log(),
              "open /dev/parport0 ok\nout 0x37a 28 via /dev/parport0\nout 0x37a 28 via /dev/parport0\n"
              "ioctl /dev/parport0 PPCLAIM ok\n" +
                  GetParam().log + "close /dev/parport0\nexit 0\n");
}

const std::string control_28 = "out 0x37a 28 via /dev/parport0\n";
const std::string no_answer = repeated("in 0x379 0 via /dev/parport0\n", 105);

INSTANTIATE_TEST_SUITE_P(
    Devices, Negotiations,
    ::testing::Values(
        Negotiation{"EppUnanswered",
                    {"ioctl:PPNEGOT:0x40", "ioctl:PPGETMODE"},
                    "ioctl:PPNEGOT:0x40 EIO\nioctl:PPGETMODE 256\n",
                    control_28 + control_28 + "out 0x378 64 via /dev/parport0\nout 0x37a 22 via /dev/parport0\n" +
                        no_answer + control_28 + control_28 + "ioctl /dev/parport0 PPNEGOT EIO\n" +
                        "ioctl /dev/parport0 PPGETMODE ok\n"},
        Negotiation{"EcpSoftwareAsksForEcp",
                    {"ioctl:PPNEGOT:0x400"},
                    "ioctl:PPNEGOT:0x400 EIO\n",
                    control_28 + control_28 + "out 0x378 16 via /dev/parport0\nout 0x37a 22 via /dev/parport0\n" +
                        no_answer + control_28 + control_28 + "ioctl /dev/parport0 PPNEGOT EIO\n"},
        Negotiation{"CompatibilityIsThereAlready",
                    {"ioctl:PPNEGOT:0x100"},
                    "ioctl:PPNEGOT:0x100 ok\n",
                    control_28 + "ioctl /dev/parport0 PPNEGOT ok\n"},
        Negotiation{"BackFromEppPulsesNInit",
                    {"ioctl:PPSETMODE:0x40", "ioctl:PPNEGOT:0x100"},
                    "ioctl:PPSETMODE:0x40 ok\nioctl:PPNEGOT:0x100 ok\n",
                    "ioctl /dev/parport0 PPSETMODE ok\nout 0x37a 24 via /dev/parport0\n" + control_28 + control_28 +
                        "ioctl /dev/parport0 PPNEGOT ok\n"},
        // nAck is low at once for event 24, and never high for event 27.
        Negotiation{"BackFromNibblePulsesNAutoFd",
                    {"ioctl:PPSETMODE:0", "ioctl:PPNEGOT:0x100"},
                    "ioctl:PPSETMODE:0 ok\nioctl:PPNEGOT:0x100 ok\n",
                    "ioctl /dev/parport0 PPSETMODE ok\n" + control_28 + "in 0x379 0 via /dev/parport0\n" +
                        "out 0x37a 30 via /dev/parport0\n" + no_answer + control_28 + control_28 +
                        "ioctl /dev/parport0 PPNEGOT ok\n"},
        // Closed in EPP mode, the file is taken back to compatibility mode first.
        Negotiation{"CloseInAnotherModeGoesBack",
                    {"ioctl:PPSETMODE:0x40", "ioctl:PPRELEASE"},
                    "ioctl:PPSETMODE:0x40 ok\nioctl:PPRELEASE ok\n",
                    "ioctl /dev/parport0 PPSETMODE ok\nioctl /dev/parport0 PPRELEASE ok\n" + control_28 +
                        "out 0x37a 24 via /dev/parport0\n" + control_28}),
    [](const auto& info) { return std::string(info.param.name); });

// A second open file's claim waits while the first holds the port, and with it every other
// ioctl, the holder's too, until the claim is interrupted.
TEST(Devices, WaitingClaimHoldsUpEveryIoctlUntilInterrupted)
{
    const auto result = portsim::run(devio({"contend"}));
    EXPECT_EQ(result.out, "contend interrupts the child's claim\ncontend PPRSTATUS ok\ncontend child exit 0\n");
    EXPECT_EQ(result.status, 0);
}

// A close takes no lock: the holder's close gives the port to the claim that waits.
TEST(Devices, ParportClaimWaitsForTheHolderToLetGo)
{
    const auto result = portsim::run(devio({"handover"}));
    EXPECT_EQ(result.out, "handover child exit 0\n");
    const std::string log = result.log();
    const auto closed = log.find("close /dev/parport0\n");
    const auto second_claim = log.find("ioctl /dev/parport0 PPCLAIM ok\n", log.find("PPCLAIM ok") + 1);
    ASSERT_NE(second_claim, std::string::npos) << log;
    EXPECT_LT(closed, second_claim) << log;
}

// Moved to a card's address, the block answers there by every route, the kernel's port list says
// so, and 0x378 is an empty bus.
TEST(Devices, PortBaseMovesTheBlockAndTheKernelsPortList)
{
    const std::string script =
        "\"$1\" ioperm:0x278:3:1 out8:0x278:0xa5 in8:0x278 ioperm:0x378:3:1 in8:0x378 && "
        "\"$2\" open:/dev/port pread:0x278:3 pread:0x378:3 open:/dev/parport0 ioctl:PPCLAIM "
        "ioctl:PPRDATA && cat /proc/sys/dev/parport/parport0/base-addr";
    const testing_support::TempDir dir;
    portsim::Options options;
    options.command = {"/bin/sh",
                       "-c",
                       script,
                       "sh",
                       testing_support::reachable_copy(dir, PORTIO_PATH),
                       testing_support::reachable_copy(dir, DEVIO_PATH)};
    options.port.base = 0x278;
    options.port.status_script = std::vector<std::uint8_t>{120, 121};
    const auto result = portsim::run(options);
    EXPECT_EQ(result.out,
              "ioperm:0x278:3:1 ok\n"
              "out8:0x278:0xa5 done\n"
              "in8:0x278 165\n"
              "ioperm:0x378:3:1 ok\n"
              "in8:0x378 255\n"
              "open:/dev/port ok\n"
              "pread:0x278:3 165 120 0\n"
              "pread:0x378:3 255 255 255\n"
              "open:/dev/parport0 ok\n"
              "ioctl:PPCLAIM ok\n"
              "ioctl:PPRDATA 165\n"
              "632\t0\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
}

struct Refusal {
    const char* name;
    int refusal;
    std::optional<int> port_device;
    int parport_device;
    const char* out;
};

void PrintTo(const Refusal& refusal, std::ostream* os) { *os << refusal.name; }

class Refusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refusals, OpenAsTheKernelWouldForThatUser)
{
    auto options = devio({"open:/dev/port", "open:/dev/parport0"});
    options.refusal = GetParam().refusal;
    options.port_device_refusal = GetParam().port_device;
    options.parport_device_refusal = GetParam().parport_device;
    const auto result = portsim::run(options);
    EXPECT_EQ(result.out, GetParam().out);
    EXPECT_EQ(result.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, Refusals,
    ::testing::Values(
        Refusal{"Granted", 0, std::nullopt, 0, "open:/dev/port ok\nopen:/dev/parport0 ok\n"},
        // /dev/port asks for the privilege of ioperm; a kernel without ioperm still has it.
        Refusal{"UserWithoutPrivilege", EPERM, std::nullopt, 0, "open:/dev/port EACCES\nopen:/dev/parport0 ok\n"},
        Refusal{"KernelWithoutIoperm", ENOSYS, std::nullopt, 0, "open:/dev/port ok\nopen:/dev/parport0 ok\n"},
        Refusal{"UserOutsideGroupLp", 0, std::nullopt, EACCES, "open:/dev/port ok\nopen:/dev/parport0 EACCES\n"},
        Refusal{"PcWithoutAPort", 0, ENOENT, ENOENT, "open:/dev/port ENOENT\nopen:/dev/parport0 ENOENT\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The status script ends as it does for IN: the caller gets SIGINT, its read interrupted, and
// every later read gives the last value.
TEST(Devices, ScriptEndInterruptsTheCaller)
{
    auto options = devio(
        {"open:/dev/parport0", "ioctl:PPCLAIM", "catchint", "ioctl:PPRSTATUS", "ioctl:PPRSTATUS", "ioctl:PPRSTATUS"});
    options.port.status_script = std::vector<std::uint8_t>{7};
    const auto result = portsim::run(options);
    EXPECT_EQ(result.out,
              "open:/dev/parport0 ok\nioctl:PPCLAIM ok\nioctl:PPRSTATUS 7\nioctl:PPRSTATUS EINTR\nioctl:PPRSTATUS 7\n");
    const std::string log = result.log();
    EXPECT_TRUE(
        log.ends_with("in 0x379 7 via /dev/parport0\ndeliver SIGINT\nioctl /dev/parport0 PPRSTATUS EINTR\n"
                      "in 0x379 7 via /dev/parport0\nclose /dev/parport0\nexit 0\n"))
        << log;
}

TEST(Devices, AccessesCountTowardsTheLimit)
{
    auto options = devio({"open:/dev/port", "pread:0x378:3", "pread:0x378:3"});
    options.access_limit = 4;
    const auto result = portsim::run(options);
    EXPECT_EQ(result.ending, portsim::Ending::limit);
    // The fourth byte is the last; the killed program's file is closed before its end is seen.
    EXPECT_EQ(result.log(),
              "open /dev/port ok\nin 0x378 0 via /dev/port\nin 0x379 0 via /dev/port\nin 0x37a 0 via /dev/port\n"
              "in 0x378 0 via /dev/port\nclose /dev/port\nlimit\n");
}

TEST(Devices, NoneWhereTheyAreNotModelled)
{
    auto options = devio({"open:/dev/port", "open:/dev/parport0"});
    options.model_devices = false;
    const auto result = portsim::run(options);
    EXPECT_EQ(result.out, "open:/dev/port ENOENT\nopen:/dev/parport0 ENOENT\n");
    EXPECT_EQ(result.log(), "exit 0\n");
}

}  // namespace
