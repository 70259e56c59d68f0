#include "system_call_filter.hpp"

#include <asm/unistd.h>
#include <linux/audit.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace portsim {

namespace {

// A rule's argument test reads the low 32 bits of the argument: the first word of its 64.
static_assert(std::endian::native == std::endian::little, "the low half of an argument comes first");

#ifdef SYS_fchmodat2
constexpr long fchmodat2_number = SYS_fchmodat2;
#else
constexpr long fchmodat2_number = 452;  // Linux 6.6; older C libraries do not name it
#endif
static_assert(SYS_fchmodat == 268 && fchmodat2_number == 452, "the x86-64 system call numbers");

// The filter loads 32-bit words: the number, the architecture, and an argument's low half.
static_assert(sizeof(seccomp_data::nr) == 4 && sizeof(seccomp_data::arch) == 4 && sizeof(seccomp_data::args[0]) == 8);

constexpr std::uint32_t word(auto value)
{
    if (!std::in_range<std::uint32_t>(value))
        throw std::logic_error("a filter's word holds 32 bits");
    return static_cast<std::uint32_t>(value);
}

// The kernel takes the errno from the action's data, its low 16 bits.
constexpr std::uint32_t refusal(int error)
{
    if (error <= 0 || (word(error) & ~SECCOMP_RET_DATA) != 0)
        throw std::logic_error("an errno in the action's data");
    return SECCOMP_RET_ERRNO | word(error);
}

constexpr std::uint32_t argument_offset(int index)
{
    if (index < 0 || index >= static_cast<int>(sizeof(seccomp_data::args) / sizeof(seccomp_data::args[0])))
        throw std::logic_error("a system call has six arguments");
    return word(offsetof(seccomp_data, args) + static_cast<std::size_t>(index) * sizeof(std::uint64_t));
}

// A classic BPF program whose jumps name their targets by label, resolved when it is finished: the
// kernel's jumps count instructions forward, at most 255 of them, which nobody should count by hand.
class FilterAssembler {
public:
    static constexpr std::size_t capacity = 96;
    struct Label {
        std::size_t id;
    };
    struct Program {
        std::array<sock_filter, capacity> code{};
        std::size_t size = 0;
    };

    constexpr Label new_label()
    {
        if (labels_ == positions_.size())
            throw std::logic_error("too many labels");
        return {labels_++};
    }

    // The label stands for the next instruction.
    constexpr void place(Label label)
    {
        if (positions_[label.id] != unplaced)
            throw std::logic_error("a label placed twice");
        positions_[label.id] = program_.size;
    }

    constexpr void load_word(std::uint32_t offset) { emit({BPF_LD | BPF_W | BPF_ABS, 0, 0, offset}); }
    constexpr void give(std::uint32_t action) { emit({BPF_RET | BPF_K, 0, 0, action}); }

    // `test` (BPF_JEQ or BPF_JSET) of the loaded word and `value`: where it holds, on at `target`,
    // else at the next instruction; jump_unless, the other way round.
    constexpr void jump_if(std::uint16_t test, std::uint32_t value, Label target) { jump(test, value, target, true); }
    constexpr void jump_unless(std::uint16_t test, std::uint32_t value, Label target)
    {
        jump(test, value, target, false);
    }

    constexpr Program finish()
    {
        for (std::size_t i = 0; i < jumps_; ++i) {
            const Jump& jump = pending_[i];
            const std::size_t target = positions_[jump.target.id];
            if (target == unplaced || target <= jump.at || target - jump.at - 1 > UINT8_MAX)
                throw std::logic_error("a jump that the kernel cannot take");
            const auto offset = static_cast<std::uint8_t>(target - jump.at - 1);
            (jump.when_true ? program_.code[jump.at].jt : program_.code[jump.at].jf) = offset;
        }
        return program_;
    }

private:
    static constexpr std::size_t unplaced = capacity + 1;
    struct Jump {
        std::size_t at;
        Label target;
        bool when_true;
    };

    constexpr void emit(sock_filter instruction)
    {
        if (program_.size == capacity)
            throw std::logic_error("the program outgrew its capacity");
        program_.code[program_.size++] = instruction;
    }

    constexpr void jump(std::uint16_t test, std::uint32_t value, Label target, bool when_true)
    {
        if (test != BPF_JEQ && test != BPF_JSET)
            throw std::logic_error("a test of equality or of bits");
        pending_[jumps_++] = {program_.size, target, when_true};
        emit({static_cast<std::uint16_t>(BPF_JMP | test | BPF_K), 0, 0, value});
    }

