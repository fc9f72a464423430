// The memory that received files make the host hold while its disk is behind.
//
// First the download store alone, its disk held back (every write waits until the case ends),
// with chunks arriving as a lossy link delivers them: in pairs with a gap after each pair
// (0,1 4,5 8,9 …), and in order with 5 % of them lost and sent again 200 ms later (on
// scripted time: a sender of 100 MiB/s, so 200 ms are 19,000 chunks later). Each chunk the
// store answers Busy is offered again later, as its sender would; a case ends once the store
// has answered Busy 1000 times in a row (it holds all it may) or after 2048 pairs. What the
// process's heap holds (glibc's count of bytes allocated and not freed) is the figure, beside
// the bytes the chunks brought.
//
// Then the real program (the release sorvala-host) receiving a file (48 MiB by default) from
// the test client through a relay that drops 5 % of the chunk datagrams, the client sending
// each lost chunk again after 200 ms, into a downloads folder on the files port's slow disk
// (SORVALA_SLOW_DISK=write=500: 2 MiB/s): how far the memory the program asked for (its data
// segment, VmData) and its resident set grew while the file arrived, from once its stream (at
// the lowest bitrate) has settled, and whether it landed byte exact.
//
//   bench-download-memory [MiB]
//
// Exits with 1 when the file does not land byte exact or the data segment grows by more than
// 64 MiB.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "app_e2e_support.hpp"
#include "pattern_file.hpp"
#include "sv-host-testing/held_disk.hpp"
#include "sv-host/download_store.hpp"
#include "sv-testclient/client.hpp"
#include "sv-testclient/lossy_relay.hpp"

#ifndef SORVALA_HOST_PATH
#error "SORVALA_HOST_PATH must name the program under test"
#endif

namespace {

using namespace std::chrono_literals;
using sorvala::e2e::HostEnvironment;
using sorvala::e2e::HostProcess;
using sv::testclient::SocketAddress;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t CHUNK = 1100;
constexpr double MIB = 1024.0 * 1024.0;

using sorvala::bench::file_is_pattern;
using sorvala::bench::fill;

// Bytes the heap has handed out and not taken back, mapped blocks included.
std::uint64_t heap_in_use() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

struct StoreCase {
    std::uint64_t chunks_taken = 0;
    std::uint64_t bytes_taken = 0;
    std::uint64_t heap_at_64_pairs = 0;  // pairs only
    std::uint64_t heap_peak = 0;
    bool landed = false;
};

std::optional<sv::host::SinkOutcome> wait_outcome(sv::host::DownloadStore& store, sv::host::SinkOutcome::Step step) {
    const auto until = Clock::now() + 600s;
    std::vector<sv::host::SinkOutcome> out;
    while (Clock::now() < until) {
        store.take_outcomes(out);
        for (const auto& o : out)
            if (o.step == step) return o;
        std::this_thread::sleep_for(200us);
    }
    return std::nullopt;
}

// `order` gives the chunks in the order they arrive while the disk is held; each one the
// store answers Busy counts as lost. Once the case ends the disk comes back, every chunk not
// taken yet arrives again, and the file must land byte exact.
StoreCase run_store_case(const fs::path& folder, std::uint64_t file_bytes, const std::vector<std::uint64_t>& order,
                         bool pairs) {
    fs::create_directories(folder);
    sv::host::testing::HeldDisk disk;
    StoreCase result;
    const std::uint64_t before = heap_in_use();
    sv::host::DownloadStore store(folder, nullptr, disk.ops());
    if (store.begin(1, "memory.bin", 1, file_bytes) != sv::host::SinkStatus::Pending) return result;
    const auto begun = wait_outcome(store, sv::host::SinkOutcome::Step::Begin);
    if (!begun || !begun->ok) return result;
    const std::uint64_t chunks = (file_bytes + CHUNK - 1) / CHUNK;
    std::vector<bool> taken(static_cast<std::size_t>(chunks), false);
    std::vector<std::uint8_t> chunk(CHUNK);
    const auto offer = [&](std::uint64_t c) {
        const std::uint64_t offset = c * CHUNK;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, file_bytes - offset));
        fill(offset, {chunk.data(), n});
        const auto wrote = store.write_at(1, offset, {chunk.data(), n});
        if (wrote == sv::host::WriteStatus::Written) {
            taken[static_cast<std::size_t>(c)] = true;
            ++result.chunks_taken;
            result.bytes_taken += n;
        }
        return wrote;
    };
    int busy_in_a_row = 0;
    for (std::size_t i = 0; i < order.size() && busy_in_a_row < 1000; ++i) {
        if (taken[static_cast<std::size_t>(order[i])]) continue;
        const auto wrote = offer(order[i]);
        if (wrote == sv::host::WriteStatus::Failed) return result;
        busy_in_a_row = wrote == sv::host::WriteStatus::Busy ? busy_in_a_row + 1 : 0;
        result.heap_peak = std::max(result.heap_peak, heap_in_use() - before);
        if (pairs && i + 1 == 128) result.heap_at_64_pairs = heap_in_use() - before;
    }
    disk.release();
    for (std::uint64_t c = 0; c < chunks; ++c) {
        for (const auto until = Clock::now() + 120s; !taken[static_cast<std::size_t>(c)];) {
            const auto wrote = offer(c);
            if (wrote == sv::host::WriteStatus::Failed || Clock::now() > until) return result;
            if (wrote == sv::host::WriteStatus::Busy) std::this_thread::sleep_for(100us);
        }
    }
    if (store.finish(1).status != sv::host::SinkStatus::Pending) return result;
    const auto finished = wait_outcome(store, sv::host::SinkOutcome::Step::Finish);
    result.landed = finished && finished->ok && file_is_pattern(folder / "memory.bin", file_bytes);
    return result;
}

