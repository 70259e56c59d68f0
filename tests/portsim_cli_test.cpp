// The portsim command: its options, its log and its exit status.
#include <gtest/gtest.h>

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
};

void PrintTo(const BadCall& c, std::ostream* os) { *os << c.name; }

class BadCalls : public ::testing::TestWithParam<BadCall> {};

TEST_P(BadCalls, GiveOneLineAndStatusTwoBeforeAnythingRuns)
{
    std::vector<std::string> command{portsim};
    command.insert(command.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    const auto outcome = run_command(command);
    EXPECT_EQ(outcome.err, std::string(GetParam().message) + "\n");
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.status, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cli, BadCalls,
    ::testing::Values(
        BadCall{"UnknownFlag", {"--fast", "--", portio}, "portsim: unknown option '--fast' (portsim --help)"},
        BadCall{"ValueOver255",
                {"--status", "1,256", "--", portio},
                "portsim: --status: '256' is not a number from 0 to 255 (portsim --help)"},
        BadCall{"NotANumber",
                {"--status", "0x1g", portio},
                "portsim: --status: '1g' is not a number from 0 to 255 (portsim --help)"},
        BadCall{"EmptyValueInList",
                {"--status", "1,,2", portio},
                "portsim: --status: '' is not a number from 0 to 255 (portsim --help)"},
        BadCall{"UnknownErrno",
                {"--refuse", "EBOGUS", portio},
                "portsim: --refuse: 'EBOGUS' is no errno (say EPERM, ENOSYS, ...) (portsim --help)"},
        BadCall{"MissingValue", {"--timeout"}, "portsim: --timeout needs a value (portsim --help)"},
        BadCall{"MissingProgram", {"--loopback", "--"}, "portsim: no program given (portsim --help)"},
        BadCall{"ProgramCannotBeExecuted",
                {"--", "/nonexistent/pinwatch"},
                "portsim: execvpe(\"/nonexistent/pinwatch\"): No such file or directory"},
        BadCall{"ProgramNotExecutable", {"--", "/etc/passwd"}, "portsim: execvpe(\"/etc/passwd\"): Permission denied"}),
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

TEST(Cli, LogsToStderrWithPrefixAndEndsAsTheProgram)
{
    const auto outcome = run_command(
        {portsim, "--status", "0x78,248", "--", portio, "ioperm:0x379:1:1", "in8:0x379", "in8:0x379", "in8:0x379"});
    EXPECT_EQ(outcome.out, "ioperm:0x379:1:1 ok\nin8:0x379 120\nin8:0x379 248\n");
    EXPECT_EQ(outcome.err,
              "portsim: ioperm 0x379 1 1 ok\n"
              "portsim: in 0x379 120\n"
              "portsim: in 0x379 248\n"
              "portsim: signal SIGINT\n");
    EXPECT_EQ(outcome.status, 130);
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

TEST(Cli, TimeoutEndsTheRun)
{
    const auto outcome = run_command({portsim, "--timeout", "1", "--", portio, "forever"});
    EXPECT_EQ(outcome.err, "portsim: timeout\n");
    EXPECT_EQ(outcome.status, 137);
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

}  // namespace