    Program program_{};
    std::array<std::size_t, 64> positions_ = [] {
        std::array<std::size_t, 64> all{};
        all.fill(unplaced);
        return all;
    }();
    std::size_t labels_ = 0;
    std::array<Jump, capacity> pending_{};
    std::size_t jumps_ = 0;
};

// A system call that the filter refuses, whatever its arguments or where one of them passes a
// test. The test reads the argument's low 32 bits, all that the kernel reads of each one here.
struct Rule {
    long number;
    int error;
    int argument = -1;  // -1: whatever its arguments
    std::uint16_t test = 0;
    std::uint32_t value = 0;
};

constexpr Rule refuse(long number, int error) { return {number, error}; }
constexpr Rule refuse_if_any_set(long number, int argument, std::uint64_t bits, int error)
{
    return {number, error, argument, BPF_JSET, word(bits)};
}
constexpr Rule refuse_if_equal(long number, int argument, std::uint64_t value, int error)
{
    return {number, error, argument, BPF_JEQ, word(value)};
}

constexpr std::uint32_t set_id_bits = S_ISUID | S_ISGID;

constexpr Rule rules[] = {
    // A tracee of the program would be out of portsim's sight, and portsim out of its reach.
    refuse(SYS_ptrace, EPERM),
    // A child made with CLONE_UNTRACED would run unseen. clone3 takes its flags from memory, which a
    // filter cannot read: C libraries fall back to clone on ENOSYS.
    refuse_if_any_set(SYS_clone, 0, CLONE_UNTRACED, EPERM),
    refuse(SYS_clone3, ENOSYS),
    // The kernel ranks a filter's user-notification listener above portsim's stop, and the
    // listener can send a call on to the kernel.
    refuse_if_any_set(SYS_seccomp, 1, SECCOMP_FILTER_FLAG_NEW_LISTENER, EPERM),
    // openat2's mode lies in memory that another thread may change after portsim read it. ENOSYS,
    // as before Linux 5.6: C libraries do not depend on it.
    refuse(SYS_openat2, ENOSYS),
    // A socket of the local domain connects to a service outside through a socket file, writable
    // even on a read-only mount. Pairs of them stay.
    refuse_if_equal(SYS_socket, 0, AF_UNIX, EACCES),
    // A terminal that no session holds would become the program's. (Typing into a terminal, TIOCSTI,
    // the kernel refuses on any but the caller's controlling terminal.)
    refuse_if_equal(SYS_ioctl, 1, TIOCSCTTY, EPERM),
    // io_uring's queued operations are system calls that neither the filter nor portsim sees.
    refuse(SYS_io_uring_setup, ENOSYS),
    refuse(SYS_io_uring_enter, ENOSYS),
    refuse(SYS_io_uring_register, ENOSYS),
    // Code segments of its own would make instructions that portsim decodes as 64-bit code mean
    // something else. ENOSYS, as container profiles answer.
    refuse(SYS_modify_ldt, ENOSYS),
    // A set-user-ID or set-group-ID bit, by chmod or at a file's creation, would hand the file
    // owner's ids to whoever runs it later, outside the walls. open and openat take a mode only with
    // O_CREAT or O_TMPFILE; a set-ID bit there is refused either way.
    refuse_if_any_set(SYS_chmod, 1, set_id_bits, EPERM),
    refuse_if_any_set(SYS_fchmod, 1, set_id_bits, EPERM),
    refuse_if_any_set(SYS_fchmodat, 2, set_id_bits, EPERM),
    refuse_if_any_set(fchmodat2_number, 2, set_id_bits, EPERM),
    refuse_if_any_set(SYS_open, 2, set_id_bits, EPERM),
    refuse_if_any_set(SYS_openat, 3, set_id_bits, EPERM),
    refuse_if_any_set(SYS_creat, 1, set_id_bits, EPERM),
    refuse_if_any_set(SYS_mknod, 1, set_id_bits, EPERM),
    refuse_if_any_set(SYS_mknodat, 2, set_id_bits, EPERM),
};

constexpr bool first_of_its_call(std::size_t index)
{
    for (std::size_t i = 0; i < index; ++i)
        if (rules[i].number == rules[index].number)
            return false;
    return true;
}

// One test of the number for each call that has rules; each call's rules, in turn, then the stop.
constexpr FilterAssembler::Program assemble()
{
    FilterAssembler filter;
    // Another ABI (int 0x80, whose numbers are another table's) could reach the kernel's ioperm
    // unseen: the kernel kills the program.
    const auto other_abi = filter.new_label();
    filter.load_word(offsetof(seccomp_data, arch));
    filter.jump_unless(BPF_JEQ, AUDIT_ARCH_X86_64, other_abi);
    // x32 numbers are the same calls under other numbers: refused as a kernel without x32 refuses them.
    const auto x32 = filter.new_label();
    filter.load_word(offsetof(seccomp_data, nr));
    filter.jump_if(BPF_JSET, __X32_SYSCALL_BIT, x32);

    std::array<FilterAssembler::Label, std::size(rules)> call_rules{};
    for (std::size_t i = 0; i < std::size(rules); ++i)
        if (first_of_its_call(i)) {
            call_rules[i] = filter.new_label();
            filter.jump_if(BPF_JEQ, word(rules[i].number), call_rules[i]);
        }
    filter.give(SECCOMP_RET_TRACE);
    filter.place(other_abi);
    filter.give(SECCOMP_RET_KILL_PROCESS);
    filter.place(x32);
    filter.give(refusal(ENOSYS));

    for (std::size_t i = 0; i < std::size(rules); ++i) {
        if (!first_of_its_call(i))
            continue;
        filter.place(call_rules[i]);
        bool refused = false;
        for (const Rule& rule : rules) {
            if (rule.number != rules[i].number)
                continue;
            if (refused)
                throw std::logic_error("a rule after one that refuses its call whatever the arguments");
            if (rule.argument < 0) {
                filter.give(refusal(rule.error));
                refused = true;
                continue;
            }
            const auto next = filter.new_label();
            filter.load_word(argument_offset(rule.argument));
            filter.jump_unless(rule.test, rule.value, next);
            filter.give(refusal(rule.error));
            filter.place(next);
        }
        if (!refused)
            filter.give(SECCOMP_RET_TRACE);
    }
    return filter.finish();
}

constexpr FilterAssembler::Program assembled = assemble();

// Not const, as sock_fprog points at it; the kernel only copies it.
constinit std::array<sock_filter, assembled.size> program = [] {
    std::array<sock_filter, assembled.size> code{};
    for (std::size_t i = 0; i < code.size(); ++i)
        code[i] = assembled.code[i];
    return code;
}();

}  // namespace

sock_fprog system_call_filter() { return {static_cast<unsigned short>(program.size()), program.data()}; }

}  // namespace portsim
