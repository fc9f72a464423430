// End to end: what a paired device or a stranger can throw at the real sorvala-host program
// over loopback, driven by the project's test client: thousands of files of one name, and a
// stranger's flood of hellos while the user's own device reconnects.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>

#include "app_e2e_program.hpp"
#include "app_e2e_support.hpp"
#include "sv-testclient/client.hpp"
#include "sv-testclient/hello_flood.hpp"

namespace sorvala::e2e {
namespace {

using sv::testclient::ClientCore;
using sv::testclient::SendState;
using sv::testclient::SocketAddress;
using Clock = std::chrono::steady_clock;

// User and system CPU time the process has used so far, in seconds.
std::optional<double> cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 2));
    std::string skipped;
    for (int field = 3; field <= 13; ++field) rest >> skipped;
    unsigned long long user = 0, system = 0;
    if (!(rest >> user >> system)) return std::nullopt;
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class FloodsE2e : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "sv-floods-e2e-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        env_.root = pattern;
        env_.create();
        // The received files go to a folder in memory where there is one: a disk that other
        // work keeps busy can take hundreds of milliseconds for one file's flush, and that
        // would hide what these tests measure (the server's own work per file).
        downloads_ = env_.root / "downloads";
        std::error_code ec;
        if (fs::is_directory("/dev/shm", ec)) {
            std::string memory = "/dev/shm/sv-floods-downloads-XXXXXX";
            if (::mkdtemp(memory.data())) downloads_ = memory;
        }
        host_ = std::make_unique<HostProcess>(
            PROGRAM,
            std::vector<std::string>{"--synthetic", "--console", "--auto-approve", "--no-announce", "--port", "0",
                                     "--data-dir", (env_.root / "data").string(), "--downloads", downloads_.string()},
            env_);
        ASSERT_TRUE(host_->started());
        const auto port = host_->wait_for_port(START_TIMEOUT);
        ASSERT_TRUE(port) << host_->out() << host_->err();
        host_address_ = SocketAddress::loopback_v4(*port);
        const auto identity = ClientIdentity::generate();
        ASSERT_TRUE(identity);
        secret_ = identity->secret;
    }
    void TearDown() override {
        host_.reset();
        std::error_code ec;
        fs::remove_all(downloads_, ec);
        fs::remove_all(env_.root, ec);
    }

    std::unique_ptr<TestClient> open_client() {
        ClientConfig config;
        config.device_name = "floods-client";
        std::string error;
        auto client = TestClient::open(host_address_, ClientIdentity::from_secret(secret_), config, &error);
        EXPECT_NE(client, nullptr) << error;
        return client;
    }

    // Pairs the device (the console allows it) and has it stored by its first sealed message.
    std::unique_ptr<TestClient> pair() {
        auto client = open_client();
        if (!client) return nullptr;
        const auto shake = client->handshake(15s);
        EXPECT_TRUE(shake.pairing_code) << shake.failure;
        EXPECT_EQ(client->wait_pairing_decision(20s), std::optional<bool>(true));
        EXPECT_TRUE(client->ping_pong(5s));
        return client;
    }

    HostEnvironment env_;
    fs::path downloads_;
    std::unique_ptr<HostProcess> host_;
    SocketAddress host_address_;
    sv::crypto::SecretKey secret_;
};

