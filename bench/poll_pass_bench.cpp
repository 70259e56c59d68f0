// The cost of one emulated poll pass, ioperm(0x379, 1, 1) and an IN from 0x379, as pinwatch
// makes it: a fixture program runs many passes under portsim, and the time is shared out.
#include <benchmark/benchmark.h>

#include <chrono>

#include "portsim/run.hpp"

namespace {

void EmulatedPollPass(benchmark::State& state)
{
    const auto passes = static_cast<std::uint64_t>(state.range(0));
    portsim::Options options;
    options.record_events = false;
    options.time_limit = std::chrono::milliseconds(0);
    options.access_limit = 0;
    options.command = {PORTIO_PATH, "poll:" + std::to_string(passes)};
    portsim::Options startup = options;
    startup.command = {PORTIO_PATH, "poll:0"};

    std::uint64_t stops = 0;
    for (auto _ : state) {
        // Start-up and exit are timed apart and taken off, so that only the passes count.
        const auto begin = std::chrono::steady_clock::now();
        const auto bare = portsim::run(startup);
        const auto middle = std::chrono::steady_clock::now();
        const auto result = portsim::run(options);
        const auto end = std::chrono::steady_clock::now();
        if (bare.status != 0 || result.status != 0)
            state.SkipWithError("the fixture failed");
        stops = result.stops - bare.stops;
        const std::chrono::duration<double> passes_time = (end - middle) - (middle - begin);
        state.SetIterationTime(passes_time.count() / static_cast<double>(passes));
    }
    state.counters["stops_per_pass"] = static_cast<double>(stops) / static_cast<double>(passes);
}

BENCHMARK(EmulatedPollPass)
    ->Arg(20'000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(5)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
