// The input injector's cost per event: a mix of key presses, pointer moves and scrolls
// through the recording injector and through the simulated input port, with the heap
// allocations counted once warm; and appending to the recorded log at its bound against
// appending to an empty one.
#include <benchmark/benchmark.h>

#include <vector>

#include "counting_new.hpp"
#include "sv-input/injector.hpp"
#include "sv-platform/input_sim.hpp"

namespace {

using namespace sv::input;
using sv::proto::test::allocation_count;

// The benchmarks pair off: two push one event mix through `run` with different injection targets,
// and two push one key action through `append_loop` with the log kept short or filled beforehand.
// `event_mix` gives 64 rounds of four events, 256 in all, and `run` cycles through them. Each key
// press is followed at once by its release, and the last pointer event has button value 0, so
// going round the list again starts with nothing held.
std::vector<sv::proto::InputEvent> event_mix() {
    std::vector<sv::proto::InputEvent> events;
    for (std::uint16_t i = 0; i < 64; ++i) {
        events.push_back(sv::proto::input::Pointer{static_cast<std::uint16_t>(100 + i * 7),
                                                   static_cast<std::uint16_t>(50 + i * 3),
                                                   static_cast<std::uint8_t>(i % 4 == 0 ? 1 : 0)});
        events.push_back(sv::proto::input::Key{static_cast<std::uint32_t>('a' + i % 26), true});
        events.push_back(sv::proto::input::Key{static_cast<std::uint32_t>('a' + i % 26), false});
        events.push_back(sv::proto::input::SmoothScroll{0, 3, 2});
    }
    return events;
}

void run(benchmark::State& state, InputInjector& injector) {
    const auto events = event_mix();
    const StreamGeometry geometry{1, 1920, 1080};
    std::size_t i = 0;
    std::size_t warm = 0;
    std::size_t allocations = 0;
    // The first 1000 events, almost four passes over the 256, are left out of the allocation
    // count. A run of 1000 events or fewer reports 0, which also avoids a division by zero.
    for (auto _ : state) {
        const std::size_t before = allocation_count.load(std::memory_order_relaxed);
        injector.handle_input_event(events[i++ % events.size()], geometry);
        if (++warm > 1000) allocations += allocation_count.load(std::memory_order_relaxed) - before;
    }
    state.counters["allocs_per_event_warm"] =
        warm > 1000 ? static_cast<double>(allocations) / static_cast<double>(warm - 1000) : 0.0;
}

void BM_HandleInputEventRecording(benchmark::State& state) {
    auto log = std::make_shared<RecordedLog>();
    InputInjector injector(
        recording_injection_target(RecordingConfig{{{1, 1920, 1080}, {2, 1280, 800}}, std::nullopt, log, true}), {});
    run(state, injector);
}
BENCHMARK(BM_HandleInputEventRecording);

void BM_HandleInputEventSimPort(benchmark::State& state) {
    sv::platform::input_sim::reset();
    // The lookup answers any display number with the same 1920 by 1080 area at the origin, the
    // size `run` passes as its geometry.
    InputInjector injector(windows_injection_target([](std::uint32_t) -> std::optional<DisplayPlacement> {
                               return DisplayPlacement{0, 0, 1920, 1080, 1.0};
                           }),
                           {});
    run(state, injector);
    sv::platform::input_sim::reset();
}
BENCHMARK(BM_HandleInputEventSimPort);

void append_loop(benchmark::State& state, RecordedLog& log, bool keep_empty) {
    const InputAction a = action::Key{true, 0x41, 0x1E, false};
    std::size_t n = 0;
    for (auto _ : state) {
        log.append({&a, 1});
        // `n` advances only when `keep_empty` is set. The clear then comes after every 1024
        // appends with the clock stopped, so its cost stays out of the result.
        if (keep_empty && ++n % 1024 == 0) {
            state.PauseTiming();
            log.clear();
            state.ResumeTiming();
        }
    }
}

void BM_RecordedLogAppendEmpty(benchmark::State& state) {
    RecordedLog log;
    append_loop(state, log, true);
}
BENCHMARK(BM_RecordedLogAppendEmpty);

void BM_RecordedLogAppendAtBound(benchmark::State& state) {
    RecordedLog log;
    const InputAction a = action::Wheel{1};
    // `<=` makes this TRIM_ABOVE + 1 appends, all before the timed loop starts.
    for (std::size_t i = 0; i <= RecordedLog::TRIM_ABOVE; ++i) log.append({&a, 1});
    append_loop(state, log, false);
}
BENCHMARK(BM_RecordedLogAppendAtBound);

}  // namespace

BENCHMARK_MAIN();
