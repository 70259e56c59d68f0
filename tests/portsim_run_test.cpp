// Whole runs of a fixture program with a known port sequence: its output, its end and
// the event log, line by line.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

#include "portsim/run.hpp"
#include "support.hpp"

namespace {

// The log with each task named by a letter in the order it first shows up ("[pid A] exit 0"): the
// numbers differ from run to run, which task did what does not.
std::string log_with_named_tasks(const portsim::Result& result)
{
    std::map<pid_t, char> names;
    std::string text;
    for (std::size_t i = 0; i < result.events.size(); ++i) {
        if (result.tasks[i] != 0)
            text += std::string("[pid ") + names.try_emplace(result.tasks[i], char('A' + names.size())).first->second +
                    "] ";
        text += portsim::to_string(result.events[i]) + "\n";
    }
    return text;
}

portsim::Options fixture(std::vector<std::string> steps)
{
    portsim::Options options;
    options.command = {PORTIO_PATH};
    options.command.insert(options.command.end(), steps.begin(), steps.end());
    return options;
}

TEST(Run, EmulatesEveryInstructionForm)
{
    auto options = fixture({"ioperm:0x378:4:1", "out8:0x378:179", "in8:0x378", "in8:0x379", "out16:0x378:0x0C0B",
                            "in16:0x378", "out32:0x378:0x44132211", "in32:0x378", "ioperm:0x80:4:1", "out8imm:9",
                            "in8imm", "in16imm", "out32imm:0x04030201", "in32imm"});
    options.port.status_script = std::vector<std::uint8_t>{120, 121, 122};
    const auto result = portsim::run(options);

    EXPECT_EQ(result.out,
              "ioperm:0x378:4:1 ok\n"
              "out8:0x378:179 done\n"
              "in8:0x378 179\n"
              "in8:0x379 120\n"
              "out16:0x378:0x0C0B done\n"
              "in16:0x378 30987\n"  // 0x790B: data 0x0B, then status 121
              "out32:0x378:0x44132211 done\n"
              "in32:0x378 4279466513\n"  // 0xFF137A11: data, status 122, control 0x13, empty bus
              "ioperm:0x80:4:1 ok\n"
              "out8imm:9 done\n"
              "in8imm 255\n"
              "in16imm 65535\n"
              "out32imm:0x04030201 done\n"
              "in32imm 4294967295\n");
    EXPECT_EQ(result.log(),
              "ioperm 0x378 4 1 ok\n"
              "out 0x378 179\n"
              "in 0x378 179\n"
              "in 0x379 120\n"
              "outw 0x378 0x0c0b\n"
              "inw 0x378 0x790b\n"
              "outl 0x378 0x44132211\n"
              "inl 0x378 0xff137a11\n"
              "ioperm 0x80 4 1 ok\n"
              "out 0x80 9\n"
              "in 0x80 255\n"
              "inw 0x80 0xffff\n"
              "outl 0x80 0x04030201\n"
              "inl 0x80 0xffffffff\n"
              "exit 0\n");
    EXPECT_EQ(result.status, 0);
}

struct EndCase {
    const char* name;
    std::vector<std::string> steps;
    int refusal;
    const char* out;
    const char* log;
    int status;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class Ends : public ::testing::TestWithParam<EndCase> {};

TEST_P(Ends, OutputEventsAndStatus)
{
    const EndCase& c = GetParam();
    const bool in_32_bit_code =
        std::ranges::any_of(c.steps, [](const std::string& s) { return s.starts_with("compat:"); });
    if (in_32_bit_code && !testing_support::kernel_runs_32_bit_code(PORTIO_PATH))
        GTEST_SKIP() << "this machine's kernel runs no 32-bit code, not even without portsim";
    auto options = fixture(c.steps);
    options.refusal = c.refusal;
    options.port.status_script = std::vector<std::uint8_t>{5};
    const auto result = portsim::run(options);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(log_with_named_tasks(result), c.log);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Run, Ends,
    ::testing::Values(EndCase{"RefusedWithEPERM",
                              {"ioperm:0x378:3:1", "in8:0x378"},
                              EPERM,
                              "ioperm:0x378:3:1 EPERM\n",
                              "ioperm 0x378 3 1 EPERM\nfault in 0x378\nsignal SIGSEGV\n",
                              139},
                      EndCase{"RefusedWithENOSYS",
                              {"iopl:3", "out8:0x378:1"},
                              ENOSYS,
                              "iopl:3 ENOSYS\n",
                              "iopl 3 ENOSYS\nfault out 0x378\nsignal SIGSEGV\n",
                              139},
                      EndCase{"InvalidRangeIsRefusedWhenGranting",
                              {"ioperm:0xffff:2:1", "exit:0"},
                              0,
                              "ioperm:0xffff:2:1 EINVAL\n",
                              "ioperm 0xffff 2 1 EINVAL\nexit 0\n",
                              0},
                      EndCase{"NoPermissionAtAll", {"in8:0x379"}, 0, "", "fault in 0x379\nsignal SIGSEGV\n", 139},
                      EndCase{"JustPastTheGrantedRange",
                              {"ioperm:0x378:3:1", "in8:0x37a", "in8:0x37b"},
                              0,
                              "ioperm:0x378:3:1 ok\nin8:0x37a 0\n",
                              "ioperm 0x378 3 1 ok\nin 0x37a 0\nfault in 0x37b\nsignal SIGSEGV\n",
                              139},
                      EndCase{"WideAccessNeedsEveryPort",
                              {"ioperm:0x378:3:1", "in16:0x37a"},
                              0,
                              "ioperm:0x378:3:1 ok\n",
                              "ioperm 0x378 3 1 ok\nfault inw 0x37a\nsignal SIGSEGV\n",
                              139},
                      EndCase{"JustBeforeTheGrantedRange",
                              {"ioperm:0x378:3:1", "out8:0x377:1"},
                              0,
                              "ioperm:0x378:3:1 ok\n",
                              "ioperm 0x378 3 1 ok\nfault out 0x377\nsignal SIGSEGV\n",
                              139},
                      EndCase{"RevokedWithTurnOnZero",
                              {"ioperm:0x378:3:1", "ioperm:0x379:1:0", "in8:0x378", "in8:0x379"},
                              0,
                              "ioperm:0x378:3:1 ok\nioperm:0x379:1:0 ok\nin8:0x378 0\n",
                              "ioperm 0x378 3 1 ok\nioperm 0x379 1 0 ok\nin 0x378 0\nfault in 0x379\nsignal SIGSEGV\n",
                              139},
                      EndCase{"IoplThreePermitsEveryPortUntilTakenBack",
                              {"iopl:3", "in8:0x2f8", "iopl:0", "in8:0x2f8"},
                              0,
                              "iopl:3 ok\nin8:0x2f8 255\niopl:0 ok\n",
                              "iopl 3 ok\nin 0x2f8 255\niopl 0 ok\nfault in 0x2f8\nsignal SIGSEGV\n",
                              139},
                      EndCase{"NullPointerFaultPassesUnchanged",
                              {"ioperm:0x378:3:1", "segv"},
                              0,
                              "ioperm:0x378:3:1 ok\n",
                              "ioperm 0x378 3 1 ok\nsignal SIGSEGV\n",
                              139},
                      EndCase{"NeverTouchesAPort", {"exit:3"}, 0, "", "exit 3\n", 3},
                      EndCase{"ScriptUsedUpEndsWithSigint",
                              {"ioperm:0x379:1:1", "in8:0x379", "in8:0x379"},
                              0,
                              "ioperm:0x379:1:1 ok\nin8:0x379 5\n",
                              "ioperm 0x379 1 1 ok\nin 0x379 5\ndeliver SIGINT\nsignal SIGINT\n",
                              130},
                      // The I/O bitmap ends in set bits, which iopl's permission does not lift.
                      EndCase{"WideAccessPastTheLastPortFaults",
                              {"ioperm:0xffff:1:1", "in16:0xffff"},
                              0,
                              "ioperm:0xffff:1:1 ok\n",
                              "ioperm 0xffff 1 1 ok\nfault inw 0xffff\nsignal SIGSEGV\n",
                              139},
                      EndCase{"EvenAtIoplThree",
                              {"iopl:3", "in32:0xfffe"},
                              0,
                              "iopl:3 ok\n",
                              "iopl 3 ok\nfault inl 0xfffe\nsignal SIGSEGV\n",
                              139},
                      // Control bit 5 turns the data lines into inputs: nothing drives them, they read 0xFF,
                      // and the latch drives them again once the bit is clear.
                      EndCase{
                          "DataLinesAsInputsReadThePins",
                          {"ioperm:0x378:3:1", "out8:0x378:0x5a", "out8:0x37a:0x20", "in8:0x378", "out8:0x378:0x3c",
                           "out8:0x37a:0", "in8:0x378"},
                          0,
                          "ioperm:0x378:3:1 ok\nout8:0x378:0x5a done\nout8:0x37a:0x20 done\nin8:0x378 255\n"
                          "out8:0x378:0x3c done\nout8:0x37a:0 done\nin8:0x378 60\n",
                          "ioperm 0x378 3 1 ok\nout 0x378 90\nout 0x37a 32\nin 0x378 255\nout 0x378 60\nout 0x37a 0\n"
                          "in 0x378 60\nexit 0\n",
                          0},
                      // Only the two bytes before the unmapped page can be read: they hold the whole instruction.
                      EndCase{"InstructionAtTheEndOfAPage",
                              {"ioperm:0x378:1:1", "pageend:0x378"},
                              0,
                              "ioperm:0x378:1:1 ok\npageend:0x378 0\n",
                              "ioperm 0x378 1 1 ok\nin 0x378 0\nexit 0\n",
                              0},
                      // Nothing past the instruction is read, and the port device does not map: no access
                      // but the program's own.
                      EndCase{"InstructionBesideAPortDeviceMapping",
                              {"ioperm:0x378:1:1", "pagebeside:0x378"},
                              0,
                              "ioperm:0x378:1:1 ok\npagebeside:0x378 mmap ENODEV, read 0\n",
                              "ioperm 0x378 1 1 ok\nopen /dev/port ok\nclose /dev/port\nin 0x378 0\nexit 0\n",
                              0},
                      // The prefix alone before the page's end: the decoder reads on into the next page.
                      EndCase{"InstructionAcrossAPageEnd",
                              {"ioperm:0x378:2:1", "pagecross:0x378:0x0107", "in8:0x378"},
                              0,
                              "ioperm:0x378:2:1 ok\npagecross:0x378:0x0107 done\nin8:0x378 7\n",
                              "ioperm 0x378 2 1 ok\noutw 0x378 0x0107\nin 0x378 7\nexit 0\n",
                              0},
                      // Each time the instruction that memory holds then, whatever mapping changed it.
                      EndCase{"CodeRewrittenThroughASecondMapping",
                              {"ioperm:0x378:1:1", "out8:0x378:3", "rewrite:0x378:9", "in8:0x378"},
                              0,
                              "ioperm:0x378:1:1 ok\nout8:0x378:3 done\nrewrite:0x378:9 read 3, wrote 9\nin8:0x378 9\n",
                              "ioperm 0x378 1 1 ok\nout 0x378 3\nin 0x378 3\nout 0x378 9\nin 0x378 9\nexit 0\n",
                              0},
                      // In the kernel's 32-bit code segment, reached by a far call and left by a far return.
                      EndCase{"PortAccessIn32BitCode",
                              {"ioperm:0x378:1:1", "compat:0x378:0x5a", "in8:0x378", "compat:0x379:1"},
                              0,
                              "ioperm:0x378:1:1 ok\ncompat:0x378:0x5a read 90\nin8:0x378 90\n",
                              "ioperm 0x378 1 1 ok\nout 0x378 90\nin 0x378 90\nin 0x378 90\nfault out 0x379\n"
                              "signal SIGSEGV\n",
                              139},
                      // Its handler runs; the IN that follows is emulated as ever.
                      EndCase{"SelfSentFaultIsDelivered",
                              {"ioperm:0x80:1:1", "selfsegv"},
                              0,
                              "ioperm:0x80:1:1 ok\nselfsegv handler saw 1, read 255\n",
                              "ioperm 0x80 1 1 ok\nin 0x80 255\nexit 0\n",
                              0},
                      // The kernel keeps the permissions of the thread that executes, not its leader's.
                      EndCase{"ExecFromAThreadKeepsThatThreadsPermissions",
                              {"inthread", "ioperm:0x378:1:1", "exec", "in8:0x378"},
                              0,
                              "ioperm:0x378:1:1 ok\nin8:0x378 0\n",
                              "[pid A] ioperm 0x378 1 1 ok\n[pid B] in 0x378 0\n[pid B] exit 0\n",
                              0},
                      EndCase{"ExecFromAThreadLeavesTheLeadersPermissions",
                              {"ioperm:0x378:1:1", "inthread", "ioperm:0x378:1:0", "exec", "in8:0x378"},
                              0,
                              "ioperm:0x378:1:1 ok\nioperm:0x378:1:0 ok\n",
                              "ioperm 0x378 1 1 ok\n[pid A] ioperm 0x378 1 0 ok\n[pid B] fault in 0x378\n"
                              "[pid B] signal SIGSEGV\n",
                              139},
                      EndCase{"ChildInheritsPermissions",
                              {"ioperm:0x378:1:1", "fork", "out8:0x378:42", "in8:0x379"},
                              0,
                              "ioperm:0x378:1:1 ok\nout8:0x378:42 done\nchild SEGV\n",
                              "ioperm 0x378 1 1 ok\n[pid A] out 0x378 42\n[pid A] fault in 0x379\n"
                              "[pid A] signal SIGSEGV\n[pid B] exit 0\n",
                              0}),
    [](const auto& info) { return std::string(info.param.name); });

// A claim that waits is granted when the holder lets go of the port: what the grant does is the
// waiter's, not the holder's. A close has no task, as the kernel's release names none; a task's
// closes come before its end.
TEST(Run, DeviceEventsOfSeveralTasksAreEachTheirCallers)
{
    portsim::Options options;
    options.command = {DEVIO_PATH, "handover"};
    const auto result = portsim::run(options);
    EXPECT_EQ(result.out, "handover child exit 0\n");
    EXPECT_EQ(log_with_named_tasks(result),
              "open /dev/parport0 ok\n"
              "out 0x37a 28 via /dev/parport0\n"
              "out 0x37a 28 via /dev/parport0\n"
              "ioctl /dev/parport0 PPCLAIM ok\n"
              "[pid A] open /dev/parport0 ok\n"
              "close /dev/parport0\n"
              "[pid A] out 0x37a 28 via /dev/parport0\n"
              "[pid A] out 0x37a 28 via /dev/parport0\n"
              "[pid A] ioctl /dev/parport0 PPCLAIM ok\n"
              "[pid A] ioctl /dev/parport0 PPRELEASE ok\n"
              "close /dev/parport0\n"
              "[pid A] exit 0\n"
              "[pid B] exit 0\n");
}

// A program that catches the SIGINT at the end of the script returns to the same IN, which now
// completes with the last value: the program ends by itself, as it would at a terminal.
TEST(Run, ProgramThatCatchesTheEndOfTheScriptReadsTheLastValueAndEndsItself)
{
    auto options = fixture({"ioperm:0x379:1:1", "catchint", "untilint:0x379"});
    options.port.status_script = std::vector<std::uint8_t>{5, 6};
    const auto result = portsim::run(options);
    EXPECT_EQ(result.out, "ioperm:0x379:1:1 ok\nuntilint:0x379 3 6\n");
    EXPECT_EQ(result.log(), "ioperm 0x379 1 1 ok\nin 0x379 5\nin 0x379 6\ndeliver SIGINT\nin 0x379 6\nexit 0\n");
    EXPECT_EQ(result.syscall_count(SYS_rt_sigreturn), 1u);  // one signal handled
    EXPECT_EQ(result.status, 0);
}

TEST(Run, DataLinesAsInputsFollowTheirScript)
{
    auto options = fixture({"ioperm:0x378:3:1", "out8:0x37a:0x20", "in8:0x378", "in8:0x378", "in8:0x378"});
    options.port.data_in_script = std::vector<std::uint8_t>{0x11, 0x22};
    const auto result = portsim::run(options);
    EXPECT_EQ(result.out, "ioperm:0x378:3:1 ok\nout8:0x37a:0x20 done\nin8:0x378 17\nin8:0x378 34\n");
    EXPECT_EQ(result.log(),
              "ioperm 0x378 3 1 ok\nout 0x37a 32\nin 0x378 17\nin 0x378 34\ndeliver SIGINT\nsignal SIGINT\n");
}

// Far more values than one command-line argument can hold (about 65,000 in --status).
TEST(Run, StatusScriptFileOfAnyLengthIsReadToItsEnd)
{
    constexpr unsigned values = 200'000;
    testing_support::TempDir dir;
    const auto path = dir.path("status.txt");
    {
        std::ofstream file(path);
        for (unsigned value = 0; value < values; ++value)
            file << value % 251 << (value % 16 == 15 ? '\n' : ',');
    }
    auto options = fixture({"ioperm:0x379:1:1", "catchint", "untilint:0x379"});
    options.port.status_script = std::filesystem::path(path);
    options.time_limit = std::chrono::milliseconds(0);
    const auto result = portsim::run(options);

    const std::string last = std::to_string((values - 1) % 251);
    EXPECT_EQ(result.out, "ioperm:0x379:1:1 ok\nuntilint:0x379 " + std::to_string(values + 1) + " " + last + "\n");
    ASSERT_EQ(result.events.size(), values + 4);  // ioperm, every value, SIGINT, the last again, exit
    std::string log_end;
    for (auto event = result.events.end() - 5; event != result.events.end(); ++event)
        log_end += portsim::to_string(*event) + "\n";
    EXPECT_EQ(log_end, "in 0x379 " + std::to_string((values - 2) % 251) + "\nin 0x379 " + last +
                           "\ndeliver SIGINT\nin 0x379 " + last + "\nexit 0\n");
    EXPECT_EQ(result.status, 0);
}

TEST(Run, TimeLimitKillsAProgramThatRunsForever)
{
    auto options = fixture({"forever"});
    options.time_limit = std::chrono::milliseconds(200);
    const auto result = portsim::run(options);
    EXPECT_EQ(result.log(), "timeout\n");
    EXPECT_EQ(result.ending, portsim::Ending::timeout);
    EXPECT_EQ(result.status, 128 + SIGKILL);
}

TEST(Run, AccessLimitKillsAtTheFirstAccessPastIt)
{
    auto options = fixture({"ioperm:0x378:3:1", "in8:0x378", "in16:0x378", "in8:0x378"});
    options.access_limit = 3;
    const auto result = portsim::run(options);
    EXPECT_EQ(result.log(), "ioperm 0x378 3 1 ok\nin 0x378 0\ninw 0x378 0x0000\nlimit\n");
    EXPECT_EQ(result.ending, portsim::Ending::limit);
    EXPECT_EQ(result.status, 128 + SIGKILL);
}

TEST(Run, EachSystemCallCostsOneStopAndEachPollPassTwo)
{
    constexpr int passes = 500;
    auto few = fixture({"poll:" + std::to_string(passes)});
    auto more = fixture({"poll:" + std::to_string(3 * passes)});
    few.record_events = more.record_events = false;
    const auto a = portsim::run(few);
    const auto b = portsim::run(more);
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(b.status, 0);
    EXPECT_EQ(b.syscall_count(SYS_ioperm) - a.syscall_count(SYS_ioperm), 2u * passes);
    EXPECT_EQ(b.stops - a.stops, 2u * 2 * passes);

    EXPECT_EQ(a.stops, a.syscalls.total() + passes);  // one stop per system call, one per emulated IN
}

// What portsim keeps per system call number is bounded: made-up numbers share one count. (In a map
// by number, these took some 25 MB.)
TEST(Run, MadeUpSystemCallNumbersShareOneCount)
{
    constexpr unsigned long calls = 400'000;
    auto options = fixture({"nosyscalls:" + std::to_string(calls)});
    options.time_limit = std::chrono::milliseconds(0);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto result = portsim::run(options);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_EQ(result.out, "nosyscalls:" + std::to_string(calls) + " " + std::to_string(calls) + " ENOSYS\n");
    EXPECT_EQ(result.syscall_count(0x100000), calls);
    EXPECT_EQ(result.syscall_count(-1), calls);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 8 * 1024) << "kB";
}

// Races that end a task while portsim handles its stop: each must end the run as the program
// ended, never with portsim's own failure. Repeated, so that the race is met.
TEST(Supervisor, TimeLimitFiringWhileTheProgramIsStopped)
{
    for (int run = 0; run < 40; ++run) {
        auto options = fixture({"syscalls"});
        options.time_limit = std::chrono::milliseconds(20 + run % 7);
        const auto result = portsim::run(options);
        EXPECT_EQ(result.log(), "timeout\n");
        EXPECT_EQ(result.status, 128 + SIGKILL);
    }
}

TEST(Supervisor, ProgramExitingWhileItsThreadsAreInSystemCalls)
{
    for (int run = 0; run < 30; ++run) {
        const auto result = portsim::run(fixture({"threadexit:4"}));
        // Each thread's end and then the process's, in any order but the last.
        EXPECT_EQ(result.events, std::vector<portsim::Event>(5, portsim::ExitEvent{0}));
        EXPECT_EQ(std::set(result.tasks.begin(), result.tasks.end()).size(), 5u);
        EXPECT_EQ(result.status, 0);
    }
}

// A process killed at its fork stop may leave its new child unannounced; the child must run
// on, or its parent's waits (here a subreaper's) never end.
TEST(Supervisor, ChildOfAParentKilledAtItsForkRunsOn)
{
    auto options = fixture({"forkkill:40"});
    options.time_limit = std::chrono::seconds(60);
    const auto result = portsim::run(options);
    EXPECT_EQ(result.out, "forkkill:40 done\n");
    // Nothing but ends, one for each task; the program's own is the last.
    for (const portsim::Event& event : result.events)
        EXPECT_TRUE(std::holds_alternative<portsim::ExitEvent>(event) ||
                    event == portsim::Event(portsim::SignalEvent{SIGKILL}))
            << portsim::to_string(event);
    EXPECT_EQ(std::set(result.tasks.begin(), result.tasks.end()).size(), result.tasks.size());
    EXPECT_EQ(result.events.back(), portsim::Event(portsim::ExitEvent{0}));
}

// Pinned, the program runs where portsim's thread runs meanwhile, on one CPU; spread, where the caller
// may run. Either way the caller's thread may run where it could before, once run() has returned.
TEST(Run, ProgramSharesPortsimsCpuUnlessSpread)
{
    const std::string callers = testing_support::allowed_cpus();
    for (const bool spread : {false, true}) {
        SCOPED_TRACE(spread ? "spread" : "pinned");
        auto options = fixture({"ioperm:0x378:1:1", "cpus"});
        options.spread = spread;
        std::string tracers;
        options.on_event = [&tracers](const portsim::Event&, pid_t) { tracers = testing_support::allowed_cpus(); };
        const auto result = portsim::run(options);
        EXPECT_EQ(result.out, "ioperm:0x378:1:1 ok\n" + tracers + "\n");
        if (spread)
            EXPECT_EQ(tracers, callers);
        else
            EXPECT_EQ(std::ranges::count(tracers, ' '), 1) << tracers;
        EXPECT_EQ(testing_support::allowed_cpus(), callers);
    }
}

TEST(Run, EnvironmentIsPassedAsGiven)
{
    portsim::Options options;
    options.command = {"/usr/bin/env"};
    options.environment = std::vector<std::string>{"A=1", "B=two"};
    const auto result = portsim::run(options);
    EXPECT_EQ(result.out, "A=1\nB=two\n");
    EXPECT_EQ(result.log(), "exit 0\n");
}

TEST(Run, ProgramThatCannotBeExecutedIsAnError)
{
    portsim::Options options;
    options.command = {"/nonexistent/program"};
    try {
        portsim::run(options);
        FAIL() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
        EXPECT_STREQ(error.what(), "execvpe(\"/nonexistent/program\"): No such file or directory");
    }
}

}  // namespace
