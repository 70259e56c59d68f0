// A device model on the far end of the cable (--device): what it is told, what it answers, its
// end, and a device that fails; through the library and the CLI, with small devices in Python.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "portsim/run.hpp"
#include "support.hpp"

namespace {

using testing_support::read_file;
using testing_support::run_command;
using testing_support::TempDir;

// Records each line it gets in RECORD, and answers each read with the next of ANSWERS (given as
// they are to be written, so that an answer may be hexadecimal or garbage), then with EXIT ends:
// exits with that status once the answers are used up and a read comes.
constexpr const char* recorder = R"(import sys, time
record, answers, exit_status, delay = sys.argv[1], sys.argv[2].split(','), int(sys.argv[3]), float(sys.argv[4])
with open(record, 'w') as log:
    for line in sys.stdin:
        log.write(line)
        log.flush()
        if line.startswith('in '):
            if not answers:
                sys.exit(exit_status)
            time.sleep(delay)
            print(answers.pop(0), flush=True)
    log.write('end of input\n')
)";

class Device : public testing::Test {
protected:
    Device() { std::ofstream(dir_.path("device.py")) << recorder; }

    std::string command(const std::string& answers, int exit_status = 0, const std::string& delay = "0") const
    {
        return "python3 " + dir_.path("device.py") + ' ' + dir_.path("record") + " '" + answers + "' " +
               std::to_string(exit_status) + ' ' + delay;
    }

    portsim::Options fixture(const std::string& device, std::vector<std::string> steps,
                             const char* program = PORTIO_PATH) const
    {
        portsim::Options options;
        options.command = {program};
        options.command.insert(options.command.end(), steps.begin(), steps.end());
        options.device = device;
        options.vcd_clock = portsim::VcdClock::accesses;
        return options;
    }

    std::string record() const { return read_file(dir_.path("record")); }

    TempDir dir_;
};

// Every width byte by byte, a status read, a data read while the lines are inputs, and the reads
// that the model answers alone (control; the data latch while the port drives it), which the device
// is not asked. An outw is one access on the waveform's clock: both its bytes carry its time.
TEST_F(Device, IsToldEveryAccessToTheBlockAndAnswersTheReadsOfItsLines)
{
    const auto result = portsim::run(
        fixture(command("120,0x4f,0x11,7"),
                {"ioperm:0x378:4:1", "out8:0x378:179", "out8:0x37a:13", "in8:0x379", "in8:0x37a", "in8:0x378",
                 "out16:0x378:0x0C0B", "in16:0x379", "out8:0x37a:0x20", "in8:0x378", "in8:0x37b", "out8:0x379:9"}));
    EXPECT_EQ(result.out,
              "ioperm:0x378:4:1 ok\nout8:0x378:179 done\nout8:0x37a:13 done\nin8:0x379 120\nin8:0x37a 13\n"
              "in8:0x378 179\nout16:0x378:0x0C0B done\nin16:0x379 3407\n"  // 0x0D4F: status 0x4f, control 13
              "out8:0x37a:0x20 done\nin8:0x378 17\nin8:0x37b 255\nout8:0x379:9 done\n");
    EXPECT_EQ(record(),
              "out 0x378 179 @1\n"
              "out 0x37a 13 @2\n"
              "in 0x379 @3\n"
              "out 0x378 11 @6\n"
              "out 0x379 12 @6\n"
              "in 0x379 @7\n"
              "out 0x37a 32 @8\n"
              "in 0x378 @9\n"
              "out 0x379 9 @11\n"
              "end of input\n");
    EXPECT_EQ(result.status, 0);
}

