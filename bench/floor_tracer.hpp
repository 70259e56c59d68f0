// The least a tracer can do to run a poll under the same stops as portsim: the floor that portsim's own
// cost is measured against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Pinned: the tracer and the program share the CPU where the tracer is running; free: the kernel places both.
enum class Placement { free, pinned };

struct FloorRun {
    int status;           // as a shell reports it
    std::uint64_t stops;  // ptrace stops taken
};

// Runs the fixture under seccomp stops for every system call, as portsim does, and knows nothing else:
// ioperm is answered 0, any other call goes on, and every SIGSEGV is taken as an `in al, dx`. The program
// has the caller's standard input and output.
FloorRun run_under_floor_tracer(const std::vector<std::string>& command, Placement placement);
