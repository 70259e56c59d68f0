// Running a program against the modelled port: the library's entry point.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "portsim/event.hpp"
#include "portsim/port_block.hpp"
#include "portsim/syscall_counts.hpp"
#include "portsim/vcd_clock.hpp"

namespace portsim {

class TracedProgram;

// Reaches a run while it goes on, from a signal handler: every call is async-signal-safe.
// Call it from the thread that runs run() (a handler there), since the run it reaches ends
// on that thread.
class Control {
public:
    // Sends a signal on to the program's process group, as a terminal would.
    void forward(int signal) const noexcept;
    // Stops the program and then the caller's process, until that process is continued (SIGCONT).
    void suspend() const noexcept;
    // Ends the run: the program is killed, and the log's last line names the signal
    // ("terminated SIGTERM"). Also remembered when no run is going on.
    void terminate(int signal) noexcept;
    // The signal given to terminate(), or 0.
    int terminated_by() const noexcept { return terminated_by_; }

private:
    friend class ControlLink;
    std::atomic<const TracedProgram*> program_{nullptr};
    std::atomic<int> terminated_by_{0};
};

struct Options {
    std::vector<std::string> command;                     // program, then its arguments; PATH is searched
    std::optional<std::vector<std::string>> environment;  // none: ours
    PortBlock::Setup port;
    // A device model on the far end of the cable, in place of the port's scripts and loopback plug:
    // a command for /bin/sh -c, told of each access to the block, answering the reads of its lines.
    std::optional<std::string> device;
    int refusal = 0;                               // errno for refused access requests; 0 grants
    std::chrono::milliseconds time_limit{10'000};  // zero: none
    std::uint64_t access_limit = 10'000'000;       // port accesses, a byte each; zero: none
    // Captured: stdin is /dev/null and the output comes back in the result. Else stdio is ours.
    bool capture_output = true;
    // With stdio ours: what the program gets as its stdout and its stderr in place of ours; -1: ours.
    int stdout_fd = -1;
    int stderr_fd = -1;
    // Directories that a program run by root may still write; the rest of the file systems it
    // sees are read-only.
    std::vector<std::string> writable{"/tmp", "/var/tmp"};
    // /dev/port and /dev/parport0 modelled in the program's /dev, served through FUSE.
    bool model_devices = true;
    // The errno with which /dev/port refuses every open; none: EACCES where `refusal` refuses
    // ioperm for want of privilege (not ENOSYS). ENOENT leaves the file out.
    std::optional<int> port_device_refusal;
    // The same for /dev/parport0: 0 grants, EACCES as for a user outside group lp, ENOENT as on
    // a PC without a parallel port.
    int parport_device_refusal = 0;
    // Placement left to the kernel, for a program whose own threads need to run side by side. Else the
    // program and the thread that calls run() share the CPU that thread is on until run() returns: the
    // two hand over at every stop, and on one CPU the hand-over needs no wake-up sent to another.
    bool spread = false;
    // A Value Change Dump of the connector's pins over the run, written as it goes.
    std::optional<std::filesystem::path> vcd;
    VcdClock vcd_clock = VcdClock::microseconds;
    bool record_events = true;
    // Told, before the program runs, what of the model it must do without: the device files
    // where FUSE is not to be had.
    std::function<void(const std::string&)> on_notice;
    // Called as each event happens, with its task (see Result::tasks); may throw to end the run.
    std::function<void(const Event&, pid_t task)> on_event;
    Control* control = nullptr;
};

enum class Ending { exited, signalled, timeout, limit, terminated };

struct Result {
    Ending ending = Ending::exited;
    // As a shell reports it: the exit status, or 128 + the signal that ended the program.
    int status = 0;
    std::vector<Event> events;
    // The task of each event, as the program itself sees its id: 0 while the program has had one
    // task only, and for the run's own events (timeout, limit, terminated).
    std::vector<pid_t> tasks;
    std::string out;
    std::string err;
    SyscallCounts syscalls;   // the program's system calls by number
    std::uint64_t stops = 0;  // ptrace stops it took, from its first instruction on

    std::uint64_t syscall_count(long number) const;
    // The event log: one event a line (log_line), each ended by a line feed.
    std::string log() const;
};

// Runs the program to its end, in its own process group, inside portsim's walls. Waits for any
// child of the calling process while it runs: one run at a time, from a process whose other
// children do not matter meanwhile. Throws LaunchError when the program cannot be started,
// and std::system_error naming the call for any other failure (a damaged state file, say).
Result run(const Options& options);

}  // namespace portsim
