// How long the real sorvala-host program keeps a second paired device waiting while files
// land: that device sends a Ping every 10 ms and times each Pong, while the session's client
// moves files. The Pongs come from the same receive thread and lock as everything else of the
// session, so a stall anywhere under the lock shows in them.
//
//   bench-transfer-stalls [empty] [finish] [session] [apart] [--finish-mib N]
//
//   empty    500 empty files offered at once: the Pongs before and while they land, and how
//            many files landed (each once, or more when resent offers were stored again)
//   finish   a file (512 MiB) from the device while another writer fills the same disk: the
//            Pongs in the 3 s around its completion against those earlier in the transfer
//   session  a session that streams, takes input and clipboard texts, receives 33 files (up
//            to 50 MB) and sends two to the device with the console's send: the Pongs over it
//   apart    50 MB from the device alone, 50 MB to the device alone, and as control the
//            upload's rate of chunk datagrams for a transfer the host does not have (opened,
//            dispatched and ignored, without disk work): what is left there is the host's own
//            datagram path, not its disk calls
//
// The program is this build's, or SORVALA_HOST_COMMAND (the Windows program under Wine).
// Prints the figures (a Ping without its Pong within 5 s counts as lost: under an overload the
// socket drops datagrams); exits with 1 when a transfer fails.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app_e2e_support.hpp"
#include "sv-testclient/client.hpp"

#ifndef SORVALA_HOST_PATH
#error "SORVALA_HOST_PATH must name the program under test"
#endif

namespace {

using namespace std::chrono_literals;
using sorvala::e2e::HostEnvironment;
using sorvala::e2e::HostProcess;
using sv::testclient::SocketAddress;
using sv::testclient::TestClient;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const sorvala::e2e::ProgramUnderTest PROGRAM = sorvala::e2e::program_under_test(SORVALA_HOST_PATH);

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Pings every 10 ms, each after the Pong of the one before (or its time-out of 5 s).
class Pinger {
public:
    struct Sample {
        Clock::time_point sent;
        double rtt_ms;  // 5000 and more: no Pong
    };
    explicit Pinger(TestClient& client) : client_(client) {
        thread_ = std::thread([this] {
            while (!stop_) {
                const auto sent = Clock::now();
                const bool answered = client_.ping_pong(5s);
                const double rtt = answered ? ms_between(sent, Clock::now()) : 5000.0;
                {
                    std::lock_guard lock(mutex_);
                    samples_.push_back({sent, rtt});
                }
                std::this_thread::sleep_until(sent + 10ms);
            }
        });
    }
    ~Pinger() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // The samples sent in [from, to).
    std::vector<double> between(Clock::time_point from, Clock::time_point to) const {
        std::lock_guard lock(mutex_);
        std::vector<double> out;
        for (const Sample& s : samples_)
            if (s.sent >= from && s.sent < to) out.push_back(s.rtt_ms);
        return out;
    }

private:
    TestClient& client_;
    mutable std::mutex mutex_;
    std::vector<Sample> samples_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Figures {
    std::size_t count = 0;
    std::size_t lost = 0;  // no Pong within 5 s: the Ping or its Pong was dropped
    double p50 = 0, p99 = 0, worst = 0;
};

Figures figures_of(std::vector<double> v) {
    Figures f;
    f.count = v.size();
    f.lost = static_cast<std::size_t>(std::erase_if(v, [](double rtt) { return rtt >= 5000.0; }));
    if (v.empty()) return f;
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1)))]; };
    f.p50 = at(0.5);
    f.p99 = at(0.99);
    f.worst = v.back();
    return f;
}

void print_pongs(const char* what, const std::vector<double>& rtts) {
    const Figures f = figures_of(rtts);
    std::printf("  %-44s %5zu Pings, %3zu lost; Pongs: median %7.2f ms, p99 %7.2f ms, worst %7.2f ms\n", what, f.count,
                f.lost, f.p50, f.p99, f.worst);
}

std::size_t files_in(const fs::path& folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (!e.path().filename().string().starts_with(".sorvala-")) ++n;
    return n;
}

