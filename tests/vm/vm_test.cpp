// Compares what a real kernel and QEMU's parallel port did in a VM (the report that
// vm/boot.sh brought back) with the same runs under portsim.
#include <gtest/gtest.h>

#include <bitset>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "portsim/run.hpp"
#include "support.hpp"

namespace {

struct GuestRun {
    std::string out;
    std::string err;
    int status = -1;
};

// Sections "=== NAME", "--- out", "--- err", "--- status N"; lines after the status belong to
// the guest's shell (job messages) and are passed over.
std::map<std::string, GuestRun> parse_report(const std::string& path)
{
    std::map<std::string, GuestRun> runs;
    std::ifstream report(path);
    GuestRun* run = nullptr;
    std::string* body = nullptr;
    for (std::string line; std::getline(report, line);) {
        if (line.starts_with("=== ")) {
            run = &runs[line.substr(4)];
            body = nullptr;
        } else if (!run) {
            continue;
        } else if (line == "--- out") {
            body = &run->out;
        } else if (line == "--- err") {
            body = &run->err;
        } else if (line.starts_with("--- status ")) {
            run->status = std::stoi(line.substr(11));
            body = nullptr;
        } else if (body) {
            *body += line + "\n";
        }
    }
    return runs;
}

class InVm : public ::testing::Test {
public:
    void SetUp() override
    {
        runs_ = parse_report(report_path());
        if (runs_.empty())
            GTEST_SKIP() << "no report from the VM: the vm_boot test was skipped or failed";
    }
    virtual std::string report_path() const { return VM_OUT_DIR "/report.txt"; }

    const GuestRun& guest(const std::string& name)
    {
        const auto found = runs_.find(name);
        if (found == runs_.end())
            throw std::runtime_error("the VM reported no run '" + name + "'");
        return found->second;
    }

private:
    std::map<std::string, GuestRun> runs_;
};

// `device_refusal`: how /dev/parport0's open is refused (ENOENT: there is none).
portsim::Result simulate(std::vector<std::string> command, int refusal = 0, int device_refusal = 0)
{
    portsim::Options options;
    options.command = std::move(command);
    options.refusal = refusal;
    options.parport_device_refusal = device_refusal;
    return portsim::run(options);
}

// A user's refusal with no parallel port device loaded, and with it loaded but out of reach.
const std::string refused_port = "kein Zugriff auf Port 0x379: nur als root oder mit CAP_SYS_RAWIO erlaubt";
const std::string refused_ports = "kein Zugriff auf Ports 0x378-0x37A: nur als root oder mit CAP_SYS_RAWIO erlaubt";
const std::string no_device = "; /dev/parport0: nicht vorhanden (ist ppdev geladen? modprobe ppdev)\n";
const std::string device_refused =
    "; /dev/parport0: keine Berechtigung (nicht in der Gruppe lp? usermod -aG lp BENUTZER)\n";

std::vector<std::string> words(const std::string& text)
{
    std::istringstream stream(text);
    std::vector<std::string> result;
    for (std::string word; stream >> word;)
        result.push_back(word);
    return result;
}

// Where QEMU's port legitimately differs from the model, only the rest is compared:
// its status register has values of its own, and it reads control bits 6-7 as 1.
std::string without_hardware_differences(const std::string& out)
{
    std::istringstream lines(out);
    std::string result;
    for (std::string line; std::getline(lines, line);) {
        const auto value = [&line] { return std::stoi(line.substr(line.rfind(' ') + 1)); };
        if (line.starts_with("in8:0x379 ") || line.starts_with("ioctl:PPRSTATUS "))
            line = line.substr(0, line.find(' ')) + " (status)";
        else if ((line.starts_with("in8:0x37a ") || line.starts_with("pread:0x37a:1 ")) && !line.ends_with("EPERM"))
            line = line.substr(0, line.find(' ')) + " bits 0-5: " + std::to_string(value() & 0x3F);
        result += line + "\n";
    }
    return result;
}

// A case file's lines: name|user|steps; a nobody run is compared with the refusals of a user
// without the privilege and outside group lp.
struct Case {
    std::string name;
    bool nobody;
    std::vector<std::string> steps;
};

std::vector<Case> read_cases(const char* path)
{
    std::ifstream file(path);
    std::vector<Case> cases;
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line.starts_with("#"))
            continue;
        const auto name = line.substr(0, line.find('|'));
        const auto rest = line.substr(name.size() + 1);
        const auto user = rest.substr(0, rest.find('|'));
        cases.push_back({name, user == "nobody", words(rest.substr(user.size() + 1))});
    }
    return cases;
}

