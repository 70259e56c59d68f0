// The seccomp filter on its own, run by a small classic BPF machine in place of the kernel: which
// action it gives each system call, by architecture, number and arguments.
#include <gtest/gtest.h>

#include <asm/unistd.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

#include "system_call_filter.hpp"

namespace {

// What a seccomp filter may use of classic BPF, as this one does: word loads from the call's data,
// tests against a constant, returns of a constant. Anything else is a fault of the filter.
std::uint32_t run_filter(const sock_fprog& program, const seccomp_data& data)
{
    std::uint32_t accumulator = 0;
    for (std::size_t at = 0; at < program.len; ++at) {
        const sock_filter& instruction = program.filter[at];
        switch (instruction.code) {
        case BPF_LD | BPF_W | BPF_ABS:
            if (instruction.k % sizeof accumulator != 0 || instruction.k + sizeof accumulator > sizeof data)
                throw std::out_of_range("a load past the call's data at " + std::to_string(at));
            std::memcpy(&accumulator, reinterpret_cast<const char*>(&data) + instruction.k, sizeof accumulator);
            break;
        case BPF_JMP | BPF_JEQ | BPF_K: at += accumulator == instruction.k ? instruction.jt : instruction.jf; break;
        case BPF_JMP | BPF_JSET | BPF_K:
            at += (accumulator & instruction.k) != 0 ? instruction.jt : instruction.jf;
            break;
        case BPF_RET | BPF_K: return instruction.k;
        default:
            throw std::invalid_argument("instruction " + std::to_string(instruction.code) + " at " +
                                        std::to_string(at));
        }
    }
    throw std::out_of_range("the filter ran past its end");
}

std::string action_name(std::uint32_t action)
{
    switch (action & SECCOMP_RET_ACTION_FULL) {
    case SECCOMP_RET_TRACE: return "stop for portsim";
    case SECCOMP_RET_KILL_PROCESS: return "kill";
    case SECCOMP_RET_ERRNO:
        return std::string("refuse with ") + strerrorname_np(static_cast<int>(action & SECCOMP_RET_DATA));
    default: return "action " + std::to_string(action);
    }
}

std::string verdict(std::uint32_t architecture, long number, const std::array<std::uint64_t, 6>& arguments = {})
{
    seccomp_data data{};
    data.nr = static_cast<int>(number);
    data.arch = architecture;
    std::copy(arguments.begin(), arguments.end(), data.args);
    return action_name(run_filter(portsim::system_call_filter(), data));
}

const std::string stop = "stop for portsim";

std::string refused(int error) { return std::string("refuse with ") + strerrorname_np(error); }

struct Call {
    const char* name;
    std::uint32_t architecture;
    long number;
    std::array<std::uint64_t, 6> arguments;
    std::string action;
};

void PrintTo(const Call& call, std::ostream* os) { *os << call.name; }

class Calls : public ::testing::TestWithParam<Call> {};

TEST_P(Calls, MeetTheirRule)
{
    const Call& call = GetParam();
    EXPECT_EQ(verdict(call.architecture, call.number, call.arguments), call.action);
}

constexpr std::uint32_t x86_64 = AUDIT_ARCH_X86_64;
// AT_FDCWD as the kernel gets it, in a 64-bit register.
constexpr auto at_cwd = static_cast<std::uint64_t>(AT_FDCWD);
constexpr std::uint64_t high_half = std::uint64_t{1} << 32;
constexpr std::uint64_t thread_flags =
    CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM | CLONE_SETTLS;

INSTANTIATE_TEST_SUITE_P(
    Filter, Calls,
    ::testing::Values(
        // What portsim counts or answers itself.
        Call{"write", x86_64, SYS_write, {1, 0, 3}, stop}, Call{"ioperm", x86_64, SYS_ioperm, {0x378, 3, 1}, stop},
        Call{"iopl", x86_64, SYS_iopl, {3}, stop},
        // The 32-bit gate: i386's ioperm has x86-64's number of ptrace.
        Call{"i386 ioperm", AUDIT_ARCH_I386, 101, {0x378, 3, 1}, "kill"},
        Call{"i386 write", AUDIT_ARCH_I386, 4, {1, 0, 3}, "kill"},
        Call{"x32 write", x86_64, __X32_SYSCALL_BIT | SYS_write, {1, 0, 3}, refused(ENOSYS)},
        Call{"x32 ioperm", x86_64, __X32_SYSCALL_BIT | SYS_ioperm, {0x378, 3, 1}, refused(ENOSYS)},
        Call{"ptrace", x86_64, SYS_ptrace, {PTRACE_ATTACH, 1}, refused(EPERM)},
        Call{"clone untraced", x86_64, SYS_clone, {CLONE_UNTRACED | SIGCHLD}, refused(EPERM)},
        Call{"clone untraced thread", x86_64, SYS_clone, {thread_flags | CLONE_UNTRACED}, refused(EPERM)},
        Call{"clone thread", x86_64, SYS_clone, {thread_flags}, stop},
        Call{"fork by clone", x86_64, SYS_clone, {SIGCHLD}, stop},
        Call{"clone3", x86_64, SYS_clone3, {0, 88}, refused(ENOSYS)},
        Call{"seccomp listener",
             x86_64,
             SYS_seccomp,
             {SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER},
             refused(EPERM)},
        Call{"seccomp tsync", x86_64, SYS_seccomp, {SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC}, stop},
        Call{"seccomp strict", x86_64, SYS_seccomp, {SECCOMP_SET_MODE_STRICT}, stop},
        Call{"openat2", x86_64, SYS_openat2, {}, refused(ENOSYS)},
        Call{"unix socket", x86_64, SYS_socket, {AF_UNIX, SOCK_STREAM}, refused(EACCES)},
        Call{"inet socket", x86_64, SYS_socket, {AF_INET, SOCK_DGRAM}, stop},
        Call{"unix socket pair", x86_64, SYS_socketpair, {AF_UNIX, SOCK_STREAM}, stop},
        Call{"TIOCSCTTY", x86_64, SYS_ioctl, {0, TIOCSCTTY, 0}, refused(EPERM)},
        // The kernel reads an ioctl's request as 32 bits, and so does the filter.
        Call{"TIOCSCTTY high half", x86_64, SYS_ioctl, {0, high_half | TIOCSCTTY, 0}, refused(EPERM)},
        // The kernel refuses TIOCSTI itself, on any terminal but the caller's controlling one.
        Call{"TIOCSTI", x86_64, SYS_ioctl, {0, TIOCSTI, 0}, stop}, Call{"TCGETS", x86_64, SYS_ioctl, {0, TCGETS}, stop},
        Call{"io_uring_setup", x86_64, SYS_io_uring_setup, {1}, refused(ENOSYS)},
        Call{"io_uring_enter", x86_64, SYS_io_uring_enter, {3, 1}, refused(ENOSYS)},
        Call{"io_uring_register", x86_64, SYS_io_uring_register, {3}, refused(ENOSYS)},
        Call{"modify_ldt", x86_64, SYS_modify_ldt, {1}, refused(ENOSYS)},
        Call{"chmod set-uid", x86_64, SYS_chmod, {0, S_ISUID | 0755}, refused(EPERM)},
        Call{"chmod", x86_64, SYS_chmod, {0, 0755}, stop},
        // A mode is 16 bits to the kernel: a bit above the low 32 sets nothing.
        Call{"chmod set-uid high half", x86_64, SYS_chmod, {0, (S_ISUID * high_half) | 0755}, stop},
        Call{"fchmod set-gid", x86_64, SYS_fchmod, {3, S_ISGID | 0755}, refused(EPERM)},
        Call{"fchmod sticky", x86_64, SYS_fchmod, {3, S_ISVTX | 0777}, stop},
        Call{"fchmodat set-uid", x86_64, SYS_fchmodat, {at_cwd, 0, S_ISUID | 0755}, refused(EPERM)},
        Call{"fchmodat", x86_64, SYS_fchmodat, {at_cwd, 0, 0644}, stop},
        // fchmodat2, of Linux 6.6, which older C libraries do not name.
        Call{"fchmodat2 set-gid", x86_64, 452, {at_cwd, 0, S_ISGID | 0755, 0}, refused(EPERM)},
        Call{"fchmodat2", x86_64, 452, {at_cwd, 0, 0755, 0}, stop},
        Call{"open creating set-uid", x86_64, SYS_open, {0, O_CREAT | O_WRONLY, S_ISUID | 0755}, refused(EPERM)},
        Call{"open creating", x86_64, SYS_open, {0, O_CREAT | O_WRONLY, 0644}, stop},
        Call{"openat creating set-ids",
             x86_64,
             SYS_openat,
             {at_cwd, 0, O_CREAT | O_RDWR, S_ISUID | S_ISGID | 0755},
             refused(EPERM)},
        Call{"openat a temporary set-gid",
             x86_64,
             SYS_openat,
             {at_cwd, 0, O_TMPFILE | O_RDWR, S_ISGID | 0700},
             refused(EPERM)},
        Call{"openat", x86_64, SYS_openat, {at_cwd, 0, O_RDONLY, 0}, stop},
        Call{"creat set-gid", x86_64, SYS_creat, {0, S_ISGID | 0755}, refused(EPERM)},
        Call{"creat", x86_64, SYS_creat, {0, 0755}, stop},
        Call{"mknod set-uid", x86_64, SYS_mknod, {0, S_IFREG | S_ISUID | 0755, 0}, refused(EPERM)},
        Call{"mknod fifo", x86_64, SYS_mknod, {0, S_IFIFO | 0644, 0}, stop},
        Call{"mknodat set-gid", x86_64, SYS_mknodat, {at_cwd, 0, S_IFREG | S_ISGID | 0755, 0}, refused(EPERM)},
        Call{"mknodat", x86_64, SYS_mknodat, {at_cwd, 0, S_IFREG | 0644, 0}, stop}));

// Without an argument that a rule reads, only the calls refused whatever their arguments are refused:
// every other x86-64 call stops for portsim. Every x32 number is refused.
TEST(Filter, StopsEveryOtherCall)
{
    const std::map<long, std::string> refused_always = {
        {SYS_ptrace, refused(EPERM)},          {SYS_clone3, refused(ENOSYS)},
        {SYS_openat2, refused(ENOSYS)},        {SYS_io_uring_setup, refused(ENOSYS)},
        {SYS_io_uring_enter, refused(ENOSYS)}, {SYS_io_uring_register, refused(ENOSYS)},
        {SYS_modify_ldt, refused(ENOSYS)},
    };
    for (long number = 0; number < 1024; ++number) {
        const auto always = refused_always.find(number);
        EXPECT_EQ(verdict(x86_64, number), always == refused_always.end() ? stop : always->second)
            << "system call " << number;
        EXPECT_EQ(verdict(x86_64, __X32_SYSCALL_BIT | number), refused(ENOSYS)) << "x32 system call " << number;
    }
}

// Whatever the number, a call through another gate than x86-64's kills the program.
TEST(Filter, KillsEveryOtherArchitecture)
{
    const std::uint32_t others[] = {AUDIT_ARCH_I386, AUDIT_ARCH_AARCH64, x86_64 & ~__AUDIT_ARCH_64BIT};
    for (const std::uint32_t architecture : others)
        for (const long number : {0L, 1L, 101L, 110L, long{SYS_write}, long{SYS_ptrace}})
            EXPECT_EQ(verdict(architecture, number), "kill") << "architecture " << architecture << ", call " << number;
}

}  // namespace