void fill(std::uint64_t offset, std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((offset + i) * 131 >> 3);
}

// The program with its session's client and the second, pinging device.
class Bench {
public:
    explicit Bench(const char* name) {
        std::string pattern = (fs::temp_directory_path() / ("sv-stalls-" + std::string(name) + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) return;
        env_.root = pattern;
        env_.create();
        PROGRAM.add_environment(env_);
        downloads = env_.root / "downloads";
        outgoing = env_.root / "outgoing";
        fs::create_directories(outgoing);
        host = std::make_unique<HostProcess>(
            PROGRAM.program,
            PROGRAM.args({"--synthetic", "--console", "--auto-approve", "--no-announce", "--port", "0", "--data-dir",
                          PROGRAM.path(env_.root / "data"), "--downloads", PROGRAM.path(downloads)}),
            env_);
        const auto port = host->wait_for_port(PROGRAM.start_timeout(60s));
        if (!port) return;
        session = join("session", *port, true);
        pinging = join("pinger", *port, false);
    }
    ~Bench() {
        session.reset();
        pinging.reset();
        if (host) {
            host->write("19\n");
            host->wait_exit(30s);
        }
        std::error_code ec;
        if (!env_.root.empty()) fs::remove_all(env_.root, ec);
    }
    bool ready() const { return session && pinging; }

    std::unique_ptr<HostProcess> host;
    std::unique_ptr<TestClient> session;
    std::unique_ptr<TestClient> pinging;
    fs::path downloads, outgoing;

private:
    std::unique_ptr<TestClient> join(const std::string& name, std::uint16_t port, bool stream) {
        sv::testclient::ClientConfig config;
        config.device_name = name;
        config.files.keep_received = false;
        auto client =
            TestClient::open(SocketAddress::loopback_v4(port), *sv::testclient::ClientIdentity::generate(), config);
        if (!client || !client->handshake(20s).pairing_code || client->wait_pairing_decision(30s) != true)
            return nullptr;
        if (stream) {
            // A small, slow stream, so that the files have the machine.
            sv::testclient::StreamOptions small;
            small.screen_width = 320;
            small.screen_height = 180;
            small.tail = sv::proto::StreamRequestTail{};
            small.tail->client_limit = sv::proto::ClientLimit{320, 180, 5};
            client->request_stream(small);
            if (!host->wait_for_output("status: Sorvala Host \u2014 Connected: " + name, 30s)) return nullptr;
        }
        if (!client->ping_pong(10s)) return nullptr;
        return client;
    }

    HostEnvironment env_;
};

int failures = 0;
void fail(const char* what) {
    std::printf("FAILED: %s\n", what);
    ++failures;
}

void empty_files() {
    constexpr std::size_t FILES = 500;
    std::printf("empty: %zu empty files offered at once\n", FILES);
    Bench b("empty");
    if (!b.ready()) return fail("empty: start");
    Pinger pinger(*b.pinging);
    std::this_thread::sleep_for(2s);
    const auto start = Clock::now();
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < FILES; ++i)
        ids.push_back(b.session->send_file("empty " + std::to_string(i) + ".txt", {}));
    std::size_t done = 0;
    for (const auto id : ids)
        if (auto sent = b.session->wait_file_sent(id, 120s); sent && sent->state == sv::testclient::SendState::done)
            ++done;
    const auto end = Clock::now();
    std::this_thread::sleep_for(1s);
    pinger.stop();
    print_pongs("in the 2 s before", pinger.between(start - 2s, start));
    print_pongs("while they land", pinger.between(start, end));
    std::printf("  %zu of %zu sent in %.0f ms; %zu files in the downloads folder\n", done, FILES,
                ms_between(start, end), files_in(b.downloads));
    if (done != FILES) fail("empty: not every file was sent");
}

