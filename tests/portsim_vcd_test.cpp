// portsim --vcd: the pins over a run as a waveform, read back by sigrok-cli, the command line of
// the sigrok logic analyser software, as PulseView would read it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string_view>

#include "support.hpp"

namespace {

using testing_support::run_command;

const std::string portsim = PORTSIM_PATH;
const std::string portio = PORTIO_PATH;

// What sigrok-cli read: its status and messages, the channels, and the levels of the last sample
// as "D0..D7 status pins control pins", in the file's order, e.g. "11001101 00000 1101".
struct Reading {
    int status;
    std::string err;
    std::string channels;
    std::string last;
};

Reading read_back(const std::string& vcd)
{
    // Idle stretches shrink to one sample each: a run of seconds is millions of microseconds.
    const auto outcome = run_command({"sigrok-cli", "-I", "vcd:compress=1", "-i", vcd, "-O", "csv"});
    Reading reading{outcome.status, outcome.err, "", ""};
    std::istringstream lines(outcome.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("; Channels "))
            reading.channels = line.substr(line.find(": ") + 2);
        if (!line.starts_with("0,") && !line.starts_with("1,"))
            continue;
        reading.last.clear();
        for (const char level : line)
            if (level != ',')
                reading.last += level;
        if (reading.last.size() == 17)
            reading.last.insert(13, " ").insert(8, " ");
    }
    return reading;
}

// sigrok-cli comes from tests/install-packages.sh; only CI insists on it.
class Vcd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (run_command({"sh", "-c", "command -v sigrok-cli"}).status == 0)
            return;
        const char* ci = std::getenv("CI");
        if (ci && std::string_view(ci) == "true")
            FAIL() << "sigrok-cli is not installed (tests/install-packages.sh)";
        GTEST_SKIP() << "sigrok-cli is not installed (apt-get install sigrok-cli)";
    }
    testing_support::TempDir dir_;
    const std::string vcd_ = dir_.path("run.vcd");
};

TEST_F(Vcd, SigrokReadsTheDataLinesThatPinpokeSet)
{
    const auto run = run_command({portsim, "--vcd", vcd_, "--log", "/dev/null", "--", PINPOKE_PATH, "10110011"});
    EXPECT_EQ(run.out, "Sende dezimal 179\n");
    EXPECT_EQ(run.status, 0);

    const auto reading = read_back(vcd_);
    EXPECT_EQ(reading.err, "");
    EXPECT_EQ(reading.status, 0);
    EXPECT_EQ(reading.channels,
              "p2_D0, p3_D1, p4_D2, p5_D3, p6_D4, p7_D5, p8_D6, p9_D7, p15_nERROR, p13_SELECT, p12_PAPEROUT, "
              "p10_nACK, p11_BUSY, p1_nSTROBE, p14_nAUTOFD, p16_nINIT, p17_nSELECTIN");
    ASSERT_EQ(reading.last.size(), 19u) << reading.last;
    EXPECT_EQ(std::string(reading.last.rbegin() + 11, reading.last.rend()), "10110011");  // D7..D0
    // Status never read (unknown, which sigrok takes as low); control 0: nSTROBE, nAUTOFD and
    // nSELECTIN high through their inversion, nINIT low.
    EXPECT_EQ(reading.last, "11001101 00000 1101");
}

// The parallel decoder takes the data lines at each falling edge of nSTROBE. It reports a byte
// when the next edge ends it, so the last byte is not decoded but is on the lines at the end.
TEST_F(Vcd, ParallelDecoderTakesTheStrobedBytesBack)
{
    const auto run = run_command(
        {portsim, "--vcd", vcd_, "--log", "/dev/null", "--", portio, "ioperm:0x378:3:1", "strobe:72,101,108,108,111"});
    EXPECT_EQ(run.out, "ioperm:0x378:3:1 ok\nstrobe:72,101,108,108,111 done\n");
    EXPECT_EQ(run.status, 0);

    std::string decoder = "parallel:clk=p1_nSTROBE:clock_edge=falling";
    for (int bit = 0; bit < 8; ++bit)
        decoder += ":d" + std::to_string(bit) + "=p" + std::to_string(bit + 2) + "_D" + std::to_string(bit);
    const auto decoded = run_command({"sigrok-cli", "-I", "vcd", "-i", vcd_, "-P", decoder, "-A", "parallel=items"});
    EXPECT_EQ(decoded.out, "parallel-1: 48\nparallel-1: 65\nparallel-1: 6c\nparallel-1: 6c\n");
    // Debian's libsigrokdecode 0.5.3 hands out Python's True and False without a reference, and
    // Python aborts at its exit once the decoding is done (sigrok bug 1671).
    if (decoded.status != 0) {
        EXPECT_NE(decoded.err.find("Fatal Python error: bool_dealloc"), std::string::npos) << decoded.err;
    }
    // 111 on the data lines; nINIT high and nSELECTIN low, as the strobes left them.
    EXPECT_EQ(read_back(vcd_).last, "11110110 00000 1110");
}