TEST_F(FloodsE2e, ThreeThousandFilesOfOneNameLandNumberedWhileThePingIsAnswered) {
    auto client = pair();
    ASSERT_TRUE(client);
    sv::testclient::StreamOptions stream;
    stream.screen_width = 320;
    stream.screen_height = 180;
    stream.tail = sv::proto::StreamRequestTail{};
    stream.tail->client_limit = sv::proto::ClientLimit{320, 180, 5};
    ASSERT_TRUE(client->request_stream(stream));
    ASSERT_TRUE(host_->wait_for_output("status: Sorvala Host \u2014 Connected: floods-client", 20s)) << host_->out();

    // A Ping every 2 ms throughout, each timed to its Pong (a second when none came), and
    // kept with the run it fell in.
    std::atomic<bool> stop{false};
    std::atomic<int> phase{0};
    std::mutex ping_mutex;
    std::vector<std::int64_t> ping_us[2];
    std::thread pinger([&] {
        while (!stop.load()) {
            const int in = phase.load();
            const auto sent = Clock::now();
            const bool answered = client->ping_pong(1s);
            const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count();
            {
                std::lock_guard lock(ping_mutex);
                ping_us[in].push_back(answered ? took : std::int64_t{1'000'000});
            }
            std::this_thread::sleep_for(2ms);
        }
    });

    // The files go a few at a time, as a phone sends them one after another: a ping waits
    // behind no more than those. Each run's host CPU time is measured, first of files with
    // distinct names, then of as many of one name.
    constexpr std::uint32_t files = 3000, in_flight = 4;
    const auto send_all = [&](const std::function<std::string(std::uint32_t)>& name_of) -> std::optional<double> {
        const std::optional<double> before = cpu_seconds(host_->pid());
        for (std::uint32_t done = 0; done < files; done += in_flight) {
            std::vector<std::uint32_t> ids;
            for (std::uint32_t i = 0; i < in_flight; ++i) ids.push_back(client->send_file(name_of(done + i + 1), {}));
            const bool ended = client->wait_until(
                [&](const ClientCore& core) {
                    for (const auto id : ids) {
                        const auto sent = core.files().sent(id);
                        if (!sent || sent->state == SendState::offered || sent->state == SendState::sending)
                            return false;
                    }
                    return true;
                },
                30s);
            if (!ended) {
                ADD_FAILURE() << "after " << done << " files";
                return std::nullopt;
            }
        }
        const std::optional<double> after = cpu_seconds(host_->pid());
        if (!before || !after) return std::nullopt;
        return *after - *before;
    };
    const auto distinct_cpu = send_all([](std::uint32_t i) { return "distinct " + std::to_string(i) + ".txt"; });
    phase.store(1);
    const auto same_cpu = send_all([](std::uint32_t) { return std::string("same.txt"); });
    stop.store(true);
    pinger.join();
    ASSERT_TRUE(distinct_cpu && same_cpu);

    // Every file landed under the next number of the one name, and nothing else is there.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(downloads_)) names.insert(e.path().filename().string());
    EXPECT_EQ(names.size(), 2 * files);
    EXPECT_TRUE(names.contains("same.txt"));
    for (std::uint32_t n = 2; n <= files; ++n) EXPECT_TRUE(names.contains("same " + std::to_string(n) + ".txt")) << n;
    RecordProperty("host_cpu_distinct_ms", static_cast<int>(*distinct_cpu * 1000));
    RecordProperty("host_cpu_same_ms", static_cast<int>(*same_cpu * 1000));
    // One name costs the host about what distinct names cost (the search from " 2" made it
    // some 20 times as much at 3000 files).
    EXPECT_LT(*same_cpu, 1.5 * *distinct_cpu)
        << "host CPU: " << *same_cpu << " s for one name, " << *distinct_cpu << " s for distinct names";

    // Every Ping was answered, and while files of one name arrived the Pong came as soon as
    // while distinct names did (the search held the server's lock ever longer per file, and
    // the Pong waited behind it). The runs are compared with each other rather than with a
    // fixed time, which a machine busy elsewhere can break in either run; the slowest Pongs
    // are kept as figures.
    const auto quantile = [](std::vector<std::int64_t> v, double q) {
        std::sort(v.begin(), v.end());
        return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
    };
    ASSERT_GE(ping_us[0].size(), 20u);
    ASSERT_GE(ping_us[1].size(), 20u);
    const std::int64_t p95[2] = {quantile(ping_us[0], 0.95), quantile(ping_us[1], 0.95)};
    const std::int64_t worst[2] = {quantile(ping_us[0], 1.0), quantile(ping_us[1], 1.0)};
    RecordProperty("ping_p95_distinct_us", static_cast<int>(p95[0]));
    RecordProperty("ping_p95_same_us", static_cast<int>(p95[1]));
    RecordProperty("ping_worst_distinct_us", static_cast<int>(worst[0]));
    RecordProperty("ping_worst_same_us", static_cast<int>(worst[1]));
    EXPECT_LT(worst[0], 1'000'000);
    EXPECT_LT(worst[1], 1'000'000);
    EXPECT_LE(p95[1], 2 * p95[0] + 5'000) << "95th percentile of the Pong's wait, one name against distinct names";
}

TEST_F(FloodsE2e, APairedDeviceReconnectsThroughAStrangersHelloFlood) {
    ASSERT_TRUE(pair());
    // Strangers from twenty other loopback addresses (more than the peer table holds, so
    // their hellos also push entries out), 600 hellos a second in all, for 10 s.
    sv::testclient::HelloFloodConfig config;
    config.per_second = 30;
    config.length = 10s;
    std::vector<std::unique_ptr<sv::testclient::HelloFlood>> floods;
    for (int i = 0; i < 20; ++i) {
        const std::string from = "127.0.0." + std::to_string(2 + i);
        std::string error;
        floods.push_back(
            sv::testclient::HelloFlood::start(*SocketAddress::parse(from, 0), host_address_, config, &error));
        ASSERT_NE(floods.back(), nullptr) << error;
    }
    const auto start = Clock::now();

    // The device comes back five times during the flood: each time let in within a second.
    for (const auto at : {1s, 3s, 5s, 7s, 9s}) {
        std::this_thread::sleep_until(start + at);
        auto client = open_client();
        ASSERT_TRUE(client);
        const auto asked = Clock::now();
        const auto shake = client->handshake(1s);
        const auto took = Clock::now() - asked;
        EXPECT_EQ(shake.state, ClientState::approved) << shake.failure;
        EXPECT_TRUE(shake.already_paired);
        EXPECT_LT(took, 1s);
        EXPECT_TRUE(client->ping_pong(1s));
    }

    std::uint64_t sent = 0, answered = 0;
    for (auto& flood : floods) {
        const auto counts = flood->wait();
        sent += counts.hellos_sent;
        answered += counts.host_hellos;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    RecordProperty("stranger_hellos_sent", static_cast<int>(sent));
    RecordProperty("stranger_host_hellos", static_cast<int>(answered));
    EXPECT_GT(sent, 5400u);
    // The strangers still get their 20 a second (and the 20 in hand at the start), no more.
    EXPECT_GE(static_cast<double>(answered), 0.75 * 20 * 10);
    EXPECT_LE(static_cast<double>(answered), 20 + 20 * seconds + 4);
}

}  // namespace
}  // namespace sorvala::e2e