// Writes to the disk of `folder` as fast as it takes, flushing every 64 MiB, while it lives.
class DiskWriter {
public:
    explicit DiskWriter(const fs::path& folder) {
        thread_ = std::thread([this, path = folder / "writer.bin"] {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) return;
            std::vector<std::uint8_t> block(8 << 20, 0x42);
            std::uint64_t at = 0;
            while (!stop_) {
                if (::pwrite(fd, block.data(), block.size(), static_cast<off_t>(at)) < 0) break;
                at += block.size();
                if (at % (64 << 20) == 0) ::fdatasync(fd);
                if (at >= (2ull << 30)) at = 0;
            }
            ::close(fd);
            ::unlink(path.c_str());
        });
    }
    ~DiskWriter() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void finishing_file(std::uint64_t mib) {
    std::printf("finish: a %llu MiB file from the device while another writer fills the same disk\n",
                static_cast<unsigned long long>(mib));
    Bench b("finish");
    if (!b.ready()) return fail("finish: start");
    Pinger pinger(*b.pinging);
    std::this_thread::sleep_for(1s);
    const auto start = Clock::now();
    std::optional<sv::testclient::SentFile> sent;
    Clock::time_point done;
    {
        DiskWriter writer(b.downloads.parent_path());
        const auto id = b.session->send_file_from("big.bin", mib << 20, fill);
        sent = b.session->wait_file_sent(id, 1800s);
        done = Clock::now();
        std::this_thread::sleep_for(1500ms);
    }
    pinger.stop();
    if (!sent || sent->state != sv::testclient::SendState::done) return fail("finish: the file was not sent");
    std::printf("  sent in %.1f s\n", ms_between(start, done) / 1000);
    print_pongs("earlier in the transfer", pinger.between(start + 1s, done - 3s));
    print_pongs("in the 3 s around its completion", pinger.between(done - 1500ms, done + 1500ms));
}

void mixed_session() {
    std::printf("session: stream, input, clipboard texts, 33 files to the host and two to the device\n");
    Bench b("session");
    if (!b.ready()) return fail("session: start");
    for (const int i : {1, 2}) {
        std::vector<std::uint8_t> bytes(20 << 20);
        fill(static_cast<std::uint64_t>(i) << 30, bytes);
        sorvala::e2e::write_bytes(b.outgoing / ("down " + std::to_string(i) + ".bin"), bytes);
    }
    std::vector<std::uint64_t> sizes = {50'000'000, 20'000'000, 10'000'000};
    for (std::uint64_t i = 0; i < 30; ++i) sizes.push_back(1000 + i * i * 1111);
    Pinger pinger(*b.pinging);
    std::atomic<bool> busy{true};
    // Input and clipboard texts alongside, as a user's session has them.
    std::thread chatter([&] {
        std::uint16_t x = 0;
        for (int n = 0; busy; ++n) {
            b.session->send_input({sv::proto::input::Pointer{x, static_cast<std::uint16_t>(x / 2), 0}});
            x = static_cast<std::uint16_t>((x + 7) % 320);
            if (n % 50 == 0) b.host->write("copy clipboard text " + std::to_string(n) + "\n");
            std::this_thread::sleep_for(20ms);
        }
    });
    const auto start = Clock::now();
    std::size_t done = 0;
    for (std::size_t i = 0; i < sizes.size(); i += 3) {
        if (i == 3 || i == 18)
            b.host->write("send " + PROGRAM.path(b.outgoing / (i == 3 ? "down 1.bin" : "down 2.bin")) + "\n");
        std::vector<std::uint32_t> ids;
        for (std::size_t k = i; k < std::min(i + 3, sizes.size()); ++k)
            ids.push_back(b.session->send_file_from("up " + std::to_string(k) + ".bin", sizes[k], fill));
        for (const auto id : ids)
            if (auto sent = b.session->wait_file_sent(id, 600s); sent && sent->state == sv::testclient::SendState::done)
                ++done;
    }
    std::vector<std::uint32_t> known;
    for (int i = 0; i < 2; ++i) {
        const auto got = b.session->wait_file_received(known, 600s);
        if (!got || got->state != sv::testclient::ReceiveState::done) fail("session: a file to the device");
        if (got) known.push_back(got->id);
    }
    const auto end = Clock::now();
    busy = false;
    chatter.join();
    pinger.stop();
    std::printf("  %zu of %zu files to the host in %.1f s\n", done, sizes.size(), ms_between(start, end) / 1000);
    print_pongs("over the session", pinger.between(start, end));
    if (done != sizes.size()) fail("session: not every file reached the host");
}