// Every line named, status unknown until read, levels through the inversions, data lines as inputs
// pulled up and then read, one tick per access, changes alone, the end a tick after the last access.
TEST_F(Vcd, AccessClockGivesTheSameFileEachRun)
{
    const std::vector<std::string> command{portsim,        "--vcd",
                                           vcd_,           "--vcd-clock",
                                           "accesses",     "--data-in",
                                           "0x5a,0x5a",    "--status",
                                           "0x7f",         "--log",
                                           "/dev/null",    "--",
                                           portio,         "ioperm:0x378:3:1",
                                           "out8:0x378:3", "out8:0x37a:0x25",
                                           "in8:0x378",    "in8:0x378",
                                           "in8:0x379"};
    ASSERT_EQ(run_command(command).status, 0);
    const std::string first = testing_support::read_file(vcd_);
    EXPECT_EQ(first,
              "$comment the pins of the parallel port at 0x378, as levels on its DB-25 connector $end\n"
              "$comment time: one tick per port access $end\n"
              "$timescale 1 us $end\n"
              "$scope module parport $end\n"
              "$var wire 1 A p2_D0 $end\n"
              "$var wire 1 B p3_D1 $end\n"
              "$var wire 1 C p4_D2 $end\n"
              "$var wire 1 D p5_D3 $end\n"
              "$var wire 1 E p6_D4 $end\n"
              "$var wire 1 F p7_D5 $end\n"
              "$var wire 1 G p8_D6 $end\n"
              "$var wire 1 H p9_D7 $end\n"
              "$var wire 1 I p15_nERROR $end\n"
              "$var wire 1 J p13_SELECT $end\n"
              "$var wire 1 K p12_PAPEROUT $end\n"
              "$var wire 1 L p10_nACK $end\n"
              "$var wire 1 M p11_BUSY $end\n"
              "$var wire 1 N p1_nSTROBE $end\n"
              "$var wire 1 O p14_nAUTOFD $end\n"
              "$var wire 1 P p16_nINIT $end\n"
              "$var wire 1 Q p17_nSELECTIN $end\n"
              "$upscope $end\n"
              "$enddefinitions $end\n"
              "#0\n$dumpvars\n0A\n0B\n0C\n0D\n0E\n0F\n0G\n0H\nxI\nxJ\nxK\nxL\nxM\n1N\n1O\n0P\n1Q\n$end\n"
              "#1\n1A\n1B\n"                          // data 3
              "#2\n1C\n1D\n1E\n1F\n1G\n1H\n0N\n1P\n"  // lines as inputs, pulled up; nSTROBE low, nINIT high
              "#3\n0A\n0C\n0F\n0H\n"                  // 0x5a read from them
              "#5\n1I\n1J\n1K\n1L\n1M\n"              // the same again (#4) changed nothing; status 0x7f
              "#6\n");
    ASSERT_EQ(run_command(command).status, 0);
    EXPECT_EQ(testing_support::read_file(vcd_), first);
}

struct Ending {
    const char* name;
    const char* command;  // for sh, with $portsim, $portio, $vcd and $dir
    int status;
    const char* levels;  // at the end, as read_back gives them
};

void PrintTo(const Ending& c, std::ostream* os) { *os << c.name; }

class Endings : public Vcd, public ::testing::WithParamInterface<Ending> {};

// Each file ends with a time stamp after its last change: without it sigrok would show no sample
// of the levels after that change, or none at all.
TEST_P(Endings, LeaveAFileThatSigrokReadsToTheLastLevels)
{
    const auto run = run_command({"env", "portsim=" + portsim, "portio=" + portio, "vcd=" + vcd_,
                                  "dir=" + dir_.path(""), "sh", "-c", GetParam().command});
    EXPECT_EQ(run.status, GetParam().status) << run.err;
    const auto reading = read_back(vcd_);
    EXPECT_EQ(reading.err, "");
    EXPECT_EQ(reading.status, 0);
    EXPECT_EQ(reading.last, GetParam().levels);
}

// 0x2b on the data lines is D0, D1, D3 and D5 high. The program is killed with SIGKILL from
// outside: it is portsim's one child.
INSTANTIATE_TEST_SUITE_P(
    Vcd, Endings,
    ::testing::Values(
        Ending{"SigintAtTheEndOfAStatusScript",
               "$portsim --vcd $vcd --status 0x7f --log /dev/null -- $portio ioperm:0x378:3:1 out8:0x378:0x2b "
               "in8:0x379 in8:0x379",
               130, "11010100 11111 1101"},
        Ending{"Timeout",
               "$portsim --vcd $vcd --timeout 1 --log /dev/null -- $portio ioperm:0x378:3:1 out8:0x378:0x2b forever",
               124, "11010100 00000 1101"},
        Ending{"AccessLimit",
               "$portsim --vcd $vcd --limit 2 --log /dev/null -- $portio ioperm:0x378:3:1 out8:0x378:0x2b "
               "out8:0x37a:1 out8:0x378:0",
               124, "11010100 00000 0101"},
        Ending{"ProgramKilled",
               "$portsim --vcd $vcd --log /dev/null -- $portio ioperm:0x378:3:1 out8:0x378:0x2b forever > $dir/out & "
               "until grep -q out8 $dir/out; do sleep 0.01; done; kill -KILL $(cat /proc/$!/task/*/children); wait $!",
               137, "11010100 00000 1101"},
        Ending{"PortsimTerminated",
               "$portsim --vcd $vcd --log /dev/null -- $portio ioperm:0x378:3:1 out8:0x378:0x2b forever > $dir/out & "
               "until grep -q out8 $dir/out; do sleep 0.01; done; kill -TERM $!; wait $!",
               143, "11010100 00000 1101"},
        // portsim's own failures: the log's first line, before any access; a state file cut short.
        Ending{"LogThatCannotBeWritten",
               "$portsim --vcd $vcd --log /dev/full -- $portio ioperm:0x378:3:1 out8:0x378:0x2b", 125,
               "00000000 00000 1101"},
        Ending{"StateFileCutShort",
               "umask 0; $portsim --vcd $vcd --state $dir/port --log /dev/null -- $portio ioperm:0x378:3:1 "
               "out8:0x378:0x2b "
               "truncate:$dir/port in8:0x378",
               125, "11010100 00000 1101"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
