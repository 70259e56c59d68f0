// The tracer's side of a run: each stop of the program's tasks turned into what portsim answers
// for the kernel (ioperm, iopl, an mmap of a device file) or for the CPU (a port instruction that
// trapped), and each new task given the permissions the kernel would give it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>

#include "device_mappings.hpp"
#include "permissions.hpp"
#include "port_bus.hpp"
#include "portsim/syscall_counts.hpp"
#include "registers.hpp"
#include "task_names.hpp"
#include "traced_program.hpp"

namespace portsim {

class Tracer {
public:
    // `refusal`: the errno for refused access requests; 0 grants them. The program's system calls
    // are counted in `syscalls`.
    Tracer(int refusal, PortBus& bus, TaskNames& task_names, SyscallCounts& syscalls)
        : refusal_(refusal), bus_(bus), task_names_(task_names), syscalls_(syscalls)
    {
    }

    // Once the device files are there: their mappings are refused as the kernel's devices refuse them.
    void refuse_mappings_of(DeviceMappings mappings) { device_mappings_.emplace(std::move(mappings)); }
    // Once the device files are served: what the program asked of them (a close above all, which
    // FUSE sends on without waiting) is done before the tracer records the program's next access,
    // as the kernel's devices are done with a call before it returns.
    void settle_devices_with(std::function<void()> settle) { settle_devices_ = std::move(settle); }

    // Answers the stop and resumes its task.
    void on_stop(TracedProgram& program, const TracedProgram::Stop& stop);
    // A task has ended: what was kept for it goes.
    void on_end(const TracedProgram::End& end);

private:
    PortPermissions& permissions(pid_t tid) { return permissions_.try_emplace(tid, refusal_).first->second; }
    void on_syscall(TracedProgram& program, pid_t tid);
    void note_self_sent_fault(pid_t tid, int number, const Registers& registers);
    int on_signal(const TracedProgram::SignalStop& stop);
    int emulate(pid_t tid, Registers& registers, const PortInstruction& instruction, std::uint16_t port, CodeMode mode);

    int refusal_;
    PortBus& bus_;
    TaskNames& task_names_;
    SyscallCounts& syscalls_;
    std::map<pid_t, PortPermissions> permissions_;
    // SIGSEGVs that a process sent itself with a code of its choosing, by thread group: the next
    // such signal there is delivered as it is, even where it looks like a port fault.
    std::map<pid_t, unsigned> self_sent_faults_;
    std::optional<DeviceMappings> device_mappings_;
    std::function<void()> settle_devices_ = [] {};
};

}  // namespace portsim