std::uint64_t status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field + ":")) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
    return 0;
}

// Samples the data segment and the resident set every 100 ms while it lives.
class MemorySampler {
public:
    explicit MemorySampler(pid_t pid)
        : pid_(pid), data_start_(status_kib(pid, "VmData")), rss_start_(status_kib(pid, "VmRSS")) {
        data_peak_ = data_start_;
        rss_peak_ = rss_start_;
        thread_ = std::thread([this] {
            while (!stop_) {
                data_peak_ = std::max(data_peak_.load(), status_kib(pid_, "VmData"));
                rss_peak_ = std::max(rss_peak_.load(), status_kib(pid_, "VmRSS"));
                std::this_thread::sleep_for(100ms);
            }
        });
    }
    ~MemorySampler() {
        stop_ = true;
        thread_.join();
    }
    double data_growth_mib() const { return static_cast<double>(data_peak_ - data_start_) / 1024.0; }
    double rss_growth_mib() const { return static_cast<double>(rss_peak_ - rss_start_) / 1024.0; }

private:
    pid_t pid_;
    std::uint64_t data_start_, rss_start_;
    std::atomic<std::uint64_t> data_peak_{0}, rss_peak_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 48;
    const std::uint64_t bytes = mib << 20;
    std::string root_pattern = (fs::temp_directory_path() / "sv-download-memory-XXXXXX").string();
    if (!::mkdtemp(root_pattern.data())) return 2;
    const fs::path root = root_pattern;
    int failures = 0;
    const auto fail = [&](const char* what) {
        std::printf("FAILED: %s\n", what);
        ++failures;
    };
    std::printf("load average at start: ");
    std::fflush(stdout);
    std::system("cut -d' ' -f1-3 /proc/loadavg");

    {
        constexpr std::uint64_t PAIRS = 2048;
        const StoreCase c =
            run_store_case(root / "pairs", 4 * PAIRS * CHUNK, sv::host::testing::pairs_with_gaps(4 * PAIRS), true);
        std::printf(
            "store, disk held, chunks in pairs with gaps: %llu chunks (%.2f MiB) taken, the heap held %.1f MiB "
            "after 64 pairs and %.1f MiB at most; %s\n",
            static_cast<unsigned long long>(c.chunks_taken), static_cast<double>(c.bytes_taken) / MIB,
            static_cast<double>(c.heap_at_64_pairs) / MIB, static_cast<double>(c.heap_peak) / MIB,
            c.landed ? "the file landed byte exact" : "THE FILE DID NOT LAND");
        if (!c.landed) fail("pairs: the file did not land");
    }
    {
        const std::uint64_t chunks = (bytes + CHUNK - 1) / CHUNK;
        const StoreCase c =
            run_store_case(root / "lossy", bytes, sv::host::testing::five_percent_lost(chunks, 12345), false);
        std::printf(
            "store, disk held, %llu MiB in order with 5%% lost and resent 200 ms later: %llu chunks (%.2f MiB) "
            "taken, the heap held %.1f MiB at most; %s\n",
            static_cast<unsigned long long>(mib), static_cast<unsigned long long>(c.chunks_taken),
            static_cast<double>(c.bytes_taken) / MIB, static_cast<double>(c.heap_peak) / MIB,
            c.landed ? "the file landed byte exact" : "THE FILE DID NOT LAND");
        if (!c.landed) fail("loss: the file did not land");
    }