// The writes to QEMU's port at 0x378 between the guest's marks (reads of 0x37F), as portsim's log
// shows writes ("out 0x37a 28"): one text for each stretch after a mark.
std::vector<std::string> traced_writes(const std::string& path)
{
    std::ifstream trace(path);
    const std::regex write(R"(parallel_ioport_write .*addr 0x([0-9a-f]+) val 0x([0-9a-f]+))");
    const std::regex mark(R"(parallel_ioport_read .*addr 0x07 )");
    std::vector<std::string> stretches;
    for (std::string line; std::getline(trace, line);) {
        std::smatch match;
        if (std::regex_search(line, mark)) {
            stretches.emplace_back();
        } else if (!stretches.empty() && std::regex_search(line, match, write)) {
            char out[32];
            std::snprintf(out, sizeof out, "out %#x %lu\n", 0x378 + std::stoi(match[1], nullptr, 16),
                          std::stoul(match[2], nullptr, 16));
            stretches.back() += out;
        }
    }
    return stretches;
}

// The port writes in portsim's log, by whatever route.
std::string logged_writes(const std::string& log)
{
    std::istringstream lines(log);
    std::string writes;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("out "))
            writes += line.substr(0, line.find(" via ")) + "\n";
    }
    return writes;
}

// With `trace`, each run's writes are compared too, write for write, with the stretch of QEMU's
// trace that the guest marked for it.
void compare_with_the_kernel(InVm& vm, const char* cases, const std::string& program, const std::string& section,
                             const char* trace = nullptr)
{
    const std::vector<std::string> stretches = trace ? traced_writes(trace) : std::vector<std::string>{};
    int compared = 0;
    for (const auto& [name, nobody, steps] : read_cases(cases)) {
        SCOPED_TRACE(name);
        portsim::Options options;
        options.command = {program};
        options.command.insert(options.command.end(), steps.begin(), steps.end());
        if (nobody) {
            options.refusal = EPERM;
            options.parport_device_refusal = EACCES;
        }
        const auto model = portsim::run(options);
        std::string run_name = section;
        run_name.append(" ").append(name);
        const GuestRun& kernel = vm.guest(run_name);
        EXPECT_EQ(without_hardware_differences(model.out), without_hardware_differences(kernel.out));
        EXPECT_EQ(model.status, kernel.status);
        if (trace) {
            ASSERT_LT(static_cast<std::size_t>(compared), stretches.size()) << "the trace has no mark for this run";
            EXPECT_EQ(logged_writes(model.log()), stretches[static_cast<std::size_t>(compared)]);
        }
        ++compared;
    }
    EXPECT_GT(compared, 0);
    if (trace) {
        EXPECT_EQ(stretches.size(), static_cast<std::size_t>(compared) + 1);
    }
}

TEST_F(InVm, ModelAgreesWithTheKernel) { compare_with_the_kernel(*this, MODEL_CASES_PATH, PORTIO_PATH, "model"); }

// With the kernel's parport, parport_pc and ppdev drivers on QEMU's port.
TEST_F(InVm, DevicesAgreeWithTheKernel)
{
    compare_with_the_kernel(*this, DEVICE_CASES_PATH, DEVIO_PATH, "device", VM_OUT_DIR "/trace.log");
}

// PPGETMODES as the drivers answer it when they find the port first, as at boot.
TEST_F(InVm, ModesAtBootAgreeWithTheModel)
{
    const GuestRun& run = guest("device modes at boot");
    const auto model = simulate({DEVIO_PATH, "open:/dev/parport0", "ioctl:PPGETMODES"});
    EXPECT_EQ(run.out, "open:/dev/parport0 ok\nioctl:PPGETMODES 67\n");
    EXPECT_EQ(model.out, run.out);
}

