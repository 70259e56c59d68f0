// A program built on libieee1284, as scanner drivers are, finds the port under portsim in the
// kernel's port list and drives it through /dev/parport0. (That the kernel shows it the same is
// checked in the VM.)
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "portsim/run.hpp"

namespace {

std::string hex(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%#x", value);
    return text;
}

class Ieee1284 : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(Ieee1284, FindsThePortInTheKernelsListAndDrivesItThroughTheDevice)
{
    const unsigned base = GetParam();
    portsim::Options options;
    options.command = {IEEE1284_PROBE_PATH};
    options.port.base = GetParam();
    options.port.status_script = std::vector<std::uint8_t>{0x78};
    const auto result = portsim::run(options);
    // The library reports BUSY as it is on the cable, inverted in the register.
    EXPECT_EQ(result.out,
              "find_ports E1284_OK, 1 port(s)\n"
              "port parport0 base " +
                  hex(base) +
                  "\n"
                  "open parport0 E1284_OK, capabilities RAW|NIBBLE|BYTE|COMPAT|ECPSWE|IRQ\n"
                  "claim E1284_OK\n"
                  "read_status 0xf8\n"
                  "read_data 0x00\n"
                  "write_data 0xa5\n"
                  "read_data 0xa5\n"
                  "release\n"
                  "close E1284_OK\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    // Finding the port, the library tries each way in: the device with a claim, direct access (at
    // 0x378 wherever the port is), /dev/port, and the device again for its modes. Then it takes
    // the device.
    const std::string control = "out " + hex(base + 2) + " 28 via /dev/parport0\n";
    const std::string claim = "open /dev/parport0 ok\n" + control + control + "ioctl /dev/parport0 PPCLAIM ok\n";
    // The kernel hands the device's first close on while the program goes on: it is logged
    // after that file's release and before the device opens again, among the probes between.
    std::string log = result.log();
    const std::string first_close = "close /dev/parport0\n";
    const auto released = log.find("ioctl /dev/parport0 PPRELEASE ok\n");
    const auto closed = log.find(first_close, released);
    ASSERT_NE(closed, std::string::npos) << log;
    EXPECT_LT(closed, log.find("open /dev/parport0 ok\n", released)) << log;
    log.erase(closed, first_close.size());
    EXPECT_EQ(log, claim +
                       "ioctl /dev/parport0 PPRELEASE ok\n"
                       "ioperm 0x378 3 1 ok\n"
                       "ioperm 0x378 3 0 ok\n"
                       "open /dev/port ok\n"
                       "close /dev/port\n" +
                       claim +
                       "ioctl /dev/parport0 PPGETMODES ok\n"
                       "ioctl /dev/parport0 PPRELEASE ok\n" +
                       control + control +
                       "ioctl /dev/parport0 PPCLAIM ok\n"
                       "in " +
                       hex(base + 1) +
                       " 120 via /dev/parport0\n"
                       "in " +
                       hex(base) +
                       " 0 via /dev/parport0\n"
                       "out " +
                       hex(base) +
                       " 165 via /dev/parport0\n"
                       "in " +
                       hex(base) +
                       " 165 via /dev/parport0\n"
                       "ioctl /dev/parport0 PPRELEASE ok\n"
                       "close /dev/parport0\n"
                       "exit 0\n");
}

INSTANTIATE_TEST_SUITE_P(Ports, Ieee1284, ::testing::Values(0x378, 0x278),
                         [](const auto& info) { return "Base" + hex(info.param).substr(2); });

}  // namespace