// /dev/port and the ppdev ioctls reach the device as the instructions do.
TEST_F(Device, IsToldTheAccessesThroughTheDeviceFiles)
{
    const auto result =
        portsim::run(fixture(command("0x78,200"),
                             {"open:/dev/port", "pwrite:0x378:5", "pread:0x379:1", "close", "open:/dev/parport0",
                              "ioctl:PPCLAIM", "ioctl:PPWDATA:7", "ioctl:PPRSTATUS", "ioctl:PPRELEASE", "close"},
                             DEVIO_PATH));
    EXPECT_EQ(result.out,
              "open:/dev/port ok\npwrite:0x378:5 1 written\npread:0x379:1 120\nclose ok\nopen:/dev/parport0 ok\n"
              "ioctl:PPCLAIM ok\nioctl:PPWDATA:7 ok\nioctl:PPRSTATUS 200\nioctl:PPRELEASE ok\nclose ok\n");
    // Claiming the port writes the control register as the kernel does, twice.
    EXPECT_EQ(record(),
              "out 0x378 5 @1\nin 0x379 @2\nout 0x37a 28 @3\nout 0x37a 28 @4\nout 0x378 7 @5\nin 0x379 @6\n"
              "end of input\n");
    EXPECT_EQ(result.status, 0);
}

// The device's end is a used-up script's: the read that finds it is interrupted, once; a program
// that catches that goes on reading the last value.
TEST_F(Device, EndOfTheDeviceIsTheEndOfAScript)
{
    const auto result = portsim::run(fixture(command("5,6"), {"ioperm:0x379:1:1", "catchint", "untilint:0x379"}));
    EXPECT_EQ(result.out, "ioperm:0x379:1:1 ok\nuntilint:0x379 3 6\n");
    EXPECT_EQ(result.log(), "ioperm 0x379 1 1 ok\nin 0x379 5\nin 0x379 6\ndeliver SIGINT\nin 0x379 6\nexit 0\n");
    EXPECT_EQ(record(), "in 0x379 @1\nin 0x379 @2\nin 0x379 @3\n");
    EXPECT_EQ(result.status, 0);
}

// A device that takes its time holds the program until it answers: its answers still arrive in
// order, and the microseconds clock shows the wait.
TEST_F(Device, SlowDeviceHoldsTheProgramUntilItAnswers)
{
    auto options = fixture(command("1,2", 0, "0.2"), {"ioperm:0x378:3:1", "in8:0x379", "out8:0x378:1", "in8:0x379"});
    options.vcd_clock = portsim::VcdClock::microseconds;
    const auto result = portsim::run(options);
    EXPECT_EQ(result.out, "ioperm:0x378:3:1 ok\nin8:0x379 1\nout8:0x378:1 done\nin8:0x379 2\n");

    std::istringstream lines(record());
    std::vector<long long> times;
    const std::regex form(R"((in 0x379|out 0x378 1) @(\d+))");
    for (std::string line; std::getline(lines, line) && line != "end of input";) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, form)) << line;
        times.push_back(std::stoll(match[2]));
    }
    ASSERT_EQ(times.size(), 3u);
    EXPECT_GE(times[1] - times[0], 200'000);  // the write came only after the first answer
    EXPECT_GE(times[2], times[1]);
    EXPECT_EQ(result.status, 0);
}

// The device gets none of portsim's descriptors but its pipes (and stderr), and the program none
// of the device's: the same descriptors as without a device.
TEST_F(Device, SharesNoDescriptorsWithTheProgram)
{
    const std::string device =
        "exec python3 -c \"import os, sys\n"
        "with open(sys.argv[1], 'w') as out:\n"
        "    held = [fd for fd in range(1024) if fd != out.fileno() and os.path.exists(f'/proc/self/fd/{fd}')]\n"
        "    print(held, file=out)\n"
        "sys.stdin.read()\" " +
        dir_.path("fds");
    const auto with = portsim::run(fixture(device, {"openfds"}));
    auto plain = fixture(device, {"openfds"});
    plain.device.reset();
    EXPECT_EQ(with.out, portsim::run(plain).out);
    EXPECT_EQ(read_file(dir_.path("fds")), "[0, 1, 2]\n");
    EXPECT_EQ(with.status, 0);
}