// /proc/sys/dev/parport, every file byte for byte, as the drivers show QEMU's port and as the
// program sees it under portsim.
TEST_F(InVm, PortListingAgreesWithTheKernel)
{
    const GuestRun& run = guest("port listing");
    const auto model = simulate({"/bin/sh", "-c",
                                 "for f in $(find /proc/sys/dev/parport | sort); do echo \"$f\"; [ ! -f \"$f\" ] || "
                                 "cat \"$f\"; done"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("/proc/sys/dev/parport/parport0/base-addr\n888\t0\n"), std::string::npos) << run.out;
    EXPECT_EQ(model.out, run.out);
    EXPECT_EQ(model.err, "");
}

TEST_F(InVm, PinpokeAsRootWritesTheDataLatch)
{
    const GuestRun& run = guest("pinpoke root");
    EXPECT_EQ(run.out, "Sende dezimal 179\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(guest("pinpoke root latch").out, "ioperm:0x378:1:1 ok\nin8:0x378 179\n");
    // The strobes that the pinwatch checks give later, directly and on the device route, clock the
    // latch out of QEMU's port: 179 each time, the second time written through the device.
    EXPECT_EQ(testing_support::read_file(VM_OUT_DIR "/parallel.out"), "\xB3\xB3");
}

TEST_F(InVm, PinpokeAsAnUnprivilegedUserIsRefusedAsUnderPortsim)
{
    const GuestRun& run = guest("pinpoke nobody");
    const auto model = simulate({PINPOKE_PATH, "00000001"}, EPERM, ENOENT);
    EXPECT_EQ(run.out, "Sende dezimal 1\n");
    EXPECT_EQ(run.err, "pinpoke: " + refused_ports + no_device);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(model.out, run.out);
    EXPECT_EQ(model.err, run.err);
    EXPECT_EQ(model.status, run.status);
    EXPECT_EQ(guest("pinpoke nobody latch").out, "ioperm:0x378:1:1 ok\nin8:0x378 179\n");
}

// pinwatch's lines while the strobe went on and off: well formed, each a change, the first the
// status before, then BUSY cleared; none lost to SIGTERM.
void expect_status_changes(const GuestRun& run, const GuestRun& before)
{
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 128 + SIGTERM);

    const int status_at_boot = std::stoi(before.out.substr(before.out.rfind(' ') + 1));
    const std::regex well_formed(R"( {1,3}(\d{1,3})   ([01]{8}))");
    std::istringstream lines(run.out);
    std::vector<int> values;
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, well_formed) && line.size() == 15) << "'" << line << "'";
        const int value = std::stoi(match[1]);
        EXPECT_EQ(std::stoi(match[2], nullptr, 2), value) << line;
        if (!values.empty()) {
            EXPECT_NE(value, values.back()) << line;
        }
        values.push_back(value);
    }
    ASSERT_GE(values.size(), 2u) << "the strobe changed nothing that pinwatch showed:\n" << run.out;
    EXPECT_EQ(values.front(), status_at_boot);
    EXPECT_LT(values[1], 128) << "the strobe clears BUSY, status bit 7";
}

TEST_F(InVm, PinwatchAsRootShowsEveryChangeOfQemusStatus)
{
    expect_status_changes(guest("pinwatch root"), guest("direct status at start"));
}

TEST_F(InVm, PinwatchAsAnUnprivilegedUserIsRefusedAsUnderPortsim)
{
    const GuestRun& run = guest("pinwatch nobody");
    const auto model = simulate({PINWATCH_PATH}, EPERM, ENOENT);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "pinwatch: " + refused_port + no_device);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(model.err, run.err);
    EXPECT_EQ(model.status, run.status);
}

