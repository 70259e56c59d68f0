#include "portsim/run.hpp"

#include <sys/syscall.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>

#include "device_mappings.hpp"
#include "device_process.hpp"
#include "device_server.hpp"
#include "devices.hpp"
#include "helper_thread.hpp"
#include "instruction_fetch.hpp"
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
                block_signals_in_helper_thread();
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

// The id that a task of portsim's has in the program's own PID namespace, as the program itself sees
// it: the last field of NSpid in its status; 0 once it is gone.
pid_t program_pid(pid_t tid)
{
    std::ifstream status("/proc/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("NSpid:")) {
            const auto last = line.find_last_of(" \t");
            return static_cast<pid_t>(std::stol(line.substr(last + 1)));
        }
    }
    return 0;
}

// The errno with which /dev/port refuses its open: the kernel asks for the privilege of ioperm,
// so it refuses wherever ioperm is refused for want of privilege, with EACCES, as the node's mode
// (root and group kmem) does for a user; a kernel without ioperm still has the device.
int port_device_refusal(const Options& options)
{
    if (options.port_device_refusal)
        return *options.port_device_refusal;
    return options.refusal == 0 || options.refusal == ENOSYS ? 0 : EACCES;
}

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

// The far end that the options name in place of the port's own scripts: a device, or none.
std::unique_ptr<Peripheral> far_end_of(const Options& options, const DeviceClock& clock)
{
    if (!options.device)
        return nullptr;
    return std::make_unique<DeviceProcess>(*options.device, clock, options.time_limit);
}

class Session : public DeviceBus {
public:
    explicit Session(const Options& options)
        : options_(options),
          clock_(options.vcd_clock),
          port_(options.port, far_end_of(options, clock_)),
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
    void act_for(pid_t tid) override { device_requester_ = tid; }

private:
    // Under model_: the tracer and the device files' server both reach the model and the log.
    // `tid` is the task that the event is of in portsim's PID namespace; 0 for the run's own.
    void record(const Event& event, pid_t tid);
    pid_t task_of(pid_t tid);
    bool count_access(unsigned width);
    std::vector<std::string> device_names() const;
    PortPermissions& permissions(pid_t tid) { return permissions_.try_emplace(tid, options_.refusal).first->second; }
    void on_stop(Tracee& tracee, const Tracee::Stop& stop);
    void on_syscall(Tracee& tracee, pid_t tid);
    void note_self_sent_fault(pid_t tid, int number, const Registers& registers);
    int on_signal(const Tracee::SignalStop& stop);
    int emulate(pid_t tid, Registers& registers, const PortInstruction& instruction, std::uint16_t port, CodeMode mode);
    void on_end(const Tracee::End& end, bool timed_out);
    void on_task_end(const Tracee::End& end);

    const Options& options_;
    DeviceClock clock_;
    PortBlock port_;
    std::map<pid_t, PortPermissions> permissions_;
    // SIGSEGVs that a process sent itself with a code of its choosing, by thread group: the next
    // such signal there is delivered as it is, even where it looks like a port fault.
    std::map<pid_t, unsigned> self_sent_faults_;
    std::uint64_t accesses_ = 0;
    bool limit_reached_ = false;
    std::optional<VcdWriter> vcd_;
    Result result_;
    std::mutex model_;
    const Tracee* tracee_ = nullptr;
    // Under model_. From the program's first new task on, each event names its task.
    bool several_tasks_ = false;
    std::map<pid_t, pid_t> program_pids_;
    // The task whose device file request is being served, on the server's thread only.
    pid_t device_requester_ = 0;
    PortDevice port_device_;
    ParportDevice parport_device_;
    std::optional<DeviceMappings> device_mappings_;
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
            record(DeliverEvent{SIGINT}, tid);
            ::kill(tid, SIGINT);
        }
        return std::nullopt;
    }
    record(PortEvent{Direction::in, port, *value, 1, route}, tid);
    return value;
}

bool Session::write(std::uint16_t port, std::uint8_t value, Route route)
{
    const std::lock_guard lock(model_);
    if (!count_access(1))
        return false;
    port_.write(port, value);
    record(PortEvent{Direction::out, port, value, 1, route}, device_requester_);
    return true;
}

void Session::note(const DeviceEvent& event)
{
    const std::lock_guard lock(model_);
    record(event, device_requester_);
}

void Session::record(const Event& event, pid_t tid)
{
    // Every access, by any route, is seen on the pins.
    if (vcd_ && std::holds_alternative<PortEvent>(event))
        vcd_->sample(port_.pins());
    if (std::holds_alternative<PortEvent>(event))
        clock_.count_access();
    const pid_t task = task_of(tid);
    if (options_.on_event)
        options_.on_event(event, task);
    if (options_.record_events) {
        result_.events.push_back(event);
        result_.tasks.push_back(task);
    }
}

