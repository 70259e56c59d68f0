#include "portsim/run.hpp"

#include <sys/syscall.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "device_server.hpp"
#include "devices.hpp"
#include "instruction_cache.hpp"
#include "output_capture.hpp"
#include "pinned_thread.hpp"
#include "portsim/instruction.hpp"
#include "portsim/permissions.hpp"
#include "portsim/registers.hpp"
#include "portsim/tracee.hpp"
#include "ptrace_request.hpp"
#include "vcd_writer.hpp"

namespace portsim {

// Lets the options' Control reach the program while the tracee exists.
class ControlLink {
public:
    ControlLink(Control* control, const Tracee& tracee) : control_(control)
    {
        if (!control_)
            return;
        control_->tracee_ = &tracee;
        if (control_->terminated_by())
            tracee.signal(SIGKILL);
    }
    ~ControlLink()
    {
        if (control_)
            control_->tracee_ = nullptr;
    }
    ControlLink(const ControlLink&) = delete;
    ControlLink& operator=(const ControlLink&) = delete;

private:
    Control* control_;
};

namespace {

// Kills the program at the time limit, unless stopped first.
class Watchdog {
public:
    Watchdog(const Tracee& tracee, std::chrono::milliseconds limit)
    {
        if (limit.count() > 0)
            thread_ = std::jthread([this, &tracee, limit](const std::stop_token& stop) {
                // Signals for the process, SIGTERM to the CLI say, are for the thread that runs the session.
                sigset_t all;
                sigfillset(&all);
                pthread_sigmask(SIG_BLOCK, &all, nullptr);
                std::mutex mutex;
                std::unique_lock lock(mutex);
                std::condition_variable_any().wait_for(lock, stop, limit, [] { return false; });
                if (!stop.stop_requested()) {
                    fired_ = true;
                    tracee.signal(SIGKILL);
                }
            });
    }

    bool fired() const { return fired_; }

private:
    std::atomic<bool> fired_{false};
    std::jthread thread_;
};

// The errno with which /dev/port refuses its open: the kernel asks for the privilege of ioperm,
// so it refuses wherever ioperm is refused for want of privilege, with EACCES, as the node's mode
// (root and group kmem) does for a user; a kernel without ioperm still has the device.
int port_device_refusal(const Options& options)
{
    if (options.port_device_refusal)
        return *options.port_device_refusal;
    return options.refusal == 0 || options.refusal == ENOSYS ? 0 : EACCES;
}

class Session : public DeviceBus {
public:
    explicit Session(const Options& options)
        : options_(options),
          port_(options.port),
          port_device_(*this, port_device_refusal(options)),
          parport_device_(*this, options.parport_device_refusal, options.port.base, options.port.state_file)
    {
        if (options_.vcd)
            vcd_.emplace(*options_.vcd, options_.vcd_clock);
    }

    Result run();

    std::optional<std::uint8_t> read(std::uint16_t port, Route route, pid_t tid) override;
    bool write(std::uint16_t port, std::uint8_t value, Route route) override;
    void note(const DeviceEvent& event) override;

private:
    // Under model_: the tracer and the device files' server both reach the model and the log.
    void record(const Event& event);
    bool count_access(unsigned width);
    std::vector<std::string> device_names() const;
    PortPermissions& permissions(pid_t tid) { return permissions_.try_emplace(tid, options_.refusal).first->second; }
    void on_stop(Tracee& tracee, const Tracee::Stop& stop);
    void on_syscall(Tracee& tracee, pid_t tid);
    void note_self_sent_fault(pid_t tid, int number, const Registers& registers);
    int on_signal(const Tracee::SignalStop& stop);
    int emulate(pid_t tid, Registers& registers, const PortInstruction& instruction, std::uint16_t port);
    void on_end(const Tracee::End& end, bool timed_out);