// The two directions apart, and the control that tells the host's own datagram path from its
// disk calls: a 50 MB file from the device alone, a 50 MB file to the device alone, then as
// many chunk-sized datagrams a second as the upload carried, for a transfer the host does not
// have (each is opened and dispatched, and ignored: no store, no disk).
void directions_apart() {
    constexpr std::uint64_t BYTES = 50'000'000;
    std::printf("apart: %llu bytes each way alone, then the upload's datagrams without a transfer\n",
                static_cast<unsigned long long>(BYTES));
    Bench b("apart");
    if (!b.ready()) return fail("apart: start");
    {
        std::vector<std::uint8_t> bytes(BYTES);
        fill(0, bytes);
        sorvala::e2e::write_bytes(b.outgoing / "down.bin", bytes);
    }
    Pinger pinger(*b.pinging);
    std::this_thread::sleep_for(1s);
    const auto idle_end = Clock::now();
    const auto up_start = Clock::now();
    const auto sent = b.session->wait_file_sent(b.session->send_file_from("up.bin", BYTES, fill), 900s);
    const auto up_end = Clock::now();
    if (!sent || sent->state != sv::testclient::SendState::done) return fail("apart: the upload");
    b.host->write("send " + PROGRAM.path(b.outgoing / "down.bin") + "\n");
    const auto down_start = Clock::now();
    const auto got = b.session->wait_file_received({}, 900s);
    const auto down_end = Clock::now();
    if (!got || got->state != sv::testclient::ReceiveState::done) return fail("apart: the download");
    // The control, at the upload's rate of datagrams.
    const double chunks = static_cast<double>((BYTES + 1099) / 1100 + sent->chunks_resent);
    const double per_second = chunks / (ms_between(up_start, up_end) / 1000);
    const auto flood_start = Clock::now();
    const auto flood_for = up_end - up_start;
    std::uint32_t index = 0;
    while (Clock::now() - flood_start < flood_for) {
        const auto due = flood_start +
                         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(index / per_second));
        if (Clock::now() < due) {
            std::this_thread::sleep_until(due);
            continue;
        }
        b.session->send(sv::proto::FileChunk{0x7FFF0000, index++, sv::proto::Bytes(1100, 0x33)});
    }
    const auto flood_end = Clock::now();
    pinger.stop();
    std::printf("  upload %.1f s (%.0f datagrams/s), download %.1f s\n", ms_between(up_start, up_end) / 1000,
                per_second, ms_between(down_start, down_end) / 1000);
    print_pongs("idle, before", pinger.between(idle_end - 1s, idle_end));
    print_pongs("while the file comes from the device", pinger.between(up_start, up_end));
    print_pongs("while the file goes to the device", pinger.between(down_start, down_end));
    print_pongs("the upload's datagrams without a transfer", pinger.between(flood_start, flood_end));
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> cases;
    std::uint64_t finish_mib = 512;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--finish-mib" && i + 1 < argc)
            finish_mib = std::strtoull(argv[++i], nullptr, 10);
        else
            cases.push_back(a);
    }
    if (cases.empty()) cases = {"empty", "finish", "session", "apart"};
    std::printf("program: %s%s\n", PROGRAM.program.c_str(), PROGRAM.under_wine ? " (under Wine)" : "");
    std::printf("load average at start: ");
    std::fflush(stdout);
    std::system("cut -d' ' -f1-3 /proc/loadavg");
    for (const std::string& c : cases) {
        if (c == "empty")
            empty_files();
        else if (c == "finish")
            finishing_file(finish_mib);
        else if (c == "session")
            mixed_session();
        else if (c == "apart")
            directions_apart();
        else
            std::printf("unknown case %s\n", c.c_str());
    }
    std::printf("load average at end: ");
    std::fflush(stdout);
    std::system("cut -d' ' -f1-3 /proc/loadavg");
    return failures == 0 ? 0 : 1;
}
