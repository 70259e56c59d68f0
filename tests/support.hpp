// Running commands from tests: the portsim CLI as a plain child, for its own options and output.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct Outcome {
    int status;  // as a shell reports it: exit status, or 128 + signal
    std::string out;
    std::string err;
};

enum class Streams { apart, shared };

// Runs `command` with stdin from /dev/null and waits for it. With Streams::shared its stderr goes
// into the stdout pipe, as `2>&1` would: `out` then has both in the order they were written.
Outcome run_command(const std::vector<std::string>& command, Streams streams = Streams::apart);

// A fresh empty directory, removed when this object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

std::string read_file(const std::string& path);

// A copy of a built program in `dir`, for a program under portsim to start: run by root, that
// program is nobody outside, and the build tree may lie where nobody may enter.
std::string reachable_copy(const TempDir& dir, const std::string& program);

// The CPUs that the calling thread may run on, as the fixture's step `cpus` prints them: "cpus 0 1".
std::string allowed_cpus();

// Whether this machine's kernel runs 32-bit code at all: the fixture `portio` (at the given path)
// makes a far call into the 32-bit code segment and back, touching no port. Some virtual machines'
// kernels fault it, with or without portsim.
bool kernel_runs_32_bit_code(const std::string& portio);

}  // namespace testing_support
