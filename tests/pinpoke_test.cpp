// pinpoke on the virtual port: conversion, report, the one write, usage and refusal.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

#include "portsim/run.hpp"
#include "support.hpp"

namespace {

portsim::Result poke(std::vector<std::string> arguments, int refusal = 0,
                     std::optional<std::vector<std::string>> environment = std::nullopt)
{
    portsim::Options options;
    options.command = {PINPOKE_PATH};
    options.command.insert(options.command.end(), arguments.begin(), arguments.end());
    options.refusal = refusal;
    options.environment = std::move(environment);
    return portsim::run(options);
}

void expect_written(const portsim::Result& result, int value)
{
    EXPECT_EQ(result.out, "Sende dezimal " + std::to_string(value) + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.log(), "ioperm 0x378 3 1 ok\nout 0x378 " + std::to_string(value) + "\nexit 0\n");
    EXPECT_EQ(result.status, 0);
}

struct Pattern {
    const char* name;
    std::string argument;
    int value;
};

void PrintTo(const Pattern& pattern, std::ostream* os) { *os << pattern.name; }

class Patterns : public ::testing::TestWithParam<Pattern> {};

TEST_P(Patterns, ReportAndWriteTheByte) { expect_written(poke({GetParam().argument}), GetParam().value); }

INSTANTIATE_TEST_SUITE_P(
    Pinpoke, Patterns,
    ::testing::Values(Pattern{"Example", "10110011", 179}, Pattern{"OnlyTheFirstEightBytesCount", "1011001100", 179},
                      Pattern{"AllOnes", "11111111", 255}, Pattern{"AllZeros", "00000000", 0},
                      Pattern{"LettersAreZeroBits", "abcdefgh", 0}, Pattern{"AnXIsAZeroBit", "10x10011", 147},
                      Pattern{"SevenBytesLeaveBitZeroClear", "1011001", 178},
                      Pattern{"ShortPatternFillsTheHighBits", "101", 160}, Pattern{"EmptyPattern", "", 0},
                      Pattern{"TwoByteLetterTakesTwoPositions",
                              "\xC3\xA4"
                              "1111111",
                              63}),
    [](const auto& info) { return std::string(info.param.name); });

// Formed apart from the tool: the pattern of a byte, and its value back.
TEST(Pinpoke, EveryEightDigitPattern)
{
    for (int value = 0; value < 256; ++value) {
        std::string pattern;
        for (int bit = 7; bit >= 0; --bit)
            pattern += (value >> bit & 1) ? '1' : '0';
        SCOPED_TRACE(pattern);
        expect_written(poke({pattern}), value);
    }
}

// In memory the environment follows the last argument; a conversion that read on past
// the end of "101" would take "11" from "11111=1" and give 175.
TEST(Pinpoke, NeverReadsPastTheArgument) { expect_written(poke({"101"}, 0, std::vector<std::string>{"11111=1"}), 160); }

TEST(Pinpoke, WrongArgumentCountPrintsUsageAndTouchesNoPort)
{
    for (const auto& arguments : {std::vector<std::string>{}, std::vector<std::string>{"1010", "1111"}}) {
        SCOPED_TRACE(arguments.size());
        const auto result = poke(arguments);
        EXPECT_EQ(result.out,
                  "Schreibt 8 Bit auf D0..D7 des Parallelports.\n"
                  "Benutzung (Beispiel):\n"
                  "pinpoke 10110011\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.log(), "exit 2\n");
        EXPECT_EQ(result.status, 2);
    }
}

// Refused the port, the tool takes the kernel's port device: the same byte, claimed and released.
TEST(Pinpoke, WritesThroughThePortDeviceWhereThePortIsRefused)
{
    for (const int refusal : {EPERM, ENOSYS}) {
        SCOPED_TRACE(portsim::errno_name(refusal));
        const auto result = poke({"10110011"}, refusal);
        EXPECT_EQ(result.out, "Sende dezimal 179\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.log(), "ioperm 0x378 3 1 " + portsim::errno_name(refusal) +
                                    "\n"
                                    "open /dev/parport0 ok\n"
                                    "out 0x37a 28 via /dev/parport0\n"
                                    "out 0x37a 28 via /dev/parport0\n"
                                    "ioctl /dev/parport0 PPCLAIM ok\n"
                                    "out 0x378 179 via /dev/parport0\n"
                                    "ioctl /dev/parport0 PPRELEASE ok\n"
                                    "close /dev/parport0\n"
                                    "exit 0\n");
        EXPECT_EQ(result.status, 0);
    }
}

// On a PC whose only port is a card's the kernel lists it elsewhere, and 0x378 is an empty bus:
// root's ioperm would be granted there, and still the byte goes through the device to the card.
TEST(Pinpoke, TakesThePortDeviceWhereTheKernelListsNoPortAt0x378)
{
    for (const std::uint16_t base : {0x278, 0xd010}) {
        char control[8];
        char data[8];
        std::snprintf(control, sizeof control, "%#x", base + 2);
        std::snprintf(data, sizeof data, "%#x", base);
        SCOPED_TRACE(data);
        portsim::Options options;
        options.command = {PINPOKE_PATH, "10110011"};
        options.port.base = base;
        const auto result = portsim::run(options);
        EXPECT_EQ(result.out, "Sende dezimal 179\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.log(),
                  "open /dev/parport0 ok\n"
                  "out " +
                      std::string(control) +
                      " 28 via /dev/parport0\n"
                      "out " +
                      std::string(control) +
                      " 28 via /dev/parport0\n"
                      "ioctl /dev/parport0 PPCLAIM ok\n"
                      "out " +
                      std::string(data) +
                      " 179 via /dev/parport0\n"
                      "ioctl /dev/parport0 PPRELEASE ok\n"
                      "close /dev/parport0\n"
                      "exit 0\n");
        EXPECT_EQ(result.status, 0);
    }
}

// Without the device there, the message says why 0x378 was not used.
TEST(Pinpoke, SaysThereIsNoPortAt0x378WhereTheDeviceIsRefusedToo)
{
    portsim::Options options;
    options.command = {PINPOKE_PATH, "10110011"};
    options.port.base = 0x278;
    options.parport_device_refusal = EACCES;
    const auto result = portsim::run(options);
    EXPECT_EQ(result.out, "Sende dezimal 179\n");
    EXPECT_EQ(result.err,
              "pinpoke: kein Zugriff auf Ports 0x378-0x37A: dort ist kein Port, der Kernel kennt seine Ports "
              "anderswo; /dev/parport0: keine Berechtigung (nicht in der Gruppe lp? usermod -aG lp BENUTZER)\n");
    EXPECT_EQ(result.log(), "open /dev/parport0 EACCES\nexit 1\n");
    EXPECT_EQ(result.status, 1);
}

struct BothRefused {
    int port;
    int device;
    const char* message;
};

// Neither route: one line that names both causes, after the report line; nothing is written.
TEST(Pinpoke, RefusedBothWaysNamesBothCausesAndWritesNothing)
{
    const BothRefused cases[] = {
        {EPERM, EACCES,
         "pinpoke: kein Zugriff auf Ports 0x378-0x37A: nur als root oder mit CAP_SYS_RAWIO erlaubt; /dev/parport0: "
         "keine Berechtigung (nicht in der Gruppe lp? usermod -aG lp BENUTZER)\n"},
        {ENOSYS, ENOENT,
         "pinpoke: kein Zugriff auf Ports 0x378-0x37A: der Kernel unterstützt keine I/O-Port-Rechte; /dev/parport0: "
         "nicht vorhanden (ist ppdev geladen? modprobe ppdev)\n"},
        {EPERM, ENXIO,
         "pinpoke: kein Zugriff auf Ports 0x378-0x37A: nur als root oder mit CAP_SYS_RAWIO erlaubt; /dev/parport0: "
         "No such device or address\n"},
    };
    for (const auto& [port, device, message] : cases) {
        SCOPED_TRACE(portsim::errno_name(device));
        portsim::Options options;
        options.command = {PINPOKE_PATH, "10110011"};
        options.refusal = port;
        options.parport_device_refusal = device;
        const auto result = portsim::run(options);
        EXPECT_EQ(result.out, "Sende dezimal 179\n");
        EXPECT_EQ(result.err, message);
        const std::string open = device == ENOENT ? "" : "open /dev/parport0 " + portsim::errno_name(device) + "\n";
        EXPECT_EQ(result.log(), "ioperm 0x378 3 1 " + portsim::errno_name(port) + "\n" + open + "exit 1\n");
        EXPECT_EQ(result.status, 1);
    }
}

// Both streams in one pipe, as with `pinpoke 10110011 2>&1 | less`: a pipe's stdout is block-buffered,
// and still the report line comes before the refusal, with portsim's log in between where it happened.
TEST(Pinpoke, ReportLineComesFirstOnAPipeSharedWithStderr)
{
    const auto outcome = testing_support::run_command(
        {PORTSIM_PATH, "--refuse", "EPERM", "--refuse-device", "/dev/parport0:ENOENT", "--", PINPOKE_PATH, "10110011"},
        testing_support::Streams::shared);
    EXPECT_EQ(
        outcome.out,
        "Sende dezimal 179\n"
        "portsim: ioperm 0x378 3 1 EPERM\n"
        "pinpoke: kein Zugriff auf Ports 0x378-0x37A: nur als root oder mit CAP_SYS_RAWIO erlaubt; /dev/parport0: "
        "nicht vorhanden (ist ppdev geladen? modprobe ppdev)\n"
        "portsim: exit 1\n");
    EXPECT_EQ(outcome.status, 1);
}

}  // namespace
