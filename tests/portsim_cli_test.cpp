// The portsim command: its options, its log and its exit status.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support.hpp"

namespace {

using testing_support::run_command;

const std::string portsim = PORTSIM_PATH;
const std::string portio = PORTIO_PATH;

struct BadCall {
    const char* name;
    std::vector<std::string> arguments;
    const char* message;
    int status;
};

void PrintTo(const BadCall& c, std::ostream* os) { *os << c.name; }

class BadCalls : public ::testing::TestWithParam<BadCall> {};

// 125 for portsim's own failure, 126 for a program that cannot be run, 127 for one not found.
TEST_P(BadCalls, GiveOneLineAndTheirStatusBeforeAnythingRuns)
{
    std::vector<std::string> command{portsim};
    command.insert(command.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    const auto outcome = run_command(command);
    EXPECT_EQ(outcome.err, std::string(GetParam().message) + "\n");
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Cli, BadCalls,
    ::testing::Values(
        BadCall{"UnknownFlag", {"--fast", "--", portio}, "portsim: unknown option '--fast' (portsim --help)", 125},
        BadCall{"ValueOver255",
                {"--status", "1,256", "--", portio},
                "portsim: --status: '256' is not a number from 0 to 255 (portsim --help)",
                125},
        BadCall{"NotANumber",
                {"--status", "0x1g", portio},
                "portsim: --status: '0x1g' is not a number from 0 to 255 (portsim --help)",
                125},
        BadCall{"EmptyValueInList",
                {"--status", "1,,2", portio},
                "portsim: --status: '' is not a number from 0 to 255 (portsim --help)",
                125},
        BadCall{"StatusFileMissing",
                {"--status-file", "/nonexistent/status.txt", portio},
                "portsim: open(\"/nonexistent/status.txt\"): No such file or directory",
                125},
        BadCall{"UnknownErrno",
                {"--refuse", "EBOGUS", portio},
                "portsim: --refuse: 'EBOGUS' is no errno (say EPERM, ENOSYS, ...) (portsim --help)",
                125},
        BadCall{"MissingValue", {"--timeout"}, "portsim: --timeout needs a value (portsim --help)", 125},
        BadCall{"MissingProgram", {"--loopback", "--"}, "portsim: no program given (portsim --help)", 125},
        BadCall{"ProgramCannotBeExecuted",
                {"--", "/nonexistent/pinwatch"},
                "portsim: execvpe(\"/nonexistent/pinwatch\"): No such file or directory",
                127},
        BadCall{"ProgramNotExecutable",
                {"--", "/etc/passwd"},
                "portsim: execvpe(\"/etc/passwd\"): Permission denied",
                126},
        BadCall{"VcdFileCannotBeMade",
                {"--vcd", "/nonexistent/run.vcd", "--", portio},
                "portsim: open(\"/nonexistent/run.vcd\"): No such file or directory",
                125},
        BadCall{"UnknownVcdClock",
                {"--vcd-clock", "ns", "--", portio},
                "portsim: --vcd-clock: 'ns' is no clock (say us or accesses) (portsim --help)",
                125},
        BadCall{"WritableIsNoDirectory",
                {"--writable", "/nonexistent", "--", portio},
                "portsim: --writable: '/nonexistent' is no directory (portsim --help)",
                125}),
    [](const auto& info) { return std::string(info.param.name); });

// The options of portsim(1), in order: the first word of each ".B" or ".BI" line after ".TP" under OPTIONS.
std::vector<std::string> manual_options()
{
    std::ifstream page(PORTSIM_MANUAL);
    std::vector<std::string> options;
    bool in_options = false;
    bool after_tp = false;
    for (std::string line; std::getline(page, line);) {
        if (line.starts_with(".SH "))
            in_options = line == ".SH OPTIONS";
        if (in_options && after_tp && (line.starts_with(".B ") || line.starts_with(".BI "))) {
            std::istringstream words(line);
            std::string macro, option;
            words >> macro >> option;
            for (auto at = option.find("\\-"); at != std::string::npos; at = option.find("\\-"))
                option.erase(at, 1);
            options.push_back(option);
        }
        after_tp = line == ".TP";
    }
    return options;
}

TEST(Cli, HelpGivesOneLineToEachOptionOfTheManual)
{
    const auto outcome = run_command({portsim, "--help"});
    std::vector<std::string> listed;
    std::istringstream lines(outcome.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("  --"))
            listed.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    EXPECT_EQ(listed, manual_options());
    EXPECT_FALSE(listed.empty());
    EXPECT_TRUE(outcome.out.starts_with("usage: portsim [OPTION...] [--] PROGRAM [ARG...]\n")) << outcome.out;
    EXPECT_TRUE(outcome.out.ends_with("portsim(1).\n")) << outcome.out;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
}

TEST(Cli, VersionIsTheProjects)
{
    const auto outcome = run_command({portsim, "--version"});
    EXPECT_EQ(outcome.out, "portsim " PARPORT_VERSION "\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
}

// The same script as a list and as a file from a pipe, which is read as the program goes.
TEST(Cli, LogsToStderrWithPrefixAndEndsAsTheProgram)
{
    for (const std::string script : {"--status 0x78,248", "--status-file /dev/stdin"}) {
        SCOPED_TRACE(script);
        std::string command = "printf '0x78 # first\\n248,\\n' | ";
        command.append(portsim).append(" ").append(script).append(" -- ").append(portio);
        command.append(" ioperm:0x379:1:1 in8:0x379 in8:0x379 in8:0x379");
        const auto outcome = run_command({"/bin/sh", "-c", command});
        EXPECT_EQ(outcome.out, "ioperm:0x379:1:1 ok\nin8:0x379 120\nin8:0x379 248\n");
        EXPECT_EQ(outcome.err,
                  "portsim: ioperm 0x379 1 1 ok\n"
                  "portsim: in 0x379 120\n"
                  "portsim: in 0x379 248\n"
                  "portsim: deliver SIGINT\n"
                  "portsim: signal SIGINT\n");
        EXPECT_EQ(outcome.status, 130);
    }
}

// The program has run up to the bad value; portsim names it and ends with its own failure status.
TEST(Cli, MalformedStatusFileEndsTheRunAtTheBadValue)
{
    testing_support::TempDir dir;
    const auto script = dir.path("status.txt");
    std::ofstream(script) << "120\nx12\n";
    const auto outcome =
        run_command({portsim, "--status-file", script, "--", portio, "ioperm:0x379:1:1", "in8:0x379", "in8:0x379"});
    EXPECT_EQ(outcome.out, "ioperm:0x379:1:1 ok\nin8:0x379 120\n");
    EXPECT_EQ(outcome.err, "portsim: ioperm 0x379 1 1 ok\nportsim: in 0x379 120\nportsim: " + script +
                               ":2: 'x12' is not a number from 0 to 255\n");
    EXPECT_EQ(outcome.status, 125);
}

TEST(Cli, LogFileHasNoPrefixAndRefusalIsChosenByName)
{
    testing_support::TempDir dir;
    const auto log = dir.path("events.log");
    const auto outcome = run_command(
        {portsim, "--refuse", "EPERM", "--log", log, portio, "ioperm:0x378:3:1", "ioperm:0x378:3:0", "exit:7"});
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(testing_support::read_file(log), "ioperm 0x378 3 1 EPERM\nioperm 0x378 3 0 ok\nexit 7\n");
    EXPECT_EQ(outcome.status, 7);
}

struct LogEnding {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> steps;
    const char* log;
    int status;
};

void PrintTo(const LogEnding& c, std::ostream* os) { *os << c.name; }

class LogFileEndings : public ::testing::TestWithParam<LogEnding> {};

// A log in a file of its own is written in blocks; however the run ends, its last lines are there.
TEST_P(LogFileEndings, KeepTheLastLines)
{
    testing_support::TempDir dir;
    const auto log = dir.path("events.log");
    const auto script = dir.path("status.txt");
    std::ofstream(script) << "5\nx\n";
    std::vector<std::string> command{portsim, "--log", log, "--status-file", script};
    command.insert(command.end(), GetParam().options.begin(), GetParam().options.end());
    command.push_back(portio);
    command.insert(command.end(), GetParam().steps.begin(), GetParam().steps.end());
    const auto outcome = run_command(command);
    EXPECT_EQ(testing_support::read_file(log), GetParam().log);
    EXPECT_EQ(outcome.status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Cli, LogFileEndings,
    ::testing::Values(
        LogEnding{"Signal", {}, {"ioperm:0x379:1:1", "segv"}, "ioperm 0x379 1 1 ok\nsignal SIGSEGV\n", 139},
        LogEnding{"Limit",
                  {"--limit", "1"},
                  {"ioperm:0x379:1:1", "in8:0x379", "in8:0x379"},
                  "ioperm 0x379 1 1 ok\nin 0x379 5\nlimit\n",
                  137},
        LogEnding{"Timeout",
                  {"--timeout", "1"},
                  {"ioperm:0x379:1:1", "forever"},
                  "ioperm 0x379 1 1 ok\ntimeout\n",
                  137},
        LogEnding{"PortsimsOwnFailure",
                  {},
                  {"ioperm:0x379:1:1", "in8:0x379", "in8:0x379"},
                  "ioperm 0x379 1 1 ok\nin 0x379 5\n",
                  125}),
    [](const auto& info) { return std::string(info.param.name); });

// A log in the file that the program writes too goes out line by line, in order with the program's own.
TEST(Cli, LogInTheProgramsOwnFileKeepsItsOrder)
{
    testing_support::TempDir dir;
    const auto file = dir.path("transcript");
    const auto outcome = run_command(
        {"sh", "-c", portsim + " --status 7 -- " + portio + " ioperm:0x379:1:1 in8:0x379 > " + file + " 2>&1"});
    EXPECT_EQ(testing_support::read_file(file),
              "portsim: ioperm 0x379 1 1 ok\nioperm:0x379:1:1 ok\nportsim: in 0x379 7\nin8:0x379 7\nportsim: exit 0\n");
    EXPECT_EQ(outcome.status, 0);
}

TEST(Cli, TimeoutEndsTheRun)
{
    const auto outcome = run_command({portsim, "--timeout", "1", "--", portio, "forever"});
    EXPECT_EQ(outcome.err, "portsim: timeout\n");
    EXPECT_EQ(outcome.status, 137);
}

TEST(Cli, ProgramRunsOnOneCpuUnlessSpread)
{
    const auto pinned = run_command({portsim, "--log", "/dev/null", "--", portio, "cpus"});
    EXPECT_EQ(std::ranges::count(pinned.out, ' '), 1) << pinned.out;
    const auto spread = run_command({portsim, "--spread", "--log", "/dev/null", "--", portio, "cpus"});
    EXPECT_EQ(spread.out, testing_support::allowed_cpus() + "\n");
}

TEST(Cli, SharedStateWithLoopbackJoinsTwoLiveRuns)
{
    testing_support::TempDir dir;
    const auto state = dir.path("port.state");
    // Each waits for the other's write, so both runs are alive at once. The writer's byte sets
    // D0, D1 and D3 and clears D4: through the loopback wiring the watcher reads status 0xD8 (216).
    const std::string watcher = portsim + " --state " + state + " --loopback --log " + dir.path("watcher.log") +
                                " -- " + portio + " ioperm:0x378:3:1 out8:0x37a:1 waitfor:0x379:216 > " +
                                dir.path("watcher.out");
    const std::string writer = portsim + " --state " + state + " --log " + dir.path("writer.log") + " -- " + portio +
                               " ioperm:0x378:3:1 waitfor:0x37a:1 out8:0x378:11";
    const auto outcome = run_command({"/bin/sh", "-c", watcher + " & " + writer + " && wait $!"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "ioperm:0x378:3:1 ok\nwaitfor:0x37a:1 done\nout8:0x378:11 done\n");
    EXPECT_EQ(testing_support::read_file(dir.path("watcher.out")),
              "ioperm:0x378:3:1 ok\nout8:0x37a:1 done\nwaitfor:0x379:216 done\n");
    const auto writer_log = testing_support::read_file(dir.path("writer.log"));
    EXPECT_TRUE(writer_log.ends_with("in 0x37a 1\nout 0x378 11\nexit 0\n")) << writer_log;
    const auto watcher_log = testing_support::read_file(dir.path("watcher.log"));
    EXPECT_TRUE(watcher_log.starts_with("ioperm 0x378 3 1 ok\nout 0x37a 1\n")) << watcher_log;
    EXPECT_TRUE(watcher_log.ends_with("in 0x379 216\nexit 0\n")) << watcher_log;
}

// A log line that cannot be written ends the run as portsim's own failure, never in silence.
TEST(Cli, LogThatCannotBeWrittenEndsTheRun)
{
    const auto full = run_command({portsim, "--log", "/dev/full", "--", portio, "ioperm:0x378:1:1"});
    EXPECT_EQ(full.err, "portsim: write(\"/dev/full\"): No space left on device\n");
    EXPECT_EQ(full.status, 125);

    // The reader goes after one byte; portsim's next lines meet a broken pipe, not SIGPIPE.
    const auto gone = run_command({"bash", "-c",
                                   portsim + " --log /dev/stdout -- " + portio +
                                       " poll:100000 | head -c 1 >/dev/null; echo \"status ${PIPESTATUS[0]}\" >&2"});
    EXPECT_EQ(gone.err, "portsim: write(\"/dev/stdout\"): Broken pipe\nstatus 125\n");

    // A log file of its own is written at the end of the run; there it meets its size limit.
    testing_support::TempDir dir;
    const auto log = dir.path("events.log");
    const auto limited = run_command(
        {"bash", "-c", "trap '' XFSZ; ulimit -f 1; exec " + portsim + " --log " + log + " -- " + portio + " poll:100"});
    EXPECT_EQ(limited.out, "poll:100 done\n");
    EXPECT_EQ(limited.err, "portsim: write(\"" + log + "\"): File too large\n");
    EXPECT_EQ(limited.status, 125);
}

// The waveform is written in pieces as the run goes: a short run's one piece fails at its end, a
// long run's first piece long before it (each status read here changes five lines).
TEST(Cli, VcdThatCannotBeWrittenEndsWithPortsimsOwnFailure)
{
    const auto short_run =
        run_command({portsim, "--vcd", "/dev/full", "--log", "/dev/null", "--", portio, "ioperm:0x378:1:1"});
    EXPECT_EQ(short_run.out, "ioperm:0x378:1:1 ok\n");
    EXPECT_EQ(short_run.err, "portsim: write(\"/dev/full\"): No space left on device\n");
    EXPECT_EQ(short_run.status, 125);

    testing_support::TempDir dir;
    const auto script = dir.path("status.txt");
    std::ofstream file(script);
    for (int read = 0; read < 50'000; ++read)
        file << "0 255\n";
    file.close();
    const auto long_run = run_command(
        {portsim, "--vcd", "/dev/full", "--status-file", script, "--log", "/dev/null", "--", portio, "poll:100000"});
    EXPECT_EQ(long_run.out, "");
    EXPECT_EQ(long_run.err, "portsim: write(\"/dev/full\"): No space left on device\n");
    EXPECT_EQ(long_run.status, 125);
}

TEST(Cli, FifoLogWithoutAReaderIsRefusedBeforeTheStart)
{
    testing_support::TempDir dir;
    const auto fifo = dir.path("log.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto outcome = run_command({portsim, "--log", fifo, "--", portio, "ioperm:0x378:1:1"});
    EXPECT_EQ(outcome.err, "portsim: --log " + fifo + ": a FIFO needs its reader before portsim starts\n");
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.status, 125);
}

// Descriptors that the test itself inherited may show up; the log and the waveform must not.
TEST(Cli, LogAndVcdAreNotOpenInTheProgram)
{
    testing_support::TempDir dir;
    const auto log = dir.path("events.log");
    const auto vcd = dir.path("run.vcd");
    const auto outcome = run_command({portsim, "--log", log, "--vcd", vcd, "--", portio, "openfds"});
    EXPECT_TRUE(outcome.out.starts_with("openfds: ")) << outcome.out;
    EXPECT_EQ(outcome.out.find(dir.path("")), std::string::npos) << outcome.out;
    EXPECT_EQ(testing_support::read_file(log), "exit 0\n");
}

TEST(Cli, StateFileThatIsNoPortStateIsRefusedAndKept)
{
    testing_support::TempDir dir;
    const auto state = dir.path("notes.txt");
    std::ofstream(state) << "notes";
    const auto outcome = run_command({portsim, "--state", state, "--", portio, "ioperm:0x378:1:1", "out8:0x378:1"});
    EXPECT_EQ(outcome.err, "portsim: state file \"" + state + "\" holds 5 bytes, not the 2 of a port state\n");
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.status, 125);
    EXPECT_EQ(testing_support::read_file(state), "notes");
}

TEST(Cli, StateFileCutShortDuringTheRunEndsIt)
{
    testing_support::TempDir dir;
    const auto state = dir.path("port.state");
    // A state file that anyone may write: a program run by root is nobody outside.
    const auto outcome = run_command({"sh", "-c", "umask 0 && exec \"$@\"", "sh", portsim, "--state", state, "--log",
                                      "/dev/null", "--", portio, "ioperm:0x378:1:1", "truncate:" + state, "in8:0x378"});
    EXPECT_EQ(outcome.out, "ioperm:0x378:1:1 ok\ntruncate:" + state + " done\n");
    EXPECT_EQ(outcome.err, "portsim: state file \"" + state + "\" was cut short during the run\n");
    EXPECT_EQ(outcome.status, 125);
}

// SIGTERM to portsim ends the program too, says so in the log, and ends portsim by SIGTERM.
TEST(Cli, SigtermEndsTheProgramAndPortsimAlike)
{
    testing_support::TempDir dir;
    const auto log = dir.path("events.log");
    const auto out = dir.path("program.out");
    const auto outcome = run_command({"sh", "-c",
                                      portsim + " --log " + log + " -- " + portio + " ioperm:0x378:1:1 forever > " +
                                          out + " & p=$!; until [ -s " + out +
                                          " ]; do sleep 0.01; done; kill -TERM $p; wait $p; echo \"status $?\""});
    EXPECT_EQ(outcome.out, "status 143\n");
    EXPECT_EQ(testing_support::read_file(log), "ioperm 0x378 1 1 ok\nterminated SIGTERM\n");
}

}  // namespace
