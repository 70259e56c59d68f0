// Running a program against the modelled port: the library's entry point.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "portsim/event.hpp"
#include "portsim/port_block.hpp"

namespace portsim {

struct Options {
    std::vector<std::string> command;                     // program, then its arguments; PATH is searched
    std::optional<std::vector<std::string>> environment;  // none: ours
    PortBlock::Setup port;
    int refusal = 0;                               // errno for refused access requests; 0 grants
    std::chrono::milliseconds time_limit{10'000};  // zero: none
    std::uint64_t access_limit = 10'000'000;       // port accesses, a byte each; zero: none
    // Captured: stdin is /dev/null, the output comes back in the result, and the program runs in a
    // process group of its own that is killed when it ends. Else stdio and process group are ours.
    bool capture_output = true;
    bool record_events = true;
    std::function<void(const Event&)> on_event;  // called as each event happens
};

enum class Ending { exited, signalled, timeout, limit };

struct Result {
    Ending ending = Ending::exited;
    // As a shell reports it: the exit status, or 128 + the signal that ended the program.
    int status = 0;
    std::vector<Event> events;
    std::string out;
    std::string err;
    std::map<long, std::uint64_t> syscalls;  // the program's system calls by number
    std::uint64_t stops = 0;                 // ptrace stops it took, from its first instruction on

    std::uint64_t syscall_count(long number) const;
    // The event log: one event a line, each ended by a line feed.
    std::string log() const;
};

// Runs the program to its end. Waits for any child of the calling process while it runs:
// one run at a time, from a process whose other children do not matter meanwhile.
// Throws std::system_error naming the call that failed, e.g. execvp of a missing program.
Result run(const Options& options);

}  // namespace portsim
