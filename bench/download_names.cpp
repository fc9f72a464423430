// The download store's end of many received files of one name ("same.txt" again and again,
// as a phone that restarts its numbering sends them) against as many distinct names, one file
// after another as their outcomes come: the wall time of the whole run and per file over its
// last 100, and the CPU time of the caller, which stands for the server's thread (the disk
// work, the search for a free name included, runs on the store's disk thread).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "sv-host/download_store.hpp"

namespace {

namespace fs = std::filesystem;

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Begins and finishes one empty file and waits for both outcomes; false unless it landed.
bool land(sv::host::DownloadStore& store, std::uint32_t id, const std::string& name) {
    if (store.begin(id, name, 1, 0) != sv::host::SinkStatus::Pending) return false;
    if (store.finish(id).status != sv::host::SinkStatus::Pending) return false;
    std::vector<sv::host::SinkOutcome> out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (out.size() < 2 && std::chrono::steady_clock::now() < until) {
        store.take_outcomes(out);
        if (out.size() < 2) std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return out.size() == 2 && out[1].ok;
}

void BM_DownloadStoreNames(benchmark::State& state) {
    const bool same = state.range(0) == 1;
    const auto files = static_cast<std::uint32_t>(state.range(1));
    double total = 0, last_100 = 0, caller_cpu = 0;
    for (auto _ : state) {
        std::string pattern = (fs::temp_directory_path() / "sv-bench-names-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            state.SkipWithError("no temporary folder");
            return;
        }
        const fs::path folder = pattern;
        {
            sv::host::DownloadStore store(folder, nullptr);
            const double start = wall_seconds(), cpu_start = thread_cpu_seconds();
            double tail_start = start;
            for (std::uint32_t i = 1; i <= files; ++i) {
                if (i == files - 99) tail_start = wall_seconds();
                const std::string name = same ? std::string("same.txt") : "file " + std::to_string(i) + ".txt";
                if (!land(store, i, name)) {
                    state.SkipWithError("a file did not land");
                    break;
                }
            }
            const double end = wall_seconds();
            caller_cpu = thread_cpu_seconds() - cpu_start;
            total = end - start;
            last_100 = (end - tail_start) / 100;
        }
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    state.counters["wall_total_s"] = total;
    state.counters["wall_per_file_last_100_ms"] = last_100 * 1000;
    state.counters["caller_cpu_total_s"] = caller_cpu;
}
BENCHMARK(BM_DownloadStoreNames)
    ->ArgNames({"same_name", "files"})
    ->Args({1, 3000})
    ->Args({0, 3000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
