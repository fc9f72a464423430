// What each call of the files port costs, one by one, on a temporary folder: the calls the
// transfer path makes for every received chunk and block, for every chunk of a file sent to
// the device, and for the start and end of every received file. Cross-built too, so that
// `wine build/windows/bench/bench-files-port.exe` times the Win32 side under Wine beside the
// Linux one: which of them the host can afford where (the server's lock or a thread of its
// own).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sv-platform/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sv::platform;

constexpr std::uint64_t FILE_BYTES = 64ull << 20;
constexpr std::size_t CHUNK = 1100;

// A folder of its own for one benchmark, with a file of FILE_BYTES in it.
class Scratch {
public:
    Scratch() {
        folder_ = fs::temp_directory_path() / ("sv-bench-files-" + std::to_string(++count_));
        std::error_code ec;
        fs::remove_all(folder_, ec);
        (void)create_folders(folder_);
        auto file = create_new_file(folder_ / "data.bin");
        if (!file) return;
        std::vector<std::uint8_t> block(1 << 20, 0x5A);
        for (std::uint64_t at = 0; at < FILE_BYTES; at += block.size()) (void)write_file_at(*file, at, block);
        file_ = std::move(*file);
    }
    ~Scratch() {
        file_.close();
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    File& file() { return file_; }
    const fs::path& folder() const { return folder_; }

private:
    static inline int count_ = 0;
    fs::path folder_;
    File file_;
};

void BM_WriteChunk(benchmark::State& state) {
    Scratch s;
    std::vector<std::uint8_t> chunk(CHUNK, 1);
    std::uint64_t at = 0;
    for (auto _ : state) {
        if (!write_file_at(s.file(), at, chunk)) state.SkipWithError("write failed");
        at = (at + CHUNK) % (FILE_BYTES - CHUNK);
    }
}
BENCHMARK(BM_WriteChunk)->Unit(benchmark::kMicrosecond);

void BM_WriteBlockOf1MiB(benchmark::State& state) {
    Scratch s;
    std::vector<std::uint8_t> block(1 << 20, 2);
    std::uint64_t at = 0;
    for (auto _ : state) {
        if (!write_file_at(s.file(), at, block)) state.SkipWithError("write failed");
        at = (at + block.size()) % FILE_BYTES;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_WriteBlockOf1MiB)->Unit(benchmark::kMicrosecond);

void BM_ReadChunk(benchmark::State& state) {
    Scratch s;
    std::vector<std::uint8_t> chunk(CHUNK);
    std::uint64_t at = 0;
    for (auto _ : state) {
        if (!read_file_at(s.file(), at, chunk)) state.SkipWithError("read failed");
        at = (at + CHUNK) % (FILE_BYTES - CHUNK);
    }
}
BENCHMARK(BM_ReadChunk)->Unit(benchmark::kMicrosecond);

void BM_FactsOfAnOpenFile(benchmark::State& state) {
    Scratch s;
    for (auto _ : state)
        if (!open_file_facts(s.file())) state.SkipWithError("facts failed");
}
BENCHMARK(BM_FactsOfAnOpenFile)->Unit(benchmark::kMicrosecond);

// What a chunk sent to the device cost when it was read on its own: the size check, then the
// read of its bytes.
void BM_ChunkReadWithItsSizeCheck(benchmark::State& state) {
    Scratch s;
    std::vector<std::uint8_t> chunk(CHUNK);
    std::uint64_t at = 0;
    for (auto _ : state) {
        const auto facts = open_file_facts(s.file());
        if (!facts || facts->size != FILE_BYTES || !read_file_at(s.file(), at, chunk))
            state.SkipWithError("read failed");
        at = (at + CHUNK) % (FILE_BYTES - CHUNK);
    }
}
BENCHMARK(BM_ChunkReadWithItsSizeCheck)->Unit(benchmark::kMicrosecond);

void BM_ReadBlockOf512KiB(benchmark::State& state) {
    Scratch s;
    std::vector<std::uint8_t> block(512 * 1024);
    std::uint64_t at = 0;
    for (auto _ : state) {
        const auto facts = open_file_facts(s.file());
        if (!facts || !read_file_at(s.file(), at, block)) state.SkipWithError("read failed");
        at = (at + block.size()) % FILE_BYTES;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 512 * 1024);
}
BENCHMARK(BM_ReadBlockOf512KiB)->Unit(benchmark::kMicrosecond);

// The start of a received file: its temporary file made new, then (for the next round) gone.
void BM_CreateTheTemporaryFile(benchmark::State& state) {
    Scratch s;
    const fs::path temporary = s.folder() / ".sorvala-1.partial";
    for (auto _ : state) {
        (void)delete_file(temporary);
        auto file = create_new_file(temporary);
        if (!file) state.SkipWithError("create failed");
    }
}
BENCHMARK(BM_CreateTheTemporaryFile)->Unit(benchmark::kMicrosecond);

// The whole of an empty file as it lands: created, flushed, closed, moved to its name and the
// folder flushed; then deleted for the next round.
void BM_AnEmptyFileLands(benchmark::State& state) {
    Scratch s;
    const fs::path temporary = s.folder() / ".sorvala-2.partial", landed = s.folder() / "empty.txt";
    for (auto _ : state) {
        auto file = create_new_file(temporary);
        if (!file || !flush_file(*file)) state.SkipWithError("create failed");
        file->close();
        if (!move_file_no_replace(temporary, landed) || !flush_folder(s.folder())) state.SkipWithError("move failed");
        (void)delete_file(landed);
    }
}
BENCHMARK(BM_AnEmptyFileLands)->Unit(benchmark::kMicrosecond);

// The free space of the downloads folder, which every offer's room test asks.
void BM_FreeSpaceOfTheFolder(benchmark::State& state) {
    Scratch s;
    for (auto _ : state)
        if (!disk_free_bytes_available(s.folder())) state.SkipWithError("no free space");
}
BENCHMARK(BM_FreeSpaceOfTheFolder)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
