// End to end: files both ways between the real sorvala-host program and the project's test
// client over loopback, what lands in the downloads folder, what the console shows, and that
// nothing partial is left after loss, a cut connection, a full disk or a killed host.
//
// The program is this build's, or the command line in SORVALA_HOST_COMMAND: scripts/test-windows
// runs these cases against the Windows program under Wine, over the files port's Win32 side.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "app_e2e_program.hpp"
#include "app_e2e_client.hpp"
#include "app_e2e_support.hpp"
#include "sv-testclient/client.hpp"
#include "sv-testclient/lossy_relay.hpp"

namespace sorvala::e2e {
namespace {

using sv::proto::Bytes;
using sv::testclient::ReceiveState;
using sv::testclient::SendState;

const ProgramUnderTest TESTED = program_under_test(PROGRAM);
const auto TESTED_START_TIMEOUT = TESTED.start_timeout(START_TIMEOUT);

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool has_partial(const fs::path& folder) {
    for (const auto& name : names_in(folder))
        if (name.starts_with(".sorvala-")) return true;
    return false;
}

class FilesE2e : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "sv-files-e2e-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        env_.root = pattern;
        env_.create();
        TESTED.add_environment(env_);
        data_ = env_.root / "data";
        downloads_ = env_.root / "downloads";
        outgoing_ = env_.root / "outgoing";
        fs::create_directories(outgoing_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(env_.root, ec);
    }

    std::vector<std::string> host_args() const {
        return TESTED.args({"--synthetic", "--console", "--auto-approve", "--no-announce", "--port", "0", "--data-dir",
                            TESTED.path(data_), "--downloads", TESTED.path(downloads_)});
    }

    // Starts the host, pairs a client (through `relay_to` when given) and starts its
    // session with a small, slow stream so that the transfers have the machine.
    void start(std::function<sv::testclient::SocketAddress(std::uint16_t)> relay_to = {}) {
        host_ = std::make_unique<HostProcess>(TESTED.program, host_args(), env_);
        ASSERT_TRUE(host_->started());
        const auto port = host_->wait_for_port(TESTED_START_TIMEOUT);
        ASSERT_TRUE(port) << host_->out() << host_->err();
        connect(relay_to ? relay_to(*port) : sv::testclient::SocketAddress::loopback_v4(*port));
    }

    void connect(const sv::testclient::SocketAddress& to) {
        const auto identity = ClientIdentity::generate();
        ASSERT_TRUE(identity);
        identity_secret_ = identity->secret;
        ClientConfig config;
        config.device_name = "files-client";
        config.files = files_config_;
        std::string error;
        client_ = TestClient::open(to, ClientIdentity::from_secret(identity->secret), config, &error);
        ASSERT_NE(client_, nullptr) << error;
        const auto shake = client_->handshake(15s);
        ASSERT_TRUE(shake.pairing_code) << shake.failure;
        ASSERT_EQ(client_->wait_pairing_decision(20s), std::optional<bool>(true));
        ASSERT_TRUE(client_->request_stream(small_slow_stream()));
        ASSERT_TRUE(host_->wait_for_output("status: Sorvala Host \u2014 Connected: files-client", 20s)) << host_->out();
    }