// The device takes the scripts' place and no more: the waveform of its lines is the one a status
// script of its answers gives, and the latches still go to the state file.
TEST_F(Device, CombinesWithTheWaveformAndTheStateFile)
{
    const std::vector<std::string> steps{"ioperm:0x378:3:1", "out8:0x378:0x5a", "in8:0x379",
                                         "out8:0x37a:0x24",  "in8:0x378",       "in8:0x379"};
    auto with_device = fixture(command("0x80,0x3c,7"), steps);
    with_device.vcd = dir_.path("device.vcd");
    with_device.port.state_file = dir_.path("state");
    auto with_scripts = fixture("", steps);
    with_scripts.device.reset();
    with_scripts.port.status_script = std::vector<std::uint8_t>{0x80, 7};
    with_scripts.port.data_in_script = std::vector<std::uint8_t>{0x3c};
    with_scripts.vcd = dir_.path("scripts.vcd");

    const auto result = portsim::run(with_device);
    EXPECT_EQ(result.out, portsim::run(with_scripts).out);
    EXPECT_EQ(read_file(dir_.path("device.vcd")), read_file(dir_.path("scripts.vcd")));
    EXPECT_EQ(read_file(dir_.path("state")), "\x5a\x24");
    EXPECT_EQ(result.status, 0);
}

struct Failure {
    std::string name;
    std::string answers;
    int exit_status;
    std::string message;  // after portsim: device "COMMAND"
};

class DeviceFailure : public Device, public testing::WithParamInterface<Failure> {};

// Through the CLI: the run ends with status 125 and a message that names the device and the line.
TEST_P(DeviceFailure, EndsTheRunWithStatus125)
{
    const Failure& failure = GetParam();
    const std::string device = command(failure.answers, failure.exit_status);
    const auto outcome =
        run_command({PORTSIM_PATH, "--log", dir_.path("log"), "--vcd-clock", "accesses", "--device", device, "--",
                     PORTIO_PATH, "ioperm:0x378:3:1", "out8:0x378:1", "in8:0x379", "in8:0x379", "in8:0x379"});
    EXPECT_EQ(outcome.status, 125);
    EXPECT_EQ(outcome.err, "portsim: device \"" + device + "\"" + failure.message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DeviceFailure,
    testing::Values(
        Failure{"Word", "1,abc", 0, ":2: 'abc' is not a number from 0 to 255 (the answer to \"in 0x379 @3\")"},
        Failure{"TooLarge", "256", 0, ":1: '256' is not a number from 0 to 255 (the answer to \"in 0x379 @2\")"},
        Failure{"Empty", "1,2,", 0, ":3: '' is not a number from 0 to 255 (the answer to \"in 0x379 @4\")"},
        Failure{"BadHex", "0x1g", 0, ":1: '0x1g' is not a number from 0 to 255 (the answer to \"in 0x379 @2\")"},
        Failure{"Dies", "1", 3, " exited with status 3 after \"in 0x379 @3\""}),
    [](const testing::TestParamInfo<Failure>& info) { return info.param.name; });

// A device that fails only after the program's last access is found when portsim waits for it.
TEST_F(Device, FailingAtTheEndEndsTheRunWithStatus125)
{
    const std::string device = "cat > /dev/null; exit 4";
    const auto outcome = run_command({PORTSIM_PATH, "--log", dir_.path("log"), "--device", device, "--", PORTIO_PATH,
                                      "ioperm:0x378:1:1", "out8:0x378:1"});
    EXPECT_EQ(outcome.status, 125);
    EXPECT_EQ(outcome.out, "ioperm:0x378:1:1 ok\nout8:0x378:1 done\n");
    EXPECT_TRUE(
        outcome.err.starts_with("portsim: device \"" + device + "\" exited with status 4 after \"out 0x378 1 @"))
        << outcome.err;
}

TEST(DeviceOptions, TakeThePlaceOfTheScriptsAndThePlug)
{
    for (const std::string other : {"--status=1", "--data-in=1", "--loopback"}) {
        const auto outcome = run_command({PORTSIM_PATH, other, "--device", "cat", "--", PORTIO_PATH});
        EXPECT_EQ(outcome.status, 125) << other;
        EXPECT_EQ(outcome.err,
                  "portsim: --device drives the input lines itself: no --status, --data-in or --loopback with it "
                  "(portsim --help)\n")
            << other;
    }
}

}  // namespace
