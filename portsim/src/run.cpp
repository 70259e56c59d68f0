#include "portsim/run.hpp"

#include <csignal>
#include <numeric>

#include "device_files_route.hpp"
#include "device_mappings.hpp"
#include "device_process.hpp"
#include "devices.hpp"
#include "fuse_server.hpp"
#include "limits.hpp"
#include "output_capture.hpp"
#include "pinned_thread.hpp"
#include "port_bus.hpp"
#include "ptrace_request.hpp"
#include "task_names.hpp"
#include "traced_program.hpp"
#include "tracer.hpp"
#include "vcd_writer.hpp"

namespace portsim {

// Lets the options' Control reach the program while it is traced.
class ControlLink {
public:
    ControlLink(Control* control, const TracedProgram& program) : control_(control)
    {
        if (!control_)
            return;
        control_->program_ = &program;
        if (control_->terminated_by())
            program.signal(SIGKILL);
    }
    ~ControlLink()
    {
        if (control_)
            control_->program_ = nullptr;
    }
    ControlLink(const ControlLink&) = delete;
    ControlLink& operator=(const ControlLink&) = delete;

private:
    Control* control_;
};

namespace {

// The errno with which /dev/port refuses its open: the kernel asks for the privilege of ioperm,
// so it refuses wherever ioperm is refused for want of privilege, with EACCES, as the node's mode
// (root and group kmem) does for a user; a kernel without ioperm still has the device.
int port_device_refusal(const Options& options)
{
    if (options.port_device_refusal)
        return *options.port_device_refusal;
    return options.refusal == 0 || options.refusal == ENOSYS ? 0 : EACCES;
}

// A device file of the program's: there unless it is not modelled at all or refused with ENOENT,
// as on a PC without it.
std::vector<ModelledDevice> modelled_devices(const Options& options)
{
    std::vector<ModelledDevice> devices;
    if (!options.model_devices)
        return devices;
    if (port_device_refusal(options) != ENOENT)
        devices.push_back(ModelledDevice::port);
    if (options.parport_device_refusal != ENOENT)
        devices.push_back(ModelledDevice::parport);
    return devices;
}

// Hears the port bus for the caller: each event as it happens, and in the result's list.
class EventRecorder : public BusListener {
public:
    EventRecorder(const Options& options, TaskNames& task_names, Result& result)
        : options_(options), task_names_(task_names), result_(result)
    {
    }

    void hear(const BusRecord& record) override
    {
        const pid_t task = task_names_.of(record.tid);
        if (options_.on_event)
            options_.on_event(record.event, task);
        if (options_.record_events) {
            result_.events.push_back(record.event);
            result_.tasks.push_back(task);
        }
    }

private:
    const Options& options_;
    TaskNames& task_names_;
    Result& result_;
};

// The models of the device files, on the bus's device route.
struct DeviceModels {
    DeviceModels(PortBus& bus, const Options& options)
        : route(bus),
          port(route, port_device_refusal(options)),
          parport(route, options.parport_device_refusal, options.port.base, options.port.state_file)
    {
    }

    DeviceFile& model_of(ModelledDevice device)
    {
        return device == ModelledDevice::port ? static_cast<DeviceFile&>(port) : parport;
    }

