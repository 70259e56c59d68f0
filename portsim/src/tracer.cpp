#include "tracer.hpp"

#include <sys/syscall.h>

#include <csignal>
#include <string>

#include "instruction_fetch.hpp"
#include "ptrace_request.hpp"

namespace portsim {

namespace {

// A string in the task's memory, up to `limit` bytes; none where it is not mapped.
std::optional<std::string> read_string(pid_t tid, unsigned long address, std::size_t limit)
{
    std::string text;
    while (text.size() < limit) {
        const auto word = ptrace_peek(tid, address + text.size());
        if (!word)
            return std::nullopt;
        for (std::size_t i = 0; i < sizeof *word; ++i) {
            const char byte = static_cast<char>(static_cast<unsigned long>(*word) >> (8 * i));
            if (byte == '\0')
                return text;
            text += byte;
        }
    }
    return text;
}

constexpr long setxattrat_number = 463;  // Linux 6.13; C libraries do not name it yet

// What the filter cannot judge, since it lies in the program's memory: the name of an extended
// attribute that would give a file capabilities. A second layer, since another thread may change
// the name after this read: the kernel ties capabilities set inside the user namespace to its
// root, nobody outside.
bool refused_by_contents(pid_t tid, int number, const Registers& registers)
{
    const auto names_capability = [tid](unsigned long name) {
        return read_string(tid, name, 32) == "security.capability";
    };
    if (number == SYS_setxattr || number == SYS_lsetxattr || number == SYS_fsetxattr)
        return names_capability(registers.argument(1));
    if (number == setxattrat_number)
        return names_capability(registers.argument(3));
    return false;
}

}  // namespace

void Tracer::on_syscall(TracedProgram& program, pid_t tid)
{
    Registers registers = Registers::fetch(tid);
    // The kernel takes the number from the low 32 bits alone; x32 numbers never get here.
    const int number = static_cast<int>(registers.syscall_number());
    syscalls_.add(number);
    if (number == SYS_clone || number == SYS_fork || number == SYS_vfork)
        program.forking(tid);
    note_self_sent_fault(tid, number, registers);
    if (refused_by_contents(tid, number, registers)) {
        registers.skip_syscall(-EPERM);
        registers.store(tid);
        return;
    }

    long answer = 0;
    if (number == SYS_mmap && device_mappings_) {
        const auto refusal = device_mappings_->refusal(tid, registers);
        if (!refusal)
            return;
        answer = -*refusal;
    } else if (number == SYS_ioperm) {
        const unsigned long first = registers.argument(0);
        const unsigned long count = registers.argument(1);
        const int turn_on = static_cast<int>(registers.argument(2));
        answer = permissions(tid).ioperm(first, count, turn_on);
        settle_devices_();
        bus_.record(IopermEvent{first, count, turn_on, static_cast<int>(-answer)}, tid);
    } else if (number == SYS_iopl) {
        const auto level = static_cast<unsigned>(registers.argument(0));
        answer = permissions(tid).iopl(level);
        settle_devices_();
        bus_.record(IoplEvent{level, static_cast<int>(-answer)}, tid);
    } else {
        return;
    }
    registers.skip_syscall(answer);
    registers.store(tid);
}

// Only a process itself may give a signal the code of a fault (SI_KERNEL): by rt_sigqueueinfo,
// rt_tgsigqueueinfo or pidfd_send_signal with a siginfo of its own.
void Tracer::note_self_sent_fault(pid_t tid, int number, const Registers& registers)
{
    const bool sends_fault =
        (number == SYS_rt_sigqueueinfo && registers.argument(1) == SIGSEGV) ||
        (number == SYS_rt_tgsigqueueinfo && registers.argument(2) == SIGSEGV) ||
        (number == SYS_pidfd_send_signal && registers.argument(1) == SIGSEGV && registers.argument(2) != 0);
    if (sends_fault)
        ++self_sent_faults_[TracedProgram::thread_group(tid)];
}

// Returns the signal to deliver: none for an emulated access.
int Tracer::on_signal(const TracedProgram::SignalStop& stop)
{
    // A port instruction without permission raises #GP, which the kernel reports as SI_KERNEL.
    if (stop.signal != SIGSEGV || stop.code != SI_KERNEL)
        return stop.signal;
    if (!self_sent_faults_.empty()) {
        const auto sent = self_sent_faults_.find(TracedProgram::thread_group(stop.tid));
        if (sent != self_sent_faults_.end()) {
            if (--sent->second == 0)
                self_sent_faults_.erase(sent);
            return SIGSEGV;
        }
    }
    Registers registers = Registers::fetch(stop.tid);
    // Code in a segment of the program's own is not emulated: its fault is delivered.
    const auto mode = code_mode(registers.code_segment());
    if (!mode)
        return SIGSEGV;
    const auto instruction = fetch_port_instruction(stop.tid, registers.instruction_pointer(), *mode).instruction;
    if (!instruction)
        return SIGSEGV;
    // Not value_or: that would narrow DX to the immediate's 8 bits.
    const std::uint16_t port = instruction->immediate_port ? *instruction->immediate_port : registers.dx();
    settle_devices_();
    if (!permissions(stop.tid).permits(port, instruction->width)) {
        bus_.record(FaultEvent{instruction->direction, port, instruction->width}, stop.tid);
        return SIGSEGV;
    }
    return emulate(stop.tid, registers, *instruction, port, *mode);
}

// The access the instruction makes, then the instruction done: none where the access limit ends the
// program; SIGINT where a script was used up, as a user would interrupt it, the read not completed.
int Tracer::emulate(pid_t tid, Registers& registers, const PortInstruction& instruction, std::uint16_t port,
                    CodeMode mode)
{
    if (instruction.direction == Direction::in) {
        const auto read = bus_.read(port, instruction.width, Route::instruction, tid);
        if (!read.value)
            return read.script_ended ? SIGINT : 0;
        registers.set_accumulator(*read.value, instruction.width);
    } else {
        const std::uint32_t value =
            instruction.width == 4 ? registers.eax() : registers.eax() & ((1u << (8 * instruction.width)) - 1);
        if (!bus_.write(port, value, instruction.width, Route::instruction, tid))
            return 0;
    }
    registers.advance(instruction.length, mode);
    registers.store(tid);
    return 0;
}

void Tracer::on_stop(TracedProgram& program, const TracedProgram::Stop& stop)
{
    if (const auto* syscall = std::get_if<TracedProgram::SyscallStop>(&stop)) {
        on_syscall(program, syscall->tid);
        program.resume(syscall->tid);
    } else if (const auto* signal = std::get_if<TracedProgram::SignalStop>(&stop)) {
        program.resume(signal->tid, on_signal(*signal));
    } else if (const auto* spawn = std::get_if<TracedProgram::SpawnStop>(&stop)) {
        // A new process or thread starts with a copy of its parent's permissions. The child
        // goes first: its parent may have been killed at this stop.
        permissions_.insert_or_assign(spawn->child, permissions(spawn->parent));
        task_names_.spawned(spawn->parent, spawn->child);
        program.start(spawn->child);
        program.resume(spawn->parent);
    } else if (const auto* exec = std::get_if<TracedProgram::ExecStop>(&stop)) {
        // The kernel keeps the permissions of the thread that called execve, now under the leader's id.
        if (exec->former != exec->tid) {
            permissions_.insert_or_assign(exec->tid, permissions(exec->former));
            permissions_.erase(exec->former);
            task_names_.forget(exec->former);
        }
        program.resume(exec->tid);
    }
}

void Tracer::on_end(const TracedProgram::End& end)
{
    if (!end.forking)
        permissions_.erase(end.tid);
    // A leader ends after its other threads: its thread group is gone.
    self_sent_faults_.erase(end.tid);
}

}  // namespace portsim
