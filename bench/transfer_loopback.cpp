// 1 GiB each way between the real sorvala-host program and the test client over loopback,
// against the bound of the same run: the test client sealing the same bytes as 1100-byte
// FileChunks to a bare loopback socket that opens each. Also the program's resident set,
// sampled every 100 ms during each transfer, and the download store's end of 1 GiB: how long
// its disk thread takes for the last writes, the flush and the move, and the longest call the
// server's thread makes to it meanwhile.
//
//   bench-transfer-loopback [MiB]     (1024 by default)
//
// Prints the figures; exits with 1 when a transfer fails, a byte differs, a direction is
// slower than half the bound or the resident set grows by more than 32 MiB.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "sv-crypto/secret.hpp"
#include "sv-proto/wire.hpp"

#include "app_e2e_support.hpp"
#include "pattern_file.hpp"
#include "sv-crypto/seal.hpp"
#include "sv-host/download_store.hpp"
#include "sv-testclient/client.hpp"

#ifndef SORVALA_HOST_PATH
#error "SORVALA_HOST_PATH must name the program under test"
#endif

namespace {

using namespace std::chrono_literals;
using sorvala::e2e::HostEnvironment;
using sorvala::e2e::HostProcess;
using sv::testclient::SocketAddress;
namespace fs = std::filesystem;

constexpr std::uint64_t CHUNK = 1100;
constexpr double MIB = 1024.0 * 1024.0;

using sorvala::bench::file_is_pattern;
using sorvala::bench::fill;
using sorvala::bench::pattern_byte;
using sorvala::bench::write_pattern_file;

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::uint64_t rss_bytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
    std::uint64_t size = 0, resident = 0;
    in >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Samples the resident set every 100 ms while it lives; the largest growth over the first.
class RssSampler {
public:
    explicit RssSampler(pid_t pid) : pid_(pid), start_(rss_bytes(pid)), peak_(start_) {
        thread_ = std::thread([this] {
            while (!stop_) {
                peak_ = std::max(peak_.load(), rss_bytes(pid_));
                std::this_thread::sleep_for(100ms);
            }
        });
    }
    ~RssSampler() {
        stop_ = true;
        thread_.join();
    }
    double growth_mib() const { return static_cast<double>(peak_ - start_) / MIB; }
    double start_mib() const { return static_cast<double>(start_) / MIB; }

private:
    pid_t pid_;
    std::uint64_t start_;
    std::atomic<std::uint64_t> peak_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The bound: every chunk encoded, sealed and sent to a bare socket whose thread opens and
// decodes each. The sender keeps at most a receive buffer's worth in flight, as a receiver's
// window would, so that the bound measures the work rather than drops.
double bound_mib_per_s(std::uint64_t bytes) {
    auto receiver = sv::testclient::UdpSocket::bind(SocketAddress::loopback_v4(0));
    auto sender = sv::testclient::UdpSocket::bind(SocketAddress::loopback_v4(0));
    if (!receiver || !sender) return 0;
    int wanted = 4 << 20;
    ::setsockopt(receiver->fd(), SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
    int granted = 0;
    socklen_t length = sizeof granted;
    ::getsockopt(receiver->fd(), SOL_SOCKET, SO_RCVBUF, &granted, &length);
    // The kernel counts a datagram's bookkeeping against the buffer too: stay at a quarter.
    const std::uint64_t in_flight = std::max<std::uint64_t>(CHUNK * 8, static_cast<std::uint64_t>(granted) / 4);
    const SocketAddress to = *receiver->local_address();
    sv::crypto::SecretKey key;
    sv::crypto::fill_random(key.bytes());
    std::atomic<std::uint64_t> opened{0};
    std::atomic<bool> done{false};
    std::thread opener([&] {
        sv::crypto::ReplayWindow window(key);
        std::vector<std::uint8_t> buffer(2048), plain(2048);
        while (!done) {
            auto got = receiver->receive(buffer, 50ms);
            if (!got || got->size < 4) continue;
            const auto body = std::span<const std::uint8_t>(buffer.data() + 4, got->size - 4);
            if (auto n = sv::crypto::open_datagram_into(window, body, plain)) {
                if (auto m = sv::proto::decode_message({plain.data(), *n})) {
                    if (auto* c = std::get_if<sv::proto::FileChunk>(&*m)) opened += c->data.size();
                }
            }
        }
    });
    const auto start = std::chrono::steady_clock::now();
    sv::crypto::SendCounter counter;
    std::vector<std::uint8_t> datagram(2048);
    const std::uint64_t chunks = (bytes + CHUNK - 1) / CHUNK;
    std::uint64_t sent = 0;
    std::uint64_t lost = 0;
    for (std::uint64_t i = 0; i < chunks; ++i) {
        const std::uint64_t offset = i * CHUNK;
        sv::proto::FileChunk chunk{1, static_cast<std::uint32_t>(i),
                                   sv::proto::Bytes(static_cast<std::size_t>(std::min(CHUNK, bytes - offset)))};
        fill(offset, chunk.data);
        const auto plain = sv::proto::encode_message(chunk);
        const std::size_t n = sv::crypto::seal_datagram_into(key, counter.next(), plain, datagram);
        // A datagram the socket dropped never opens: after 100 ms without progress what is
        // outstanding counts as lost, so the sender goes on.
        for (auto stalled = std::chrono::steady_clock::now(); sent - lost > opened + in_flight;) {
            if (seconds_since(stalled) > 0.1) lost = sent - opened;
            std::this_thread::yield();
        }
        while (!sender->send_to({datagram.data(), n}, to)) std::this_thread::yield();
        sent += chunk.data.size();
    }
    // Done once everything is opened, or once nothing more arrives for a second (a drop).
    std::uint64_t seen = 0;
    auto quiet_since = std::chrono::steady_clock::now();
    while (opened < bytes && seconds_since(quiet_since) < 1) {
        if (opened != seen) seen = opened, quiet_since = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(1ms);
    }
    const double elapsed = seconds_since(start);
    done = true;
    opener.join();
    if (opened < bytes)
        std::printf("bound: %.2f%% of the chunks were dropped\n",
                    100.0 * static_cast<double>(bytes - opened) / static_cast<double>(bytes));
    return static_cast<double>(opened.load()) / MIB / elapsed;
}

// The end of a complete file of `bytes` in the store: how long the server's thread is held by
// the store's calls (the longest write, the finish, the collection of outcomes), and how long
// the disk thread takes from the last write to the reported outcome (the last writes, the
// flush, the move and the folder's flush). The file is written as fast as memory allows, each
// block offered again while the store answers Busy, so the disk thread is as far behind as the
// store lets it be.
struct StoreEnd {
    double longest_call_ms = -1;
    double to_outcome_ms = -1;
};

StoreEnd store_end(const fs::path& folder, std::uint64_t bytes) {
    fs::create_directories(folder);
    sv::host::DownloadStore store(folder, nullptr);
    StoreEnd result;
    std::vector<sv::host::SinkOutcome> out;
    const auto wait_outcome = [&] {
        const auto until = std::chrono::steady_clock::now() + 600s;
        std::size_t seen = out.size();
        while (out.size() == seen && std::chrono::steady_clock::now() < until) {
            store.take_outcomes(out);
            std::this_thread::sleep_for(100us);
        }
        return out.size() > seen && out.back().ok;
    };
    double longest = 0;
    const auto timed = [&](auto&& call) {
        const auto start = std::chrono::steady_clock::now();
        auto r = call();
        longest = std::max(longest, seconds_since(start) * 1000);
        return r;
    };
    if (store.begin(1, "finish.bin", 1, bytes) != sv::host::SinkStatus::Pending || !wait_outcome()) return result;
    std::vector<std::uint8_t> block(1 << 20);
    for (std::uint64_t at = 0; at < bytes; at += block.size()) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - at));
        fill(at, {block.data(), n});
        for (;;) {
            const auto wrote = timed([&] { return store.write_at(1, at, {block.data(), n}); });
            if (wrote == sv::host::WriteStatus::Failed) return result;
            if (wrote == sv::host::WriteStatus::Written) break;
            std::this_thread::sleep_for(100us);
        }
    }
    const auto last_write = std::chrono::steady_clock::now();
    if (timed([&] { return store.finish(1); }).status != sv::host::SinkStatus::Pending || !wait_outcome())
        return result;
    result.to_outcome_ms = seconds_since(last_write) * 1000;
    timed([&] {
        store.take_outcomes(out);
        return 0;
    });
    result.longest_call_ms = longest;
    return out.back().size == bytes ? result : StoreEnd{};
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const std::uint64_t bytes = mib << 20;
    std::string root_pattern = (fs::temp_directory_path() / "sv-transfer-bench-XXXXXX").string();
    if (!::mkdtemp(root_pattern.data())) return 2;
    HostEnvironment env{root_pattern, {}};
    env.create();
    const fs::path data = env.root / "data", downloads = env.root / "downloads", outgoing = env.root / "outgoing";
    fs::create_directories(outgoing);
    int failures = 0;
    auto fail = [&](const char* what) {
        std::printf("FAILED: %s\n", what);
        ++failures;
    };