    HostEnvironment env_;
    fs::path data_, downloads_, outgoing_;
    std::unique_ptr<HostProcess> host_;
    std::unique_ptr<TestClient> client_;
    sv::testclient::FileExchangeConfig files_config_;
    sv::crypto::SecretKey identity_secret_;
};

TEST_F(FilesE2e, FilesFromTheDeviceLandByteExactUnderCleanNamesWithTheNotification) {
    ASSERT_NO_FATAL_FAILURE(start());
    struct Item {
        std::string offered;
        std::string stored;
        std::size_t size;
        // Where Windows stores it otherwise: its file names ignore case.
        std::string stored_on_windows = {};
    };
    std::string e300, e120;
    for (int i = 0; i < 300; ++i) e300 += "\u00e9";
    for (int i = 0; i < 120; ++i) e120 += "\u00e9";  // 240 bytes
    const std::vector<Item> items = {
        {"empty.txt", "empty.txt", 0},
        {"one.bin", "one.bin", 1},
        {"exact.bin", "exact.bin", 1100},
        {"over.bin", "over.bin", 1101},
        {"big.bin", "big.bin", 5 * 1024 * 1024 + 1},
        {"../../x", "-..-x", 10},
        {"..\\x", "-x", 11},
        {"C:\\x", "C--x", 12},
        {"/etc/x", "-etc-x", 13},
        {std::string("a\0b", 3), "a-b", 14},
        {"CON", "_CON", 15},
        {"nul.txt", "_nul.txt", 16},
        {"x. . ", "x", 17},
        {"invoice\u202Efdp.exe", "invoice-fdp.exe", 18},
        {e300, e120, 19},
        {"Report.pdf", "Report.pdf", 20},
        {"report.pdf", "report.pdf", 21, "report 2.pdf"},
    };
    std::size_t seen = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        Item item = items[i];
        if (TESTED.under_wine && !item.stored_on_windows.empty()) item.stored = item.stored_on_windows;
        SCOPED_TRACE(item.stored);
        const Bytes data = pattern(item.size, static_cast<std::uint8_t>(i));
        const auto id = client_->send_file(item.offered, data);
        const auto sent = client_->wait_file_sent(id, 60s);
        ASSERT_TRUE(sent) << host_->out();
        ASSERT_EQ(sent->state, SendState::done) << host_->out();
        const auto line = host_->wait_for_output("File received: " + TESTED.path(downloads_ / item.stored), 15s, seen);
        ASSERT_TRUE(line) << host_->out();
        seen = *line;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(downloads_ / item.stored)));
        EXPECT_TRUE(read_bytes(downloads_ / item.stored) == data);
    }
    EXPECT_EQ(names_in(downloads_).size(), items.size());  // one file each, nothing beside
    EXPECT_FALSE(has_partial(downloads_));
    EXPECT_TRUE(host_->wait_for_output("notification: File received: Received big.bin in Downloads", 5s))
        << host_->out();
    // One notification for each file (the front end may print the last ones a little later).
    const auto notes = [&] {
        const std::string out = host_->out();
        std::size_t n = 0;
        for (auto at = out.find("notification: File received: Received "); at != std::string::npos;
             at = out.find("notification: File received: Received ", at + 1))
            ++n;
        return n;
    };
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (notes() < items.size() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(notes(), items.size()) << host_->out();
}

TEST_F(FilesE2e, SendDeliversAFileToTheDeviceWithTheLogLines) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Bytes data = pattern(5 * 1024 * 1024, 7);
    const fs::path path = outgoing_ / "report five.bin";
    write_bytes(path, data);
    host_->write("send   " + TESTED.path(path) + "  \n");
    ASSERT_TRUE(host_->wait_for_output("Sending report five.bin (5242880 bytes)", 15s)) << host_->out();
    Bytes received;
    const auto file = client_->wait_file_received({}, 60s, &received);
    ASSERT_TRUE(file) << host_->out();
    EXPECT_EQ(file->state, ReceiveState::done);
    EXPECT_EQ(file->name, "report five.bin");
    EXPECT_EQ(file->size, data.size());
    EXPECT_TRUE(received == data);
    EXPECT_TRUE(host_->wait_for_output("Sent report five.bin", 15s)) << host_->out();
    // A folder is not a file.
    host_->write("send " + TESTED.path(outgoing_) + "\n");
    EXPECT_TRUE(host_->wait_for_output("Can't open " + TESTED.path(outgoing_) + ": not a file", 15s)) << host_->out();
}