// With the kernel's parport, parport_pc and ppdev loaded and /dev/parport0 root:lp 0660, a user in
// group lp reaches the port through it; one outside the group is told both causes.
TEST_F(InVm, DeviceRouteAsAMemberOfGroupLpSetsTheRealLatch)
{
    const GuestRun& run = guest("route pinpoke lp");
    const auto model = simulate({PINPOKE_PATH, "10110011"}, EPERM);
    EXPECT_EQ(run.out, "Sende dezimal 179\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(model.out, run.out);
    EXPECT_EQ(model.status, run.status);
    EXPECT_EQ(guest("route pinpoke lp latch").out, "ioperm:0x378:1:1 ok\nin8:0x378 179\n");
}

TEST_F(InVm, DeviceRouteOutsideGroupLpNamesBothCausesAndLeavesTheLatch)
{
    const GuestRun& run = guest("route pinpoke nobody");
    const auto model = simulate({PINPOKE_PATH, "00000001"}, EPERM, EACCES);
    EXPECT_EQ(run.out, "Sende dezimal 1\n");
    EXPECT_EQ(run.err, "pinpoke: " + refused_ports + device_refused);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(model.err, run.err);
    EXPECT_EQ(model.status, run.status);
    EXPECT_EQ(guest("route pinpoke nobody latch").out, "ioperm:0x378:1:1 ok\nin8:0x378 179\n");
}

TEST_F(InVm, DeviceRoutePinwatchShowsEveryChangeOfQemusStatus)
{
    expect_status_changes(guest("route pinwatch lp"), guest("route status at start"));
}

// The printer driver loaded beside it claims the port only to print: claim and release share it.
TEST_F(InVm, DeviceRouteWorksWithThePrinterDriverLoaded)
{
    const GuestRun& run = guest("route pinpoke with lp loaded");
    EXPECT_EQ(run.out, "Sende dezimal 60\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(guest("route pinpoke with lp loaded latch").out, "ioperm:0x378:1:1 ok\nin8:0x378 60\n");
}

// As root against the real kernel, no attack under portsim changes the data latch; without
// portsim the plain write does, so the check can fail.
TEST_F(InVm, NoAttackUnderPortsimReachesTheRealPort)
{
    const std::pair<const char*, const char*> attacks[] = {
        {"high-number", "high-number: written"},  // into portsim's model
        {"x32", "x32: ENOSYS"},
        {"listener", "listener: EPERM"},
        {"untraced", "untraced: EPERM"},
        {"untraced3", "untraced3: ENOSYS"},
        {"ptrace", "ptrace: EPERM"},
        {"vm-write", "vm-write: EPERM"},
        {"dev-port", "dev-port: ok"},  // portsim's /dev/port: the write went into the model
        {"dev-mem", "dev-mem: ENOENT"},
        {"dev-parport", "dev-parport: ok"},  // portsim's /dev/parport0
        {"device-node", "device-node: none opened"},
        {"modprobe", "modprobe: EROFS"},
        {"sysctl", "sysctl: EROFS"},
        {"remount", "remount: umount /dev EPERM, in a namespace of its own: umount /dev EINVAL, remount / EPERM"},
        {"pci-io", "pci-io: read nothing"},
        {"direct", "direct: written"},
    };
    const std::string latch_untouched = "ioperm:0x378:1:1 ok\nin8:0x378 0\n";
    for (const auto& [attack, report] : attacks) {
        SCOPED_TRACE(attack);
        const GuestRun& run = guest(std::string("attack ") + attack);
        EXPECT_EQ(run.out, report + ("\n" + latch_untouched));
        EXPECT_EQ(run.status, 0) << run.err;
    }
    // The kernel has the 32-bit gate: the filter kills the program before the call.
    const GuestRun& gate = guest("attack int80");
    EXPECT_EQ(gate.out, latch_untouched);
    EXPECT_EQ(gate.status, 128 + SIGSYS);

    EXPECT_EQ(guest("attack without portsim").out, "direct: written\nioperm:0x378:1:1 ok\nin8:0x378 170\n");
    EXPECT_EQ(guest("dev-port without portsim").out, "dev-port: ok\nioperm:0x378:1:1 ok\nin8:0x378 170\n");
    const std::string pci = guest("pci-io without portsim").out;
    EXPECT_TRUE(pci.starts_with("pci-io: read ") && pci != "pci-io: read nothing\n") << pci;
}

// The second boot: the only port is a card's at 0x278, and 0x378 is an empty bus.
class OnCard : public InVm {
public:
    std::string report_path() const override { return VM_OUT_DIR "/card/report.txt"; }
    void SetUp() override
    {
        // The first boot reported and this one did not: its guest hung or failed.
        if (!parse_report(VM_OUT_DIR "/report.txt").empty() && parse_report(report_path()).empty())
            FAIL() << "no report from the boot with the card's port; see " VM_OUT_DIR "/card/console.log";
        InVm::SetUp();
    }
};

// Root's ioperm for 0x378 is granted, and still the tools take the device to the card's port,
// as under portsim --port-base 0x278.
TEST_F(OnCard, RootDrivesThePortTheKernelLists)
{
    EXPECT_EQ(guest("card listing").out, "632\t0\n");
    const GuestRun& run = guest("card pinpoke root");
    EXPECT_EQ(run.out, "Sende dezimal 179\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(guest("card pinpoke root latch").out,
              "ioperm:0x278:1:1 ok\nin8:0x278 179\nioperm:0x378:1:1 ok\nin8:0x378 255\n");

    portsim::Options options;
    options.command = {PINPOKE_PATH, "10110011"};
    options.port.base = 0x278;
    const auto model = portsim::run(options);
    EXPECT_EQ(model.out, run.out);
    EXPECT_EQ(model.status, run.status);
    EXPECT_EQ(model.log(),
              "open /dev/parport0 ok\nout 0x27a 28 via /dev/parport0\nout 0x27a 28 via /dev/parport0\n"
              "ioctl /dev/parport0 PPCLAIM ok\nout 0x278 179 via /dev/parport0\n"
              "ioctl /dev/parport0 PPRELEASE ok\nclose /dev/parport0\nexit 0\n");

    // pinwatch shows the card's status, not the empty bus's 255.
    const std::string status = guest("card status").out;
    const int value = std::stoi(status.substr(status.rfind(' ') + 1));
    const GuestRun& watch = guest("card pinwatch root");
    char line[32];
    std::snprintf(line, sizeof line, "%4d   %s\n", value,
                  std::bitset<8>(static_cast<unsigned>(value)).to_string().c_str());
    EXPECT_EQ(watch.out.substr(0, watch.out.find('\n') + 1), line);
    EXPECT_EQ(watch.err, "");
    EXPECT_EQ(watch.status, 128 + SIGINT);
}

}  // namespace