    std::printf("load average at start: ");
    std::fflush(stdout);
    std::system("cut -d' ' -f1-3 /proc/loadavg");

    const double bound = bound_mib_per_s(bytes);
    std::printf("bound (seal %llu MiB as FileChunks, open each on a bare socket): %.1f MiB/s\n",
                static_cast<unsigned long long>(mib), bound);

    HostProcess host(SORVALA_HOST_PATH,
                     {"--synthetic", "--console", "--auto-approve", "--no-announce", "--port", "0", "--data-dir",
                      data.string(), "--downloads", downloads.string()},
                     env);
    const auto port = host.wait_for_port(60s);
    if (!port) return fail("host start"), 1;
    const auto identity = sv::testclient::ClientIdentity::generate();
    sv::testclient::ClientConfig config;
    config.device_name = "bench";
    config.files.keep_received = false;
    auto client = sv::testclient::TestClient::open(
        SocketAddress::loopback_v4(*port), sv::testclient::ClientIdentity::from_secret(identity->secret), config);
    if (!client || !client->handshake(15s).pairing_code || client->wait_pairing_decision(20s) != true)
        return fail("pairing"), 1;
    sv::testclient::StreamOptions stream;
    stream.screen_width = 320;
    stream.screen_height = 180;
    stream.tail = sv::proto::StreamRequestTail{};
    stream.tail->client_limit = sv::proto::ClientLimit{320, 180, 5};
    client->request_stream(stream);
    if (!host.wait_for_output("status: Sorvala Host \u2014 Connected: bench", 30s)) return fail("session"), 1;

