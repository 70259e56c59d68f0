// The cost of one emulated poll pass as pinwatch makes it, ioperm(0x379, 1, 1) and an IN from 0x379, quiet
// and printing a line, under portsim and under the floor: the least tracer that takes the same stops.
// The figure that matters is portsim ÷ floor with the same placement (the counter portsim/floor; its
// median is in the _median row): it holds on any machine, where the times themselves do not. Each
// iteration times both, one after the other, so that a machine busy with other work slows both alike.
//
//   build/default/bench/poll_pass_bench --benchmark_repetitions=9
//
// The device rows time the same quiet passes with each status read answered by a --device, against
// the passes under a status script: the counter round_trip_us is the cost that the device adds to
// an access it answers, its own time to answer included (sed's, or Python's).
//
// Time is per pass; the CPU column is the benchmark thread's own time for a whole iteration.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "floor_tracer.hpp"
#include "portsim/run.hpp"

namespace {

// Enough that the start-up taken off leaves the passes' time well above the start-up's own jitter.
constexpr unsigned long passes = 5'000;

// A printing pass writes a line as pinwatch does at each change: one more stop, for the write.
struct Workload {
    const char* name;
    const char* step;  // the fixture's step, taking the number of passes
};
constexpr Workload workloads[] = {{"quiet", "poll"}, {"printing", "pollprint"}};

struct Outcome {
    int status;
    std::uint64_t stops;
};
using Runner = std::function<Outcome(const std::string& step)>;

// While it lives, the programs that both tracers start write to /dev/null: a pipe would need a reader,
// a third thread woken at every printed line, which on two CPUs competes with the two being measured.
class OutputToNull {
public:
    OutputToNull()
    {
        std::fflush(stdout);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0)
            throw std::system_error(errno, std::generic_category(), "redirecting stdout to /dev/null");
        close(null);
    }
    ~OutputToNull()
    {
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    OutputToNull(const OutputToNull&) = delete;
    OutputToNull& operator=(const OutputToNull&) = delete;

private:
    int saved_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
};

// Seconds per pass of one run, its start-up and exit taken off: they are timed in a run without passes.
double time_passes(benchmark::State& state, const Runner& run, const std::string& step, std::uint64_t& stops)
{
    const auto begin = std::chrono::steady_clock::now();
    const Outcome bare = run(step + ":0");
    const auto middle = std::chrono::steady_clock::now();
    const Outcome full = run(step + ":" + std::to_string(passes));
    const auto end = std::chrono::steady_clock::now();
    if (bare.status != 0 || full.status != 0)
        state.SkipWithError("the fixture failed");
    stops = full.stops - bare.stops;
    const std::chrono::duration<double> passes_time = (end - middle) - (middle - begin);
    return passes_time.count() / passes;
}

// Time is portsim's; the floor's time and the ratio are counters. Which of the two runs first alternates,
// so that neither always meets the machine as the other left it.
void compare(benchmark::State& state, const Runner& portsim, const Runner& floor, const std::string& step)
{
    const OutputToNull output;
    double portsim_seconds = 0;
    double floor_seconds = 0;
    std::uint64_t portsim_stops = 0;
    std::uint64_t floor_stops = 0;
    bool floor_first = true;
    for (auto _ : state) {
        double floor_pass = 0;
        if (floor_first)
            floor_pass = time_passes(state, floor, step, floor_stops);
        const double portsim_pass = time_passes(state, portsim, step, portsim_stops);
        if (!floor_first)
            floor_pass = time_passes(state, floor, step, floor_stops);
        floor_first = !floor_first;
        portsim_seconds += portsim_pass;
        floor_seconds += floor_pass;
        state.SetIterationTime(portsim_pass);
    }
    if (floor_stops != portsim_stops)
        state.SkipWithError("the floor took other stops than portsim");
    state.counters["stops_per_pass"] = static_cast<double>(portsim_stops) / passes;
    state.counters["floor_us"] = floor_seconds / static_cast<double>(state.iterations()) * 1e6;
    state.counters["portsim/floor"] = portsim_seconds / floor_seconds;
}

portsim::Options portsim_options(const std::string& step)
{
    portsim::Options options;
    options.command = {PORTIO_PATH, step};
    options.capture_output = false;  // the program writes where the floor's does
    options.record_events = false;
    options.time_limit = std::chrono::milliseconds(0);
    options.access_limit = 0;
    return options;
}

// Sets the option by which portsim places itself and the program.
using PlacePortsim = void (*)(portsim::Options&);

Runner under_portsim(PlacePortsim place)
{
    return [place](const std::string& step) {
        portsim::Options options = portsim_options(step);
        place(options);
        const portsim::Result result = portsim::run(options);
        return Outcome{result.status, result.stops};
    };
}

Runner under_floor(Placement placement)
{
    return [placement](const std::string& step) {
        const FloorRun run = run_under_floor_tracer({PORTIO_PATH, step}, placement);
        return Outcome{run.status, run.stops};
    };
}

// Devices that answer every status read with 120, as the script does: one as quick as a line
// tool gets, one as a user would write it.
struct Device {
    const char* name;
    const char* command;
};
constexpr Device devices[] = {
    {"sed", "exec sed -u -n 's/^in .*/120/p'"},
    {"python",
     "exec python3 -c 'import sys\nfor line in sys.stdin:\n    line.startswith(\"in\") and print(120, flush=True)'"},
};

Runner under_portsim_with(const std::optional<std::string>& device)
{
    return [device](const std::string& step) {
        portsim::Options options = portsim_options(step);
        options.device = device;
        if (!device)
            options.port.status_script = std::vector<std::uint8_t>(passes, 120);
        const portsim::Result result = portsim::run(options);
        return Outcome{result.status, result.stops};
    };
}

// Time is the passes' with the device; the script's time and the difference are counters. The two
// alternate which goes first, as in compare().
void compare_device(benchmark::State& state, const Device& device)
{
    const OutputToNull output;
    const Runner with_device = under_portsim_with(device.command);
    const Runner with_script = under_portsim_with(std::nullopt);
    double device_seconds = 0;
    double script_seconds = 0;
    std::uint64_t stops = 0;
    bool script_first = true;
    for (auto _ : state) {
        double script_pass = 0;
        if (script_first)
            script_pass = time_passes(state, with_script, "poll", stops);
        const double device_pass = time_passes(state, with_device, "poll", stops);
        if (!script_first)
            script_pass = time_passes(state, with_script, "poll", stops);
        script_first = !script_first;
        device_seconds += device_pass;
        script_seconds += script_pass;
        state.SetIterationTime(device_pass);
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["script_us"] = script_seconds / iterations * 1e6;
    state.counters["round_trip_us"] = (device_seconds - script_seconds) / iterations * 1e6;
}

const char* placement_name(Placement placement) { return placement == Placement::pinned ? "pinned" : "free"; }

benchmark::internal::Benchmark* per_pass(benchmark::internal::Benchmark* benchmark)
{
    return benchmark->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(4);
}

void register_comparison(const Workload& workload, Placement placement, PlacePortsim place_portsim)
{
    const std::string name = std::string(workload.name) + "/" + placement_name(placement);
    per_pass(benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
        compare(state, under_portsim(place_portsim), under_floor(placement), workload.step);
    }));
}

void register_benchmarks()
{
    benchmark::RegisterBenchmark("startup/portsim",
                                 [](benchmark::State& state) {
                                     const OutputToNull output;
                                     for (auto _ : state)
                                         if (portsim::run(portsim_options("poll:0")).status != 0)
                                             state.SkipWithError("the fixture failed");
                                 })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);

    for (const Workload& workload : workloads) {
        register_comparison(workload, Placement::free, [](portsim::Options& options) { options.spread = true; });
        register_comparison(workload, Placement::pinned, [](portsim::Options&) {});
    }
    for (const Device& device : devices) {
        const std::string name = std::string("device/") + device.name;
        per_pass(benchmark::RegisterBenchmark(name.c_str(),
                                              [&device](benchmark::State& state) { compare_device(state, device); }));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