// Looked up once a task: the number stays while the task lives, and /proc has it no longer once it
// has ended.
pid_t Session::task_of(pid_t tid)
{
    if (!several_tasks_ || tid <= 0)
        return 0;
    const auto known = program_pids_.find(tid);
    if (known != program_pids_.end())
        return known->second;
    return program_pids_[tid] = program_pid(tid);
}

void Session::on_syscall(Tracee& tracee, pid_t tid)
{
    Registers registers = Registers::fetch(tid);
    // The kernel takes the number from the low 32 bits alone; x32 numbers never get here.
    const int number = static_cast<int>(registers.syscall_number());
    result_.syscalls.add(number);
    if (number == SYS_clone || number == SYS_fork || number == SYS_vfork)
        tracee.forking(tid);
    note_self_sent_fault(tid, number, registers);
    if (refused_by_contents(tid, number, registers)) {
        registers.skip_syscall(-EPERM);
        registers.store(tid);
        return;
    }

    if (number == SYS_mmap && device_mappings_) {
        // Before the model's lock: the device files' server may need it meanwhile.
        if (const auto refusal = device_mappings_->refusal(tid, registers)) {
            registers.skip_syscall(-*refusal);
            registers.store(tid);
        }
        return;
    }

    long answer = 0;
    const std::lock_guard lock(model_);
    if (number == SYS_ioperm) {
        const unsigned long first = registers.argument(0);
        const unsigned long count = registers.argument(1);
        const int turn_on = static_cast<int>(registers.argument(2));
        answer = permissions(tid).ioperm(first, count, turn_on);
        record(IopermEvent{first, count, turn_on, static_cast<int>(-answer)}, tid);
    } else if (number == SYS_iopl) {
        const auto level = static_cast<unsigned>(registers.argument(0));
        answer = permissions(tid).iopl(level);
        record(IoplEvent{level, static_cast<int>(-answer)}, tid);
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
    // Code in a segment of the program's own is not emulated: its fault is delivered.
    const auto mode = code_mode(registers.code_segment());
    if (!mode)
        return SIGSEGV;
    const auto instruction = fetch_port_instruction(stop.tid, registers.instruction_pointer(), *mode).instruction;
    if (!instruction)
        return SIGSEGV;
    // Not value_or: that would narrow DX to the immediate's 8 bits.
    const std::uint16_t port = instruction->immediate_port ? *instruction->immediate_port : registers.dx();
    const std::lock_guard lock(model_);
    if (!permissions(stop.tid).permits(port, instruction->width)) {
        record(FaultEvent{instruction->direction, port, instruction->width}, stop.tid);
        return SIGSEGV;
    }
    if (!count_access(instruction->width))
        return 0;
    return emulate(stop.tid, registers, *instruction, port, *mode);
}

int Session::emulate(pid_t tid, Registers& registers, const PortInstruction& instruction, std::uint16_t port,
                     CodeMode mode)
{
    // A wide access is one byte access per port, lowest port first, as the bus does it.
    std::uint32_t value = 0;
    if (instruction.direction == Direction::in) {
        for (unsigned i = 0; i < instruction.width; ++i) {
            const auto byte = port_.read(static_cast<std::uint16_t>(port + i));
            if (!byte) {
                // A script is used up: the program is interrupted as a user would; the read does not complete.
                record(DeliverEvent{SIGINT}, tid);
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
    record(PortEvent{instruction.direction, port, value, instruction.width}, tid);
    registers.advance(instruction.length, mode);
    registers.store(tid);
    return 0;
}

void Session::on_end(const Tracee::End& end, bool timed_out)
{
    const std::lock_guard lock(model_);
    if (end.signal == SIGKILL && timed_out) {
        result_.ending = Ending::timeout;
        record(TimeoutEvent{}, 0);
    } else if (end.signal == SIGKILL && limit_reached_) {
        result_.ending = Ending::limit;
        record(LimitEvent{}, 0);
    } else if (end.signal == SIGKILL && options_.control && options_.control->terminated_by()) {
        result_.ending = Ending::terminated;
        record(TerminatedEvent{options_.control->terminated_by()}, 0);
    } else {
        result_.ending = end.signal != 0 ? Ending::signalled : Ending::exited;
        on_task_end(end);
    }
    result_.status = end.signal != 0 ? 128 + end.signal : end.status;
}

// Under model_.
void Session::on_task_end(const Tracee::End& end)
{
    if (end.signal != 0)
        record(SignalEvent{end.signal}, end.tid);
    else
        record(ExitEvent{end.status}, end.tid);
    program_pids_.erase(end.tid);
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
        {
            const std::lock_guard lock(model_);
            several_tasks_ = true;
            // Both are stopped: their numbers are still to be had.
            task_of(spawn->parent);
            task_of(spawn->child);
        }
        tracee.start(spawn->child);
        tracee.resume(spawn->parent);
    } else if (const auto* exec = std::get_if<Tracee::ExecStop>(&stop)) {
        // The kernel keeps the permissions of the thread that called execve, now under the leader's id.
        if (exec->former != exec->tid) {
            permissions_.insert_or_assign(exec->tid, permissions(exec->former));
            permissions_.erase(exec->former);
            const std::lock_guard lock(model_);
            program_pids_.erase(exec->former);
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
                          .writable = options_.writable,
                          .devices = devices,
                          .port_listing = parport_listing(options_.port.base),
                          .cpu = options_.spread ? -1 : current_cpu()};
    launch.stdout_fd = options_.stdout_fd;
    launch.stderr_fd = options_.stderr_fd;
    if (options_.capture_output) {
        capture.emplace();
        launch.stdin_fd = capture->stdin_fd();
        launch.stdout_fd = capture->stdout_fd();
        launch.stderr_fd = capture->stderr_fd();
    }
    {
        Tracee tracee(launch);
        tracee_ = &tracee;
        clock_.start();
        if (tracee.devices_missing() && options_.on_notice)
            options_.on_notice("the program runs without /dev/port and /dev/parport0: " + *tracee.devices_missing());
        if (capture)
            capture->start_reading();
        std::vector<std::pair<int, DeviceFile*>> connections;
        std::vector<std::string> served;
        for (std::size_t i = 0; const int fd : tracee.take_device_connections()) {
            served.push_back(devices[i++]);
            DeviceFile* file = served.back() == "port" ? static_cast<DeviceFile*>(&port_device_) : &parport_device_;
            connections.emplace_back(fd, file);
        }
        device_mappings_.emplace(tracee.pid(), served);
        // A device call that fails (the log cannot be written, say) ends the run like any other.
        DeviceServer device_server(
            std::move(connections), [&tracee] { tracee.signal(SIGKILL); },
            [this](pid_t requester) { act_for(requester); });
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

        // The run ends with the program's first process: what it left running is killed and
        // reaped, and what they held closed reaches the log, before the log's last line.
        std::optional<Tracee::End> first_end;
        while (!first_end || !tracee.finished()) {
            try {
                const Tracee::Stop stop = tracee.wait();
                if (const auto* end = std::get_if<Tracee::End>(&stop)) {
                    if (!end->forking)
                        permissions_.erase(end->tid);
                    // A leader ends after its other threads: its thread group is gone.
                    self_sent_faults_.erase(end->tid);
                    if (end->tid == tracee.pid()) {
                        first_end = *end;
                        tracee.end_all();
                    } else {
                        // As at the program's end: the task's last closes come before it.
                        device_server.drain();
                        const std::lock_guard lock(model_);
                        on_task_end(*end);
                    }
                } else {
                    on_stop(tracee, stop);
                }
            } catch (const TaskGone&) {
                // Its end is still to come from wait.
            }
        }
        device_server.drain();
        on_end(*first_end, watchdog.fired());
        result_.stops = tracee.stops();
        if (vcd_)
            vcd_->finish();
        if (device_server.failure())
            std::rethrow_exception(device_server.failure());
        port_.finish();
    }
    if (capture)
        capture->finish(result_.out, result_.err);
    return std::move(result_);
}

}  // namespace

std::uint64_t SyscallCounts::total() const { return std::accumulate(counts_.begin(), counts_.end(), std::uint64_t{0}); }

std::uint64_t Result::syscall_count(long number) const { return syscalls[number]; }

std::string Result::log() const
{
    std::string text;
    for (std::size_t i = 0; i < events.size(); ++i)
        text += log_line(events[i], tasks[i]) + '\n';
    return text;
}

void Control::forward(int signal) const noexcept
{
    if (const Tracee* tracee = tracee_)
        tracee->signal_group(signal);
}

void Control::suspend() const noexcept
{
    if (const Tracee* tracee = tracee_)
        tracee->suspend();
}

void Control::terminate(int signal) noexcept
{
    terminated_by_ = signal;
    forward(SIGKILL);
}

Result run(const Options& options) { return Session(options).run(); }

}  // namespace portsim
