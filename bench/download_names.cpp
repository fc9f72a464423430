// The download store's finish of many received files of one name ("same.txt" again and
// again, as a phone that restarts its numbering sends them) against as many distinct names:
// the CPU time of the whole run and the time per file over its last 100 files. A file's
// finish runs on a receive thread under the server's lock, so its cost is time the server
// answers nothing.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <string>

#include "sv-host/download_store.hpp"

namespace {

namespace fs = std::filesystem;

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void BM_DownloadStoreNames(benchmark::State& state) {
    const bool same = state.range(0) == 1;
    const auto files = static_cast<std::uint32_t>(state.range(1));
    double total = 0, last_100 = 0;
    for (auto _ : state) {
        std::string pattern = (fs::temp_directory_path() / "sv-bench-names-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            state.SkipWithError("no temporary folder");
            return;
        }
        const fs::path folder = pattern;
        {
            sv::host::DownloadStore store(folder, nullptr);
            const double start = thread_cpu_seconds();
            double tail_start = start;
            for (std::uint32_t i = 1; i <= files; ++i) {
                if (i == files - 99) tail_start = thread_cpu_seconds();
                const std::string name = same ? std::string("same.txt") : "file " + std::to_string(i) + ".txt";
                if (!store.begin(i, name, 1, 0) || !store.finish(i).first) {
                    state.SkipWithError("a file did not land");
                    break;
                }
            }
            const double end = thread_cpu_seconds();
            total = end - start;
            last_100 = (end - tail_start) / 100;
        }
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    state.counters["cpu_total_s"] = total;
    state.counters["cpu_per_file_last_100_ms"] = last_100 * 1000;
}
BENCHMARK(BM_DownloadStoreNames)
    ->ArgNames({"same_name", "files"})
    ->Args({1, 3000})
    ->Args({0, 3000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