    HostEnvironment env{root / "host", {"SORVALA_SLOW_DISK=write=500"}};
    env.create();
    const fs::path data = env.root / "data", downloads = env.root / "downloads";
    HostProcess host(SORVALA_HOST_PATH,
                     {"--synthetic", "--console", "--auto-approve", "--no-announce", "--port", "0", "--data-dir",
                      data.string(), "--downloads", downloads.string()},
                     env);
    const auto port = host.wait_for_port(60s);
    if (!port) return fail("host start"), 1;
    sv::testclient::RelayConfig relay_config;
    relay_config.upstream = SocketAddress::loopback_v4(*port);
    relay_config.to_host = {0.05, 44, 200};  // chunk datagrams only, nothing of the handshake
    auto relay = sv::testclient::LossyRelay::start(relay_config);
    if (!relay) return fail("relay"), 1;
    const auto identity = sv::testclient::ClientIdentity::generate();
    sv::testclient::ClientConfig config;
    config.device_name = "memory";
    config.files.chunk_timeout = 200ms;
    auto client = sv::testclient::TestClient::open(
        relay->address(), sv::testclient::ClientIdentity::from_secret(identity->secret), config);
    if (!client || !client->handshake(15s).pairing_code || client->wait_pairing_decision(20s) != true)
        return fail("pairing"), 1;
    sv::testclient::StreamOptions stream;
    stream.screen_width = 320;
    stream.screen_height = 180;
    stream.tail = sv::proto::StreamRequestTail{};
    stream.tail->client_limit = sv::proto::ClientLimit{320, 180, 5};
    // The lowest bitrate there is: no change of it opens the encoder again meanwhile.
    stream.max_bitrate_kbps = 1000;
    client->request_stream(stream);
    if (!host.wait_for_output("status: Sorvala Host \u2014 Connected: memory", 30s)) return fail("session"), 1;
    // A stream's encoder is opened again a few seconds after it starts (a second keyframe comes
    // from the new one): the figure is taken after that, so that its threads are not counted.
    int keyframes = 0;
    const auto settle_until = Clock::now() + 15s;
    while (keyframes < 2 && Clock::now() < settle_until)
        for (const auto& frame : client->wait_frames(1, 1s)) keyframes += frame.keyframe ? 1 : 0;
    if (keyframes == 0) return fail("the stream"), 1;
    double data_growth = 0, rss_growth = 0, elapsed = 0;
    bool done = false;
    std::uint64_t resent = 0;
    {
        MemorySampler memory(host.pid());
        const auto start = Clock::now();
        const auto id = client->send_file_from("lossy.bin", bytes, fill);
        const auto sent = client->wait_file_sent(id, 900s);
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        done = sent && sent->state == sv::testclient::SendState::done;
        resent = sent ? sent->chunks_resent : 0;
        data_growth = memory.data_growth_mib();
        rss_growth = memory.rss_growth_mib();
    }
    const bool exact = done && file_is_pattern(downloads / "lossy.bin", bytes);
    std::printf(
        "program, %llu MiB through 5%% loss (resent after 200 ms) onto a disk of 2 MiB/s: %.1f s, %llu chunks "
        "resent (%llu dropped by the relay); the data segment grew %.1f MiB, the resident set %.1f MiB; %s\n",
        static_cast<unsigned long long>(mib), elapsed, static_cast<unsigned long long>(resent),
        static_cast<unsigned long long>(relay->counters().to_host_dropped), data_growth, rss_growth,
        exact ? "the file landed byte exact" : "THE FILE DID NOT LAND BYTE EXACT");
    client.reset();
    relay->stop();
    host.write("19\n");
    host.wait_exit(30s);
    std::printf("load average at end: ");
    std::fflush(stdout);
    std::system("cut -d' ' -f1-3 /proc/loadavg");
    if (!exact) fail("the program's file");
    if (data_growth > 64) fail("the data segment grew by more than 64 MiB");
    std::error_code ec;
    fs::remove_all(root, ec);
    return failures == 0 ? 0 : 1;
}