    DeviceFilesRoute route;
    DevPortFile port;
    ParportDevice parport;
};

// What the launch takes from the options; where the output is captured, the capture's pipes are the
// program's stdio.
Launch launch_of(const Options& options, std::optional<OutputCapture>& capture)
{
    Launch launch{.command = options.command,
                  .environment = options.environment,
                  .writable = options.writable,
                  .devices = modelled_devices(options),
                  .port_listing = parport_listing(options.port.base),
                  .cpu = options.spread ? -1 : current_cpu()};
    launch.stdout_fd = options.stdout_fd;
    launch.stderr_fd = options.stderr_fd;
    if (options.capture_output) {
        capture.emplace();
        launch.stdin_fd = capture->stdin_fd();
        launch.stdout_fd = capture->stdout_fd();
        launch.stderr_fd = capture->stderr_fd();
    }
    return launch;
}

// A task's end in the log; its id is no longer the program's.
void record_end(PortBus& bus, TaskNames& task_names, const TracedProgram::End& end)
{
    if (end.signal != 0)
        bus.record(SignalEvent{end.signal}, end.tid);
    else
        bus.record(ExitEvent{end.status}, end.tid);
    task_names.forget(end.tid);
}

// How the run ended, with its last event: a kill by one of the run's limits or by the caller says
// which, not the signal.
void record_ending(const TracedProgram::End& end, bool timed_out, bool limit_reached, const Control* control,
                   PortBus& bus, TaskNames& task_names, Result& result)
{
    if (end.signal == SIGKILL && timed_out) {
        result.ending = Ending::timeout;
        bus.record(TimeoutEvent{}, 0);
    } else if (end.signal == SIGKILL && limit_reached) {
        result.ending = Ending::limit;
        bus.record(LimitEvent{}, 0);
    } else if (end.signal == SIGKILL && control && control->terminated_by()) {
        result.ending = Ending::terminated;
        bus.record(TerminatedEvent{control->terminated_by()}, 0);
    } else {
        result.ending = end.signal != 0 ? Ending::signalled : Ending::exited;
        record_end(bus, task_names, end);
    }
    result.status = end.signal != 0 ? 128 + end.signal : end.status;
}

// The far end that the options name in place of the port's own scripts: a device, or none.
std::unique_ptr<Peripheral> far_end_of(const Options& options, const DeviceClock& clock)
{
    if (!options.device)
        return nullptr;
    return std::make_unique<DeviceProcess>(*options.device, clock, options.time_limit);
}

}  // namespace

Result run(const Options& options)
{
    Result result;
    TaskNames task_names;
    AccessLimit access_limit(options.access_limit);
    DeviceClock device_clock(options.vcd_clock);
    PortBus bus(options.port, access_limit, far_end_of(options, device_clock));
    bus.listen(device_clock);
    DeviceModels models(bus, options);
    std::optional<VcdWriter> vcd;
    if (options.vcd)
        bus.listen(vcd.emplace(*options.vcd, options.vcd_clock));
    EventRecorder recorder(options, task_names, result);
    bus.listen(recorder);
    Tracer tracer(options.refusal, bus, task_names, result.syscalls);

    std::optional<OutputCapture> capture;
    const Launch launch = launch_of(options, capture);
    {
        TracedProgram program(launch);
        device_clock.start();
        access_limit.ends_program_with([&program] { program.signal(SIGKILL); });
        if (program.devices_missing() && options.on_notice)
            options.on_notice("the program runs without /dev/port and /dev/parport0: " + *program.devices_missing());
        if (capture)
            capture->start_reading();
        std::vector<std::pair<int, DeviceFile*>> connections;
        std::vector<ModelledDevice> served;
        for (auto& [device, fd] : program.take_device_connections()) {
            served.push_back(device);
            connections.emplace_back(fd.release(), &models.model_of(device));
        }
        tracer.refuse_mappings_of(DeviceMappings(program.pid(), dev_names(served)));
        // A device call that fails (the log cannot be written, say) ends the run like any other.
        FuseServer device_server(
            connections, [&program] { program.signal(SIGKILL); },
            [&models](pid_t requester) { models.route.act_for(requester); });
        tracer.settle_devices_with([&device_server] { device_server.settle(); });
        Watchdog watchdog(options.time_limit, [&program] { program.signal(SIGKILL); });
        ControlLink link(options.control, program);
        // Pinned only now that its helper threads have started, so that they keep the caller's
        // placement: they are no part of the hand-over, and an output reader woken on the program's
        // CPU would take turns with it.
        std::optional<PinnedThread> pinned;
        if (launch.cpu >= 0)
            pinned.emplace(launch.cpu);
        if (vcd)
            vcd->start(bus.pins());

        // The run ends with the program's first process: what it left running is killed and
        // reaped, and what they held closed reaches the log, before the log's last line.
        std::optional<TracedProgram::End> first_end;
        while (!first_end || !program.finished()) {
            try {
                const TracedProgram::Stop stop = program.wait();
                if (const auto* end = std::get_if<TracedProgram::End>(&stop)) {
                    tracer.on_end(*end);
                    if (end->tid == program.pid()) {
                        first_end = *end;
                        program.end_all();
                    } else {
                        // As at the program's end: the task's last closes come before it.
                        device_server.drain();
                        record_end(bus, task_names, *end);
                    }
                } else {
                    tracer.on_stop(program, stop);
                }
            } catch (const TaskGone&) {
                // Its end is still to come from wait.
            }
        }
        device_server.drain();
        record_ending(*first_end, watchdog.fired(), access_limit.reached(), options.control, bus, task_names, result);
        result.stops = program.stops();
        if (vcd)
            vcd->finish();
        if (device_server.failure())
            std::rethrow_exception(device_server.failure());
        bus.finish();
    }
    if (capture)
        capture->finish(result.out, result.err);
    return result;
}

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
    if (const TracedProgram* program = program_)
        program->signal_group(signal);
}

void Control::suspend() const noexcept
{
    if (const TracedProgram* program = program_)
        program->suspend();
}

void Control::terminate(int signal) noexcept
{
    terminated_by_ = signal;
    forward(SIGKILL);
}

}  // namespace portsim