    // Device to host.
    double up = 0, up_rss = 0;
    {
        RssSampler rss(host.pid());
        const auto start = std::chrono::steady_clock::now();
        const auto id = client->send_file_from("up.bin", bytes, fill);
        const auto sent = client->wait_file_sent(id, 1800s);
        const double elapsed = seconds_since(start);
        up_rss = rss.growth_mib();
        std::printf("host resident set at start: %.1f MiB\n", rss.start_mib());
        if (!sent || sent->state != sv::testclient::SendState::done) fail("upload");
        if (sent)
            std::printf("device to host: %llu of %llu chunks sent again\n",
                        static_cast<unsigned long long>(sent->chunks_resent),
                        static_cast<unsigned long long>((bytes + CHUNK - 1) / CHUNK));
        up = static_cast<double>(bytes) / MIB / elapsed;
    }
    if (!file_is_pattern(downloads / "up.bin", bytes)) fail("uploaded bytes");
    fs::remove(downloads / "up.bin");

    // Host to device.
    double down = 0, down_rss = 0;
    std::atomic<std::uint64_t> wrong{0};
    client->with_files([&](sv::testclient::FileExchange& files) {
        files.set_chunk_hook([&](std::uint32_t, std::uint64_t offset, sv::proto::ByteView chunk) {
            for (std::size_t i = 0; i < chunk.size(); ++i)
                if (chunk[i] != pattern_byte(offset + i)) ++wrong;
        });
    });
    if (!write_pattern_file(outgoing / "down.bin", bytes)) return fail("source file"), 1;
    {
        RssSampler rss(host.pid());
        const auto start = std::chrono::steady_clock::now();
        host.write("send " + (outgoing / "down.bin").string() + "\n");
        const auto got = client->wait_file_received({}, 1800s);
        const double elapsed = seconds_since(start);
        down_rss = rss.growth_mib();
        if (!got || got->state != sv::testclient::ReceiveState::done || got->size != bytes) fail("download");
        down = static_cast<double>(bytes) / MIB / elapsed;
    }
    if (wrong != 0) fail("downloaded bytes");
    fs::remove(outgoing / "down.bin");
    client.reset();
    host.write("19\n");
    host.wait_exit(30s);

    const StoreEnd end = store_end(env.root / "store", bytes);
    std::printf("device to host: %.1f MiB/s (%.0f%% of the bound), resident set grew %.1f MiB\n", up, 100 * up / bound,
                up_rss);
    std::printf("host to device: %.1f MiB/s (%.0f%% of the bound), resident set grew %.1f MiB\n", down,
                100 * down / bound, down_rss);
    std::printf(
        "download store, end of %llu MiB: the disk thread's last writes, flushes and move %.1f ms; "
        "the longest call of the server's thread %.2f ms\n",
        static_cast<unsigned long long>(mib), end.to_outcome_ms, end.longest_call_ms);
    std::printf("load average at end: ");
    std::fflush(stdout);
    std::system("cut -d' ' -f1-3 /proc/loadavg");
    if (up < bound / 2) fail("device to host below half the bound");
    if (down < bound / 2) fail("host to device below half the bound");
    if (up_rss > 32 || down_rss > 32) fail("resident set grew by more than 32 MiB");
    if (end.to_outcome_ms < 0) fail("store finish");
    std::error_code ec;
    fs::remove_all(env.root, ec);
    return failures == 0 ? 0 : 1;
}