    const Options& options_;
    PortBlock port_;
    std::map<pid_t, PortPermissions> permissions_;
    InstructionCache code_;
    // SIGSEGVs that a process sent itself with a code of its choosing, by thread group: the next
    // such signal there is delivered as it is, even where it looks like a port fault.
    std::map<pid_t, unsigned> self_sent_faults_;
    std::uint64_t accesses_ = 0;
    bool limit_reached_ = false;
    std::optional<VcdWriter> vcd_;
    Result result_;
    std::mutex model_;
    const Tracee* tracee_ = nullptr;
    PortDevice port_device_;
    ParportDevice parport_device_;
};

// A device file of the program's: there unless it is not modelled at all or refused with ENOENT,
// as on a PC without it.
std::vector<std::string> Session::device_names() const
{
    std::vector<std::string> names;
    if (!options_.model_devices)
        return names;
    if (port_device_refusal(options_) != ENOENT)
        names.emplace_back("port");
    if (options_.parport_device_refusal != ENOENT)
        names.emplace_back("parport0");
    return names;
}

// False once the access limit is reached: the program is then killed.
bool Session::count_access(unsigned width)
{
    if (options_.access_limit > 0 && accesses_ + width > options_.access_limit) {
        limit_reached_ = true;
        tracee_->signal(SIGKILL);
        return false;
    }
    accesses_ += width;
    return true;
}

std::optional<std::uint8_t> Session::read(std::uint16_t port, Route route, pid_t tid)
{
    const std::lock_guard lock(model_);
    if (!count_access(1))
        return std::nullopt;
    const auto value = port_.read(port);
    if (!value) {
        // A script is used up: the caller is interrupted as a user would, its call not completed.
        // A read made for no caller (a device file's close) interrupts nobody.
        if (tid > 0) {
            record(DeliverEvent{SIGINT});
            ::kill(tid, SIGINT);
        }
        return std::nullopt;
    }
    record(PortEvent{Direction::in, port, *value, 1, route});
    return value;
}

bool Session::write(std::uint16_t port, std::uint8_t value, Route route)
{
    const std::lock_guard lock(model_);
    if (!count_access(1))
        return false;
    port_.write(port, value);
    record(PortEvent{Direction::out, port, value, 1, route});
    return true;
}

void Session::note(const DeviceEvent& event)
{
    const std::lock_guard lock(model_);
    record(event);
}

void Session::record(const Event& event)
{
    // Every access, by any route, is seen on the pins.
    if (vcd_ && std::holds_alternative<PortEvent>(event))
        vcd_->sample(port_.pins());
    if (options_.on_event)
        options_.on_event(event);
    if (options_.record_events)
        result_.events.push_back(event);
}

void Session::on_syscall(Tracee& tracee, pid_t tid)
{
    Registers registers = Registers::fetch(tid);
    // The kernel takes the number from the low 32 bits alone; x32 numbers never get here.
    const int number = static_cast<int>(registers.syscall_number());
    ++result_.syscalls[number];
    if (number == SYS_clone || number == SYS_fork || number == SYS_vfork)
        tracee.forking(tid);
    if (InstructionCache::changes_code(number))
        code_.forget();
    note_self_sent_fault(tid, number, registers);

    long answer = 0;
    const std::lock_guard lock(model_);
    if (number == SYS_ioperm) {
        const unsigned long first = registers.argument(0);
        const unsigned long count = registers.argument(1);
        const int turn_on = static_cast<int>(registers.argument(2));
        answer = permissions(tid).ioperm(first, count, turn_on);
        record(IopermEvent{first, count, turn_on, static_cast<int>(-answer)});
    } else if (number == SYS_iopl) {
        const auto level = static_cast<unsigned>(registers.argument(0));
        answer = permissions(tid).iopl(level);
        record(IoplEvent{level, static_cast<int>(-answer)});
    } else {
        return;
    }
    registers.skip_syscall(answer);
    registers.store(tid);
}

// Only a process itself may give a signal the code of a fault (SI_KERNEL): by rt_sigqueueinfo,
// rt_tgsigqueueinfo or pidfd_send_signal with a siginfo of its own.
void Session::note_self_sent_fault(pid_t tid, int number, const Registers& registers)
{
    const bool sends_fault =
        (number == SYS_rt_sigqueueinfo && registers.argument(1) == SIGSEGV) ||
        (number == SYS_rt_tgsigqueueinfo && registers.argument(2) == SIGSEGV) ||
        (number == SYS_pidfd_send_signal && registers.argument(1) == SIGSEGV && registers.argument(2) != 0);
    if (sends_fault)
        ++self_sent_faults_[Tracee::thread_group(tid)];
}

// Returns the signal to deliver: none for an emulated access.
int Session::on_signal(const Tracee::SignalStop& stop)
{
    // A port instruction without permission raises #GP, which the kernel reports as SI_KERNEL.
    if (stop.signal != SIGSEGV || stop.code != SI_KERNEL)
        return stop.signal;
    if (!self_sent_faults_.empty()) {
        const auto sent = self_sent_faults_.find(Tracee::thread_group(stop.tid));
        if (sent != self_sent_faults_.end()) {
            if (--sent->second == 0)
                self_sent_faults_.erase(sent);
            return SIGSEGV;
        }
    }
    Registers registers = Registers::fetch(stop.tid);
    const auto instruction = code_.at(stop.tid, registers.instruction_pointer());
    if (!instruction)
        return SIGSEGV;
    // Not value_or: that would narrow DX to the immediate's 8 bits.
    const std::uint16_t port = instruction->immediate_port ? *instruction->immediate_port : registers.dx();
    const std::lock_guard lock(model_);
    if (!permissions(stop.tid).permits(port, instruction->width)) {
        record(FaultEvent{instruction->direction, port, instruction->width});
        return SIGSEGV;
    }
    if (!count_access(instruction->width))
        return 0;
    return emulate(stop.tid, registers, *instruction, port);
}

int Session::emulate(pid_t tid, Registers& registers, const PortInstruction& instruction, std::uint16_t port)
{
    // A wide access is one byte access per port, lowest port first, as the bus does it.
    std::uint32_t value = 0;
    if (instruction.direction == Direction::in) {
        for (unsigned i = 0; i < instruction.width; ++i) {
            const auto byte = port_.read(static_cast<std::uint16_t>(port + i));
            if (!byte) {
                // A script is used up: the program is interrupted as a user would; the read does not complete.
                record(DeliverEvent{SIGINT});
                return SIGINT;
            }
            value |= std::uint32_t{*byte} << (8 * i);
        }
        registers.set_accumulator(value, instruction.width);
    } else {
        value = instruction.width == 4 ? registers.eax() : registers.eax() & ((1u << (8 * instruction.width)) - 1);
        for (unsigned i = 0; i < instruction.width; ++i)
            port_.write(static_cast<std::uint16_t>(port + i), static_cast<std::uint8_t>(value >> (8 * i)));
    }
    record(PortEvent{instruction.direction, port, value, instruction.width});
    registers.advance(instruction.length);
    registers.store(tid);
    return 0;
}

void Session::on_end(const Tracee::End& end, bool timed_out)
{
    const std::lock_guard lock(model_);
    if (end.signal == SIGKILL && timed_out) {
        result_.ending = Ending::timeout;
        record(TimeoutEvent{});
    } else if (end.signal == SIGKILL && limit_reached_) {
        result_.ending = Ending::limit;
        record(LimitEvent{});
    } else if (end.signal == SIGKILL && options_.control && options_.control->terminated_by()) {
        result_.ending = Ending::terminated;
        record(TerminatedEvent{options_.control->terminated_by()});
    } else if (end.signal != 0) {
        result_.ending = Ending::signalled;
        record(SignalEvent{end.signal});
    } else {
        result_.ending = Ending::exited;
        record(ExitEvent{end.status});
    }
    result_.status = end.signal != 0 ? 128 + end.signal : end.status;
}

void Session::on_stop(Tracee& tracee, const Tracee::Stop& stop)
{
    if (const auto* syscall = std::get_if<Tracee::SyscallStop>(&stop)) {
        on_syscall(tracee, syscall->tid);
        tracee.resume(syscall->tid);
    } else if (const auto* signal = std::get_if<Tracee::SignalStop>(&stop)) {
        tracee.resume(signal->tid, on_signal(*signal));
    } else if (const auto* spawn = std::get_if<Tracee::SpawnStop>(&stop)) {
        // A new process or thread starts with a copy of its parent's permissions. The child
        // goes first: its parent may have been killed at this stop.
        permissions_.insert_or_assign(spawn->child, permissions(spawn->parent));
        tracee.start(spawn->child);
        tracee.resume(spawn->parent);
    } else if (const auto* exec = std::get_if<Tracee::ExecStop>(&stop)) {
        code_.forget();
        // The kernel keeps the permissions of the thread that called execve, now under the leader's id.
        if (exec->former != exec->tid) {
            permissions_.insert_or_assign(exec->tid, permissions(exec->former));
            permissions_.erase(exec->former);
        }
        tracee.resume(exec->tid);
    }
}

Result Session::run()
{
    std::optional<OutputCapture> capture;
    const std::vector<std::string> devices = device_names();
    Tracee::Launch launch{.command = options_.command,
                          .environment = options_.environment,
                          .terminal = options_.terminal,
                          .writable = options_.writable,
                          .devices = devices,
                          .port_listing = parport_listing(options_.port.base),
                          .cpu = options_.spread ? -1 : current_cpu()};
    if (options_.capture_output) {
        capture.emplace();
        launch.stdin_fd = capture->stdin_fd();
        launch.stdout_fd = capture->stdout_fd();
        launch.stderr_fd = capture->stderr_fd();
        launch.terminal = -1;
    }
    {
        Tracee tracee(launch);
        tracee_ = &tracee;
        if (tracee.devices_missing() && options_.on_notice)
            options_.on_notice("the program runs without /dev/port and /dev/parport0: " + *tracee.devices_missing());
        if (capture)
            capture->start_reading();
        std::vector<std::pair<int, DeviceFile*>> connections;
        for (std::size_t i = 0; const int fd : tracee.take_device_connections()) {
            DeviceFile* file = devices[i++] == "port" ? static_cast<DeviceFile*>(&port_device_) : &parport_device_;
            connections.emplace_back(fd, file);
        }
        // A device call that fails (the log cannot be written, say) ends the run like any other.
        DeviceServer device_server(std::move(connections), [&tracee] { tracee.signal(SIGKILL); });
        Watchdog watchdog(tracee, options_.time_limit);
        ControlLink link(options_.control, tracee);
        // Pinned only now that its helper threads have started, so that they keep the caller's
        // placement: they are no part of the hand-over, and an output reader woken on the program's
        // CPU would take turns with it.
        std::optional<PinnedThread> pinned;
        if (launch.cpu >= 0)
            pinned.emplace(launch.cpu);
        if (vcd_) {
            const std::lock_guard lock(model_);
            vcd_->start(port_.pins());
        }

        for (bool running = true; running;) {
            try {
                const Tracee::Stop stop = tracee.wait();
                if (const auto* end = std::get_if<Tracee::End>(&stop)) {
                    if (!end->forking)
                        permissions_.erase(end->tid);
                    code_.forget(end->tid);
                    if (end->tid == tracee.pid()) {
                        device_server.drain();
                        on_end(*end, watchdog.fired());
                        running = false;
                    }
                } else {
                    on_stop(tracee, stop);
                }
            } catch (const TaskGone&) {
                // Its end is still to come from wait.
            }
        }
        result_.stops = tracee.stops();
        if (vcd_)
            vcd_->finish();
        if (device_server.failure())
            std::rethrow_exception(device_server.failure());
    }
    if (capture)
        capture->finish(result_.out, result_.err);
    return std::move(result_);
}

}  // namespace

std::uint64_t Result::syscall_count(long number) const
{
    const auto found = syscalls.find(number);
    return found == syscalls.end() ? 0 : found->second;
}

std::string Result::log() const
{
    std::string text;
    for (const Event& event : events)
        text += to_string(event) + '\n';
    return text;
}

void Control::forward(int signal) const noexcept
{
    if (const Tracee* tracee = tracee_)
        tracee->signal(signal);
}

void Control::terminate(int signal) noexcept
{
    terminated_by_ = signal;
    forward(SIGKILL);
}

Result run(const Options& options) { return Session(options).run(); }

}  // namespace portsim