TEST_F(FilesE2e, BothWaysThroughALossyRelayAndACutThatLeavesNothingPartial) {
    std::unique_ptr<sv::testclient::LossyRelay> relay;
    ASSERT_NO_FATAL_FAILURE(start([&](std::uint16_t port) {
        sv::testclient::RelayConfig config;
        config.upstream = sv::testclient::SocketAddress::loopback_v4(port);
        config.to_host = {0.05, 11, 200};  // chunks and nothing of the handshake
        config.to_client = {0.05, 12, 200};
        std::string error;
        relay = sv::testclient::LossyRelay::start(config, &error);
        EXPECT_NE(relay, nullptr) << error;
        return relay ? relay->address() : sv::testclient::SocketAddress::loopback_v4(port);
    }));
    const Bytes up = pattern(2 * 1024 * 1024 + 3, 1), down = pattern(1536 * 1024 + 5, 2);
    write_bytes(outgoing_ / "down.bin", down);
    host_->write("send " + TESTED.path(outgoing_ / "down.bin") + "\n");
    const auto up_id = client_->send_file("up.bin", up);
    Bytes received;
    const auto file = client_->wait_file_received({}, 90s, &received);
    ASSERT_TRUE(file) << host_->out();
    EXPECT_TRUE(received == down);
    const auto sent = client_->wait_file_sent(up_id, 90s);
    ASSERT_TRUE(sent && sent->state == SendState::done) << host_->out();
    EXPECT_TRUE(read_bytes(downloads_ / "up.bin") == up);
    const auto counters = relay->counters();
    EXPECT_GT(counters.to_host_dropped, 0u);
    EXPECT_GT(counters.to_client_dropped, 0u);

    // Now the connection is cut in the middle of a transfer each way.
    write_bytes(outgoing_ / "cut-down.bin", pattern(60 * 1024 * 1024, 3));
    const std::size_t from = host_->out().size();
    host_->write("send " + TESTED.path(outgoing_ / "cut-down.bin") + "\n");
    client_->send_file_from("cut-up.bin", 200 * 1024 * 1024, [](std::uint64_t, std::span<std::uint8_t> out) {
        std::fill(out.begin(), out.end(), 0x5A);
    });
    // Both are under way: a partial file exists, the device has chunks of the other.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool underway = false;
    while (!underway && std::chrono::steady_clock::now() < deadline) {
        bool receiving = false;
        client_->with_files([&](sv::testclient::FileExchange& files) {
            for (const auto id : files.received_ids())
                if (auto f = files.received(id); f && f->name == "cut-down.bin" && f->chunks_received > 100)
                    receiving = true;
        });
        underway = receiving && has_partial(downloads_);
        if (!underway) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(underway) << host_->out();
    relay->stop();
    EXPECT_TRUE(host_->wait_for_output("Transfer of cut-down.bin failed: ", 40s, from)) << host_->out();
    EXPECT_TRUE(host_->wait_for_output("Transfer of cut-up.bin failed: ", 40s, from)) << host_->out();
    EXPECT_FALSE(has_partial(downloads_));
    EXPECT_FALSE(fs::exists(downloads_ / "cut-up.bin"));
}

TEST_F(FilesE2e, AFullDiskEndsTheTransferAndAKilledHostLeavesNoLeftoverAtTheNextStart) {
    // The host may write files of at most 1 MiB, and is not killed for trying more.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
    rlimit small{1024 * 1024, old.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    host_ = std::make_unique<HostProcess>(TESTED.program, host_args(), env_);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    ASSERT_EQ(::sigaction(SIGXFSZ, &before, nullptr), 0);
    const auto port = host_->wait_for_port(TESTED_START_TIMEOUT);
    ASSERT_TRUE(port) << host_->out() << host_->err();
    ASSERT_NO_FATAL_FAILURE(connect(sv::testclient::SocketAddress::loopback_v4(*port)));

    const auto id = client_->send_file("large.bin", pattern(3 * 1024 * 1024, 4));
    const auto sent = client_->wait_file_sent(id, 60s);
    ASSERT_TRUE(sent) << host_->out();
    EXPECT_EQ(sent->state, SendState::declined);  // the host's FileEnd
    EXPECT_TRUE(host_->wait_for_output("Transfer of large.bin failed: couldn't write", 15s)) << host_->out();
    EXPECT_FALSE(has_partial(downloads_));
    EXPECT_FALSE(fs::exists(downloads_ / "large.bin"));

    // Killed in the middle of a transfer (an offer and one chunk of it, sent raw), the host
    // leaves its temporary file behind...
    ASSERT_TRUE(client_->send(sv::proto::FileOffer{0x7000, sv::proto::FileOfferKind::File, 500'000, "never.bin"}));
    ASSERT_TRUE(client_->send(sv::proto::FileChunk{0x7000, 3, Bytes(1100, 1)}));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!has_partial(downloads_) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(has_partial(downloads_));
    host_.reset();  // SIGKILL
    client_.reset();
    ASSERT_TRUE(has_partial(downloads_));
    // ...which the next start deletes.
    HostProcess again(TESTED.program, host_args(), env_);
    ASSERT_TRUE(again.wait_for_port(TESTED_START_TIMEOUT)) << again.err();
    EXPECT_FALSE(has_partial(downloads_));
    EXPECT_FALSE(fs::exists(downloads_ / "never.bin"));
    again.write("19\n");
    EXPECT_EQ(again.wait_exit(20s), std::optional<int>(0));
}

// The received files whose names start with `prefix`.
std::size_t files_named(const fs::path& folder, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& name : names_in(folder)) n += name.starts_with(prefix);
    return n;
}

// Empty files offered all at once by a client that resends each offer every 250 ms until it
// is answered: while the host is held for 0.6 s (a busy PC), and with final acknowledgements
// lost on the way, each file lands once.
TEST_F(FilesE2e, EmptyFilesOfferedAtOnceLandOnceEachWhateverIsResent) {
    files_config_.lose_final_acks = 5;
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case {
        const char* prefix;
        int files;
        bool hold_host;
    };
    for (const Case c : {Case{"all-", 500, false}, Case{"held-", 100, true}}) {
        SCOPED_TRACE(c.prefix);
        if (c.hold_host) {
            ASSERT_EQ(::kill(host_->pid(), SIGSTOP), 0);
        }
        std::vector<std::uint32_t> ids;
        for (int i = 0; i < c.files; ++i) ids.push_back(client_->send_file(c.prefix + std::to_string(i) + ".txt", {}));
        if (c.hold_host) {
            std::this_thread::sleep_for(600ms);  // the offers are sent again meanwhile
            ASSERT_EQ(::kill(host_->pid(), SIGCONT), 0);
        }
        std::uint64_t resent = 0;
        for (const auto id : ids) {
            const auto sent = client_->wait_file_sent(id, 60s);
            ASSERT_TRUE(sent) << host_->out();
            EXPECT_EQ(sent->state, SendState::done);
            resent += sent->offers_resent;
        }
        EXPECT_GT(resent, 0u) << "no offer was sent again: nothing was tried";
        EXPECT_EQ(files_named(downloads_, c.prefix), static_cast<std::size_t>(c.files));
    }
    EXPECT_FALSE(has_partial(downloads_));
}

// A file whose final acknowledgement the device missed; the device reconnects from another
// port, which takes the session over, and its late offer and chunk arrive there: they bring
// the final acknowledgement again, and the file is not stored a second time.
TEST_F(FilesE2e, ALateOfferAndChunkAfterATakeoverBringTheFinalAcknowledgementAndNoSecondCopy) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto port = host_->wait_for_port(START_TIMEOUT);
    ASSERT_TRUE(port);
    const Bytes data = pattern(3000, 9);
    const sv::proto::FileOffer offer{0x4B00, sv::proto::FileOfferKind::File, data.size(), "tk.bin"};
    ASSERT_TRUE(client_->send(offer));
    ASSERT_TRUE(client_->wait_for<sv::proto::FileStatus>(15s)) << "the acceptance";
    for (std::uint32_t i = 0; i < 3; ++i) {
        const std::size_t at = std::size_t{i} * 1100;
        ASSERT_TRUE(client_->send(
            sv::proto::FileChunk{offer.transfer_id, i,
                                 Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                                       data.begin() + static_cast<std::ptrdiff_t>(std::min(at + 1100, data.size())))}));
    }
    ASSERT_TRUE(host_->wait_for_output("File received: " + TESTED.path(downloads_ / "tk.bin"), 20s)) << host_->out();
    // The same device, from a new port: its stream request takes the session over.
    client_.reset();
    ClientConfig config;
    config.device_name = "files-client";
    auto back = TestClient::open(sv::testclient::SocketAddress::loopback_v4(*port),
                                 ClientIdentity::from_secret(identity_secret_), config);
    ASSERT_NE(back, nullptr);
    ASSERT_TRUE(back->handshake(15s).already_paired);
    ASSERT_TRUE(back->request_stream(small_slow_stream()));
    ASSERT_TRUE(back->wait_for<sv::proto::StreamFormat>(30s)) << host_->out();
    ASSERT_TRUE(back->send(offer));
    ASSERT_TRUE(back->send(sv::proto::FileChunk{offer.transfer_id, 2, Bytes(data.begin() + 2200, data.end())}));
    for (int answer = 0; answer < 2; ++answer) {
        const auto status = back->wait_for<sv::proto::FileStatus>(15s);
        ASSERT_TRUE(status) << host_->out();
        EXPECT_EQ(*status, (sv::proto::FileStatus{offer.transfer_id, 3, 0, 0}));
    }
    EXPECT_EQ(names_in(downloads_), std::vector<std::string>{"tk.bin"});
    EXPECT_TRUE(read_bytes(downloads_ / "tk.bin") == data);
}

// Pings the host from a client every 10 ms, each timed until its Pong, while it lives.
class PingTimer {
public:
    explicit PingTimer(TestClient& client) : client_(client) {
        thread_ = std::thread([this] {
            while (!stop_) {
                const auto sent = std::chrono::steady_clock::now();
                const bool answered = client_.ping_pong(10s);
                const auto rtt = std::chrono::steady_clock::now() - sent;
                {
                    std::lock_guard lock(mutex_);
                    worst_ = std::max(worst_, answered ? rtt : std::chrono::steady_clock::duration(10s));
                    ++count_;
                }
                std::this_thread::sleep_until(sent + 10ms);
            }
        });
    }
    ~PingTimer() { stop(); }
    // The worst round trip, and how many Pings there were.
    std::pair<std::chrono::milliseconds, int> stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(mutex_);
        return {std::chrono::duration_cast<std::chrono::milliseconds>(worst_), count_};
    }

private:
    TestClient& client_;
    std::mutex mutex_;
    std::chrono::steady_clock::duration worst_{};
    int count_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The host's disk is slow (the files port's simulated one: every flush takes 2 s, every write
// 10 times what the sender needs for as many bytes, and a read 2 s per MiB): while a file
// completes, while 500 empty files land, while a file arrives far faster than the disk takes
// it, and while a file read from that disk goes to the device, every Ping is
// answered in a small part of one flush, the sender is held back, and every file lands whole.
// (That what waits for the disk stays bounded is the download store's test; the memory of
// this sanitizer build says nothing of it.)
TEST_F(FilesE2e, OverASlowDiskEveryPingIsAnsweredQuicklyWhileFilesLand) {
    if (TESTED.under_wine) GTEST_SKIP() << "the slow disk is the Linux files port's simulation";
    constexpr auto FLUSH = 2000ms;
    constexpr std::uint64_t MIB = 1 << 20;
    const Bytes big = pattern(8 * MIB + 5, 3);
    // The sender's pace over this program with the disk as it is, in this run.
    ASSERT_NO_FATAL_FAILURE(start());
    auto started = std::chrono::steady_clock::now();
    auto sent = client_->wait_file_sent(client_->send_file("pace.bin", big), 120s);
    ASSERT_TRUE(sent && sent->state == SendState::done) << host_->out();
    const auto fast = std::chrono::steady_clock::now() - started;
    client_.reset();
    host_->write("19\n");
    ASSERT_EQ(host_->wait_exit(30s), std::optional<int>(0));
    const auto write_ms =
        std::max<long long>(1, 10 * std::chrono::duration_cast<std::chrono::milliseconds>(fast).count() /
                                   static_cast<long long>(big.size() / MIB));
    constexpr auto READ_PER_MIB = FLUSH;  // for the file sent to the device
    env_.extra.push_back("SORVALA_SLOW_DISK=flush=" + std::to_string(FLUSH.count()) +
                         ",write=" + std::to_string(write_ms) + ",read=" + std::to_string(READ_PER_MIB.count()));
    ASSERT_NO_FATAL_FAILURE(start());

    {
        SCOPED_TRACE("a file completes");
        PingTimer pings(*client_);
        const Bytes data = pattern(3 * MIB, 4);
        sent = client_->wait_file_sent(client_->send_file("one.bin", data), 120s);
        ASSERT_TRUE(sent && sent->state == SendState::done) << host_->out();
        const auto [worst, count] = pings.stop();
        EXPECT_LT(worst, FLUSH / 4) << count << " pings";
        EXPECT_TRUE(read_bytes(downloads_ / "one.bin") == data);
    }
    {
        SCOPED_TRACE("500 empty files land");
        PingTimer pings(*client_);
        std::vector<std::uint32_t> ids;
        for (int i = 0; i < 500; ++i) ids.push_back(client_->send_file("e" + std::to_string(i) + ".txt", {}));
        for (const auto id : ids) {
            sent = client_->wait_file_sent(id, 120s);
            ASSERT_TRUE(sent && sent->state == SendState::done) << host_->out();
        }
        const auto [worst, count] = pings.stop();
        EXPECT_LT(worst, FLUSH / 4) << count << " pings";
        EXPECT_EQ(files_named(downloads_, "e"), 500u);
    }
    {
        SCOPED_TRACE("the disk ten times slower than the sender");
        PingTimer pings(*client_);
        started = std::chrono::steady_clock::now();
        sent = client_->wait_file_sent(client_->send_file("flood.bin", big), 300s);
        const auto slow = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(sent && sent->state == SendState::done) << host_->out();
        const auto [worst, count] = pings.stop();
        EXPECT_LT(worst, FLUSH / 4) << count << " pings";
        EXPECT_GT(slow, 5 * fast) << "the disk held the sender back";
        EXPECT_TRUE(read_bytes(downloads_ / "flood.bin") == big);
    }
    {
        SCOPED_TRACE("a file to the device read from the slow disk");
        const Bytes data = pattern(2 * MIB + 7, 5);
        write_bytes(outgoing_ / "down.bin", data);
        PingTimer pings(*client_);
        host_->write("send " + TESTED.path(outgoing_ / "down.bin") + "\n");
        Bytes received;
        const auto got = client_->wait_file_received({}, 120s, &received);
        ASSERT_TRUE(got && got->state == ReceiveState::done) << host_->out();
        const auto [worst, count] = pings.stop();
        EXPECT_LT(worst, FLUSH / 4) << count << " pings";
        EXPECT_TRUE(received == data);
    }
}

}  // namespace
}  // namespace sorvala::e2e
