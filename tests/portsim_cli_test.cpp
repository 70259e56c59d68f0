// The portsim command: its options, its log and its exit status.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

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
        BadCall{"StatusFileMissing",
                {"--status-file", "/nonexistent/status.txt", portio},
                "portsim: open(\"/nonexistent/status.txt\"): No such file or directory",
                125},
        BadCall{"UnknownErrno",
                {"--refuse", "EBOGUS", portio},
                "portsim: --refuse: 'EBOGUS' is no errno (say EPERM, ENOSYS, ...) (portsim --help)",
                125},
        BadCall{"UnknownShortOption", {"-x", portio}, "portsim: unknown option '-x' (portsim --help)", 125},
        BadCall{"AmbiguousAbbreviation",
                {"--stat", "5", portio},
                "portsim: option '--stat' is ambiguous (--status, --status-file, --state) (portsim --help)",
                125},
        BadCall{"ValueForAFlag", {"--loopback=1", portio}, "portsim: --loopback takes no value (portsim --help)", 125},
        BadCall{"ValueForAnAbbreviatedFlag",
                {"--loop=1", portio},
                "portsim: --loopback takes no value (portsim --help)",
                125},
        BadCall{"MissingValue", {"--timeout"}, "portsim: --timeout needs a value (portsim --help)", 125},
        BadCall{"BadNumberAfterEquals",
                {"--timeout=1s", portio},
                "portsim: --timeout: '1s' is not a number from 0 to 1000000000 (portsim --help)",
                125},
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

struct OptionForm {
    const char* name;
    std::vector<std::string> before;  // the words before the program
    std::vector<std::string> after;   // the words after its two steps
    const char* out;
    const char* err;
    int status;
};

void PrintTo(const OptionForm& c, std::ostream* os) { *os << c.name; }

class OptionForms : public ::testing::TestWithParam<OptionForm> {};

constexpr const char* read_seven_out = "ioperm:0x379:1:1 ok\nin8:0x379 7\n";
constexpr const char* read_seven_log = "portsim: ioperm 0x379 1 1 ok\nportsim: in 0x379 7\nportsim: exit 0\n";

// As getopt_long takes them: a value as the next word or after '=', an abbreviation that names one
// option alone, "--" ending the options; and they end at the program, whose own words are its own.
TEST_P(OptionForms, AreTakenAsGnuTakesThem)
{
    std::vector<std::string> command{portsim};
    command.insert(command.end(), GetParam().before.begin(), GetParam().before.end());
    command.insert(command.end(), {portio, "ioperm:0x379:1:1", "in8:0x379"});
    command.insert(command.end(), GetParam().after.begin(), GetParam().after.end());
    const auto outcome = run_command(command);
    EXPECT_EQ(outcome.out, GetParam().out);
    EXPECT_EQ(outcome.err, GetParam().err);
    EXPECT_EQ(outcome.status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Cli, OptionForms,
    ::testing::Values(
        OptionForm{"ValueAsNextWord", {"--status", "7"}, {}, read_seven_out, read_seven_log, 0},
        OptionForm{"ValueAfterEquals", {"--status=7"}, {}, read_seven_out, read_seven_log, 0},
        OptionForm{"DoubleDashEndsThem", {"--status=7", "--"}, {}, read_seven_out, read_seven_log, 0},
        OptionForm{"Abbreviation", {"--timeo", "5", "--spr", "--status", "7"}, {}, read_seven_out, read_seven_log, 0},
        OptionForm{"LogFileAfterEquals",
                   {"--status=7", "--log=/dev/stderr"},
                   {},
                   read_seven_out,
                   "ioperm 0x379 1 1 ok\nin 0x379 7\nexit 0\n",
                   0},
        OptionForm{"ProgramsOwnOptionsAreItsOwn",
                   {"--status", "7"},
                   {"--help", "--log=/dev/null"},
                   read_seven_out,
                   "portsim: ioperm 0x379 1 1 ok\nportsim: in 0x379 7\nportio: unknown step '--help'\n"
                   "portsim: exit 64\n",
                   64}),
    [](const auto& info) { return std::string(info.param.name); });

// Wherever it stands among portsim's options, before the program; after it, it is the program's.
TEST(Cli, HelpAndVersionAnywhereAmongTheOptions)
{
    const auto help = run_command({portsim, "--help"});
    ASSERT_EQ(help.status, 0);
    const std::vector<std::vector<std::string>> calls{
        {"--log", "/dev/null", "--help"}, {"--status=5", "--help", portio}, {"--spread", "--help", "--bogus"}};
    for (const auto& arguments : calls) {
        std::vector<std::string> command{portsim};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const auto outcome = run_command(command);
        EXPECT_EQ(outcome.out, help.out) << arguments[0];
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.status, 0);
    }
    const auto version = run_command({portsim, "--timeout", "3", "--version", portio});
    EXPECT_EQ(version.out, "portsim " PARPORT_VERSION "\n");
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.status, 0);
}

