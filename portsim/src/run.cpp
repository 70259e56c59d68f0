#include "portsim/run.hpp"

#include <sys/ptrace.h>
#include <sys/syscall.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include "output_capture.hpp"
#include "portsim/instruction.hpp"
#include "portsim/permissions.hpp"
#include "portsim/registers.hpp"
#include "portsim/tracee.hpp"

namespace portsim {

namespace {

// x32 programs use the same numbers with this bit set.
constexpr long x32_syscall_bit = 0x40000000;

std::vector<std::uint8_t> read_code(pid_t tid, std::uint64_t address)
{
    std::vector<std::uint8_t> code;
    // The second word may lie on an unmapped page; the first always holds a short instruction.
    for (std::uint64_t at = address; code.size() < max_instruction_length; at += sizeof(long)) {
        errno = 0;
        const long word = ::ptrace(PTRACE_PEEKTEXT, tid, at, nullptr);
        if (errno != 0)
            break;
        std::uint8_t bytes[sizeof word];
        std::memcpy(bytes, &word, sizeof word);
        code.insert(code.end(), std::begin(bytes), std::end(bytes));
    }
    return code;
}

// Kills the program at the time limit, unless stopped first.
class Watchdog {
public:
    Watchdog(const Tracee& tracee, std::chrono::milliseconds limit)
    {
        if (limit.count() > 0)
            thread_ = std::jthread([this, &tracee, limit](std::stop_token stop) {
                std::mutex mutex;
                std::unique_lock lock(mutex);
                std::condition_variable_any().wait_for(lock, stop, limit, [] { return false; });
                if (!stop.stop_requested()) {
                    fired_ = true;
                    tracee.kill();
                }
            });
    }

    bool fired() const { return fired_; }

private:
    std::atomic<bool> fired_{false};
    std::jthread thread_;
};

class Session {
public:
    explicit Session(const Options& options) : options_(options), port_(options.port) {}

    Result run();

private:
    void record(const Event& event);
    PortPermissions& permissions(pid_t tid) { return permissions_.try_emplace(tid, options_.refusal).first->second; }
    void on_syscall(pid_t tid);
    int on_signal(Tracee& tracee, const Tracee::SignalStop& stop);
    int emulate(pid_t tid, Registers& registers, const PortInstruction& instruction, std::uint16_t port);
    void on_end(const Tracee::End& end, bool timed_out);

    const Options& options_;
    PortBlock port_;
    std::map<pid_t, PortPermissions> permissions_;
    std::uint64_t accesses_ = 0;
    bool limit_reached_ = false;
    Result result_;
};

void Session::record(const Event& event)
{
    if (options_.on_event)
        options_.on_event(event);
    if (options_.record_events)
        result_.events.push_back(event);
}

void Session::on_syscall(pid_t tid)
{
    Registers registers = Registers::fetch(tid);
    const long number = registers.syscall_number() & ~x32_syscall_bit;
    ++result_.syscalls[number];

    long answer = 0;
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

// Returns the signal to deliver: none for an emulated access.
int Session::on_signal(Tracee& tracee, const Tracee::SignalStop& stop)
{
    // A port instruction without permission raises #GP, which the kernel reports as SI_KERNEL.
    if (stop.signal != SIGSEGV || stop.code != SI_KERNEL)
        return stop.signal;
    Registers registers = Registers::fetch(stop.tid);
    const auto instruction = decode_port_instruction(read_code(stop.tid, registers.instruction_pointer()));
    if (!instruction)
        return SIGSEGV;
    // Not value_or: that would narrow DX to the immediate's 8 bits.
    const std::uint16_t port = instruction->immediate_port ? *instruction->immediate_port : registers.dx();
    if (!permissions(stop.tid).permits(port, instruction->width)) {
        record(FaultEvent{instruction->direction, port});
        return SIGSEGV;
    }
    if (options_.access_limit > 0 && accesses_ + instruction->width > options_.access_limit) {
        limit_reached_ = true;
        tracee.kill();
        return 0;
    }
    accesses_ += instruction->width;
    return emulate(stop.tid, registers, *instruction, port);
}

int Session::emulate(pid_t tid, Registers& registers, const PortInstruction& instruction, std::uint16_t port)
{
    // A wide access is one byte access per port, lowest port first, as the bus does it.
    std::uint8_t bytes[4] = {};
    if (instruction.direction == Direction::in) {
        std::uint32_t value = 0;
        for (unsigned i = 0; i < instruction.width; ++i) {
            const auto byte = port_.read(static_cast<std::uint16_t>(port + i));
            if (!byte)
                return SIGINT;  // the status script is used up: end the run as a user would
            bytes[i] = *byte;
            value |= std::uint32_t{*byte} << (8 * i);
        }
        registers.set_accumulator(value, instruction.width);
    } else {
        for (unsigned i = 0; i < instruction.width; ++i) {
            bytes[i] = static_cast<std::uint8_t>(registers.eax() >> (8 * i));
            port_.write(static_cast<std::uint16_t>(port + i), bytes[i]);
        }
    }
    for (unsigned i = 0; i < instruction.width; ++i)
        record(PortEvent{instruction.direction, static_cast<std::uint16_t>(port + i), bytes[i]});
    registers.advance(instruction.length);
    registers.store(tid);
    return 0;
}

void Session::on_end(const Tracee::End& end, bool timed_out)
{
    if (end.signal == SIGKILL && timed_out) {
        result_.ending = Ending::timeout;
        record(TimeoutEvent{});
    } else if (end.signal == SIGKILL && limit_reached_) {
        result_.ending = Ending::limit;
        record(LimitEvent{});
    } else if (end.signal != 0) {
        result_.ending = Ending::signalled;
        record(SignalEvent{end.signal});
    } else {
        result_.ending = Ending::exited;
        record(ExitEvent{end.status});
    }
    result_.status = end.signal != 0 ? 128 + end.signal : end.status;
}

Result Session::run()
{
    std::optional<OutputCapture> capture;
    Tracee::Launch launch{.command = options_.command, .environment = options_.environment};
    if (options_.capture_output) {
        capture.emplace();
        launch.stdin_fd = capture->stdin_fd();
        launch.stdout_fd = capture->stdout_fd();
        launch.stderr_fd = capture->stderr_fd();
        launch.own_process_group = true;
    }
    {
        Tracee tracee(launch);
        if (capture)
            capture->start_reading();
        Watchdog watchdog(tracee, options_.time_limit);

        for (bool running = true; running;) {
            const Tracee::Stop stop = tracee.wait();
            if (const auto* syscall = std::get_if<Tracee::SyscallStop>(&stop)) {
                on_syscall(syscall->tid);
                tracee.resume(syscall->tid);
            } else if (const auto* signal = std::get_if<Tracee::SignalStop>(&stop)) {
                tracee.resume(signal->tid, on_signal(tracee, *signal));
            } else if (const auto* spawn = std::get_if<Tracee::SpawnStop>(&stop)) {
                // A new process or thread starts with a copy of its parent's permissions.
                permissions_.insert_or_assign(spawn->child, permissions(spawn->parent));
                tracee.resume(spawn->parent);
                tracee.start(spawn->child);
            } else {
                const auto& end = std::get<Tracee::End>(stop);
                permissions_.erase(end.tid);
                if (end.tid == tracee.pid()) {
                    on_end(end, watchdog.fired());
                    running = false;
                }
            }
        }
        result_.stops = tracee.stops();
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

Result run(const Options& options) { return Session(options).run(); }

}  // namespace portsim