struct ScriptText {
    const char* name;
    const char* text;
    std::vector<unsigned> values;
    const char* bad_word;  // the word that the text fails at, or nullptr
};

void PrintTo(const ScriptText& c, std::ostream* os) { *os << c.name; }

class ScriptGrammar : public ::testing::TestWithParam<ScriptText> {};

// One grammar, whether the script is given with --status or in a --status-file: the same values,
// or the same word refused (at once on the command line, at the read that reaches it in a file).
TEST_P(ScriptGrammar, IsTheSameOnTheCommandLineAndInAFile)
{
    const ScriptText& c = GetParam();
    testing_support::TempDir dir;
    const auto file = dir.path("status.txt");
    std::ofstream(file) << c.text;
    const std::vector<std::string> steps{portio, "ioperm:0x379:1:1", "catchint", "untilint:0x379"};
    for (const bool in_file : {false, true}) {
        SCOPED_TRACE(in_file ? "--status-file" : "--status");
        const auto log = dir.path(in_file ? "file.log" : "option.log");
        std::vector<std::string> command{portsim, "--log", log};
        command.insert(command.end(), {in_file ? "--status-file" : "--status", in_file ? file : std::string(c.text)});
        command.insert(command.end(), steps.begin(), steps.end());
        const auto outcome = run_command(command);
        std::string expected_log = "ioperm 0x379 1 1 ok\n";
        for (const unsigned value : c.values)
            expected_log += "in 0x379 " + std::to_string(value) + "\n";
        const std::string last = std::to_string(c.values.empty() ? 0 : c.values.back());
        if (!c.bad_word) {
            expected_log += "deliver SIGINT\nin 0x379 " + last + "\nexit 0\n";
            EXPECT_EQ(outcome.out,
                      "ioperm:0x379:1:1 ok\nuntilint:0x379 " + std::to_string(c.values.size() + 1) + " " + last + "\n");
            EXPECT_EQ(outcome.err, "");
            EXPECT_EQ(outcome.status, 0);
            EXPECT_EQ(testing_support::read_file(log), expected_log);
        } else {
            const auto line = std::ranges::count(std::string_view(c.text), '\n') + 1;
            std::string message = in_file ? file + ":" + std::to_string(line) : std::string("--status");
            message.append(": '").append(c.bad_word).append("' is not a number from 0 to 255");
            if (!in_file)
                message += " (portsim --help)";
            EXPECT_EQ(outcome.err, "portsim: " + message + "\n");
            EXPECT_EQ(outcome.out, in_file ? "ioperm:0x379:1:1 ok\n" : "");
            EXPECT_EQ(outcome.status, 125);
            EXPECT_EQ(testing_support::read_file(log), in_file ? expected_log : "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cli, ScriptGrammar,
    ::testing::Values(ScriptText{"Commas", "120,248", {120, 248}, nullptr},
                      ScriptText{"CommaAndSpace", "120, 248", {120, 248}, nullptr},
                      ScriptText{"WhiteSpaceAndLines", " 120\t248\n7 ", {120, 248, 7}, nullptr},
                      ScriptText{"RunOfSeparatorsIsOne", ",1,,  ,2,", {1, 2}, nullptr},
                      ScriptText{"HexAndComments", "0x78 # first\n248#last\n", {120, 248}, nullptr},
                      ScriptText{"Empty", "", {}, nullptr}, ScriptText{"OnlyAComment", "# nothing", {}, nullptr},
                      ScriptText{"ValueOver255", "1,256", {1}, "256"}, ScriptText{"NotANumber", "0x1g", {}, "0x1g"},
                      ScriptText{"Negative", "5\n-1", {5}, "-1"}),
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
                  124},
        LogEnding{"Timeout",
                  {"--timeout", "1"},
                  {"ioperm:0x379:1:1", "forever"},
                  "ioperm 0x379 1 1 ok\ntimeout\n",
                  124},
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

struct LimitCase {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> steps;
    const char* out;
    const char* log;
    const char* notice;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class Limits : public ::testing::TestWithParam<LimitCase> {};

// A run that portsim's own limit ends is told from a program killed by anyone else: status 124, as
// timeout(1) gives, and one line on stderr that names the limit, wherever the log goes.
TEST_P(Limits, EndTheRunWith124AndSaySoOnStderr)
{
    const LimitCase& c = GetParam();
    testing_support::TempDir dir;
    const auto log = dir.path("events.log");
    for (const bool in_file : {false, true}) {
        SCOPED_TRACE(in_file ? "--log FILE" : "log on stderr");
        std::vector<std::string> command{portsim};
        command.insert(command.end(), c.options.begin(), c.options.end());
        if (in_file)
            command.insert(command.end(), {"--log", log});
        command.push_back(portio);
        command.insert(command.end(), c.steps.begin(), c.steps.end());
        const auto outcome = run_command(command);
        std::string logged;
        std::istringstream lines(c.log);
        for (std::string line; std::getline(lines, line);)
            logged += "portsim: " + line + "\n";
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, (in_file ? "" : logged) + c.notice);
        EXPECT_EQ(outcome.status, 124);
        if (in_file) {
            EXPECT_EQ(testing_support::read_file(log), c.log);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cli, Limits,
    ::testing::Values(
        LimitCase{"Timeout",
                  {"--timeout", "1"},
                  {"ioperm:0x378:1:1", "forever"},
                  "ioperm:0x378:1:1 ok\n",
                  "ioperm 0x378 1 1 ok\ntimeout\n",
                  "portsim: time limit of 1 s reached; the program was killed (--timeout 0 lifts it)\n"},
        LimitCase{"Limit",
                  {"--limit=2"},
                  {"ioperm:0x378:3:1", "in8:0x378", "in8:0x378", "in8:0x378"},
                  "ioperm:0x378:3:1 ok\nin8:0x378 0\nin8:0x378 0\n",
                  "ioperm 0x378 3 1 ok\nin 0x378 0\nin 0x378 0\nlimit\n",
                  "portsim: access limit of 2 port accesses reached; the program was killed (--limit 0 lifts it)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Once the program has a second task, each line names its task by the id that the program itself
// sees (the fixture prints its own with "pid"), and each task's end has a line of its own.
TEST(Cli, LogOfSeveralTasksNamesEachLinesTask)
{
    const struct {
        std::vector<std::string> steps;
        std::string out;  // %1, %2: the ids that the first and second "pid" step printed
        std::string err;
    } cases[] = {
        {{"ioperm:0x378:1:1", "pid", "fork", "pid", "out8:0x378:42", "in8:0x379"},
         "ioperm:0x378:1:1 ok\npid %1 %1\npid %2 %2\nout8:0x378:42 done\nchild SEGV\n",
         "portsim: ioperm 0x378 1 1 ok\nportsim: [pid %2] out 0x378 42\nportsim: [pid %2] fault in 0x379\n"
         "portsim: [pid %2] signal SIGSEGV\nportsim: [pid %1] exit 0\n"},
        {{"ioperm:0x378:1:1", "pid", "inthread", "pid", "in8:0x378"},
         "ioperm:0x378:1:1 ok\npid %1 %1\npid %1 %2\nin8:0x378 0\n",
         "portsim: ioperm 0x378 1 1 ok\nportsim: [pid %2] in 0x378 0\nportsim: [pid %2] exit 0\n"
         "portsim: [pid %1] exit 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.steps[2]);
        std::vector<std::string> command{portsim, "--", portio};
        command.insert(command.end(), c.steps.begin(), c.steps.end());
        const auto outcome = run_command(command);
        std::vector<std::string> ids;
        std::istringstream lines(outcome.out);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("pid "))
                ids.push_back(line.substr(line.rfind(' ') + 1));
        ASSERT_EQ(ids.size(), 2u) << outcome.out;
        const auto filled = [&ids](std::string text) {
            for (std::size_t at = 0; (at = text.find('%', at)) != std::string::npos;)
                text.replace(at, 2, ids[text[at + 1] == '1' ? 0 : 1]);
            return text;
        };
        EXPECT_EQ(outcome.out, filled(c.out));
        EXPECT_EQ(outcome.err, filled(c.err));
        EXPECT_EQ(outcome.status, 0);
    }
}

// A user's run, in `dir`, which it may write: where the tests run as root, root's program under
// portsim acts as nobody and may touch none of root's files, so these cases run portsim itself as
// nobody, from copies of the programs in `dir`.
struct UserRun {
    std::vector<std::string> prefix;
    std::string portsim;
    std::string fixture;
};

UserRun as_user_in(const testing_support::TempDir& dir, const std::string& fixture)
{
    std::filesystem::permissions(dir.path(""), std::filesystem::perms::all);
    if (geteuid() != 0)
        return {{}, portsim, fixture};
    return {{AS_USER_PATH, "65534"},
            testing_support::reachable_copy(dir, portsim),
            testing_support::reachable_copy(dir, fixture)};
}

// The program may write where the log is: a forgery renamed over it, or its removal, is told at
// the end, as portsim's own failure.
TEST(Cli, LogFileReplacedOrRemovedDuringTheRunIsTold)
{
    const struct {
        const char* step;
        const char* left;  // what the path holds after the run; nullptr: nothing
        const char* message;
    } cases[] = {
        {"replace", "forged\n", " was replaced during the run; what it holds now is not portsim's log"},
        {"remove", nullptr, " was removed during the run; its lines are lost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        testing_support::TempDir dir;
        const auto log = dir.path("events.log");
        const UserRun user = as_user_in(dir, portio);
        std::vector<std::string> command = user.prefix;
        command.insert(command.end(), {user.portsim, "--no-devices", "--log", log, "--", user.fixture,
                                       "ioperm:0x378:1:1", c.step + (":" + log), "exit:3"});
        const auto outcome = run_command(command);
        EXPECT_EQ(outcome.out, "ioperm:0x378:1:1 ok\n" + std::string(c.step) + ":" + log + " done\n");
        EXPECT_EQ(outcome.err, "portsim: --log " + log + c.message + "\n");
        EXPECT_EQ(outcome.status, 125);
        EXPECT_EQ(std::filesystem::exists(log), c.left != nullptr);
        if (c.left) {
            EXPECT_EQ(testing_support::read_file(log), c.left);
        }
    }
}

// With the log on stderr and stderr a pipe, the program's stderr would be the log's pipe, and through
// /proc/self/fd/2 it could read the lines out of it before the reader. Here the reader reads only once
// the run is over, so the lines wait in the pipe: they must all be there, and none in the program's.
TEST(Cli, ProgramCannotReadTheLogOutOfAStderrPipeThatItShares)
{
    testing_support::TempDir dir;
    const std::string script = R"(mkfifo "$dir/stderr"
"$portsim" --no-devices -- "$hostile" read-log 7 2>"$dir/stderr" >"$dir/out" & exec 3<"$dir/stderr"
wait $!; echo "status $?"; cat "$dir/out" - <&3)";
    const UserRun user = as_user_in(dir, HOSTILE_PATH);
    std::vector<std::string> command = user.prefix;
    // Started in the directory: the caller's may be no place for nobody (a build tree under /root).
    command.insert(command.end(), {"/usr/bin/env", "-C", dir.path(""), "dir=" + dir.path(""), "portsim=" + user.portsim,
                                   "hostile=" + user.fixture, "bash", "-c", script});
    const auto outcome = run_command(command);
    EXPECT_EQ(outcome.out, "status 0\nread-log: EAGAIN\nportsim: ioperm 0x378 1 1 ok\nportsim: exit 0\n");
    EXPECT_EQ(outcome.err, "");
}

// The program's stdout and stderr reach that pipe through a pipe of their own, in order with the
// log's lines, and meanwhile: a program that writes more than a pipe holds, and makes no event, runs on.
TEST(Cli, ProgramsOutputOnTheLogsPipeKeepsItsOrderAndFlows)
{
    const auto ordered =
        run_command({portsim, "--status", "7", "--", portio, "ioperm:0x379:1:1", "in8:0x379", "exit:5"},
                    testing_support::Streams::shared);
    EXPECT_EQ(ordered.out,
              "portsim: ioperm 0x379 1 1 ok\nioperm:0x379:1:1 ok\nportsim: in 0x379 7\nin8:0x379 7\n"
              "portsim: exit 5\n");
    EXPECT_EQ(ordered.status, 5);

    const auto much =
        run_command({portsim, "--", "head", "-c", "200000", "/dev/zero"}, testing_support::Streams::shared);
    EXPECT_EQ(much.out, std::string(200'000, '\0') + "portsim: exit 0\n");
    EXPECT_EQ(much.status, 0);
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
