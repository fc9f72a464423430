// End to end: files both ways between the real sorvala-host program and the project's test
// client over loopback, what lands in the downloads folder, what the console shows, and that
// nothing partial is left after loss, a cut connection, a full disk or a killed host.
//
// The program is this build's, or the command line in SORVALA_HOST_COMMAND: scripts/test-windows
// runs these cases against the Windows program under Wine, over the files port's Win32 side.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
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

constexpr std::uint64_t MIB = 1 << 20;
constexpr std::uint64_t GIB = 1ull << 30;
// The room the host keeps free on the downloads folder's volume: an offer that would leave
// less is declined.
constexpr std::uint64_t HOST_KEEPS_FREE = 512 * MIB;

std::string send_state_text(std::optional<SendState> state) {
    if (!state) return "unknown";
    switch (*state) {
        case SendState::offered:
            return "offered";
        case SendState::sending:
            return "sending";
        case SendState::done:
            return "done";
        case SendState::declined:
            return "declined";
        case SendState::gave_up:
            return "gave up";
    }
    return "?";
}

// ASAN_OPTIONS for a host whose memory a test measures: the sanitizer keeps no freed blocks
// aside (its quarantine would count as memory the program holds).
std::string asan_without_quarantine() {
    const char* kept = std::getenv("ASAN_OPTIONS");
    std::string options = kept != nullptr && *kept != '\0' ? std::string(kept) + ":" : std::string();
    return "ASAN_OPTIONS=" + options + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
}

// A field of /proc/PID/status in KiB (VmData: the memory the process asked for).
std::uint64_t status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field + ":")) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
    return 0;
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
        ASSERT_TRUE(client_->request_stream(stream_));
        ASSERT_TRUE(host_->wait_for_output("status: Sorvala Host \u2014 Connected: files-client", 20s)) << host_->out();
    }

    // A device that takes the session over: the one of `secret` (paired already when
    // `paired`, else paired now) from a new port.
    std::unique_ptr<TestClient> take_over(const sv::crypto::SecretKey& secret, const std::string& name, bool paired) {
        const auto port = host_->wait_for_port(START_TIMEOUT);
        EXPECT_TRUE(port);
        if (!port) return nullptr;
        ClientConfig config;
        config.device_name = name;
        auto device = TestClient::open(sv::testclient::SocketAddress::loopback_v4(*port),
                                       ClientIdentity::from_secret(secret), config);
        EXPECT_NE(device, nullptr);
        if (!device) return nullptr;
        const auto shake = device->handshake(15s);
        EXPECT_EQ(shake.already_paired, paired) << shake.failure;
        if (!paired) {
            EXPECT_EQ(device->wait_pairing_decision(20s), std::optional<bool>(true));
        }
        EXPECT_TRUE(device->request_stream(small_slow_stream()));
        EXPECT_TRUE(device->wait_for<sv::proto::StreamFormat>(30s)) << host_->out();
        return device;
    }

    fs::path log_file() const { return data_ / "host.log"; }

    HostEnvironment env_;
    fs::path data_, downloads_, outgoing_;
    std::unique_ptr<HostProcess> host_;
    std::unique_ptr<TestClient> client_;
    sv::testclient::FileExchangeConfig files_config_;
    sv::testclient::StreamOptions stream_ = small_slow_stream();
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
    constexpr std::uint64_t cut_up_size = 200 * MIB;
    // The host rightly declines a file that would leave its volume under the room it keeps
    // free; on a machine whose disk is that full this case cannot run.
    std::error_code space_error;
    const auto space = fs::space(downloads_, space_error);
    if (!space_error && space.available < cut_up_size + HOST_KEEPS_FREE + 64 * MIB)
        GTEST_SKIP() << "the volume of " << downloads_ << " has only " << space.available / MIB
                     << " MiB free, too little for a " << cut_up_size / MIB << " MiB file beside the "
                     << HOST_KEEPS_FREE / MIB << " MiB the host keeps free";
    const std::size_t from = host_->out().size();
    host_->write("send " + TESTED.path(outgoing_ / "cut-down.bin") + "\n");
    const auto cut_up_id = client_->send_file_from(
        "cut-up.bin", cut_up_size,
        [](std::uint64_t, std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), 0x5A); });
    // Both are under way: a partial file exists, the device has chunks of the other.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool receiving = false, partial = false;
    std::optional<SendState> upload;
    while (!(receiving && partial) && std::chrono::steady_clock::now() < deadline) {
        client_->with_files([&](sv::testclient::FileExchange& files) {
            for (const auto id : files.received_ids())
                if (auto f = files.received(id); f && f->name == "cut-down.bin" && f->chunks_received > 100)
                    receiving = true;
            if (auto f = files.sent(cut_up_id)) upload = f->state;
        });
        partial = has_partial(downloads_);
        // A declined or abandoned upload will not be under way, however long the test waits.
        if (upload == SendState::declined || upload == SendState::gave_up) break;
        if (!(receiving && partial)) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(receiving && partial) << "the device received chunks of cut-down.bin: " << receiving
                                      << "; a partial file of cut-up.bin: " << partial
                                      << "; cut-up.bin's state: " << send_state_text(upload) << "\n"
                                      << host_->out().substr(from);
    relay->stop();
    EXPECT_TRUE(host_->wait_for_output("Transfer of cut-down.bin failed: ", 40s, from)) << host_->out();
    EXPECT_TRUE(host_->wait_for_output("Transfer of cut-up.bin failed: ", 40s, from)) << host_->out();
    // The failure is told as the transfer ends; its part goes on the disk thread right after.
    const auto cleared = std::chrono::steady_clock::now() + 10s;
    while (has_partial(downloads_) && std::chrono::steady_clock::now() < cleared) std::this_thread::sleep_for(20ms);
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

// The host's disk is slow (the files port's simulated one: every flush takes 4 s, every write
// 10 times what the sender needs for as many bytes, and a read 2 s per MiB): while a file
// completes, while 500 empty files land, while a file arrives far faster than the disk takes
// it, and while a file read from that disk goes to the device, every Ping is
// answered within half of one flush, the sender is held back, and every file lands whole.
// (That what waits for the disk stays bounded is the download store's test; the memory of
// this sanitizer build says nothing of it.)
TEST_F(FilesE2e, OverASlowDiskEveryPingIsAnsweredQuicklyWhileFilesLand) {
    if (TESTED.under_wine) GTEST_SKIP() << "the slow disk is the Linux files port's simulation";
    // A Ping that waited for the disk would take a whole flush; one that did not stays well
    // inside half of one, on one busy core too (where this debug build's answers, behind 500
    // offers, took up to 1.3 s).
    constexpr auto FLUSH = 4000ms;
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
    constexpr auto READ_PER_MIB = 2000ms;  // for the file sent to the device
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
        EXPECT_LT(worst, FLUSH / 2) << count << " pings";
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
        EXPECT_LT(worst, FLUSH / 2) << count << " pings";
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
        EXPECT_LT(worst, FLUSH / 2) << count << " pings";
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
        EXPECT_LT(worst, FLUSH / 2) << count << " pings";
        EXPECT_TRUE(received == data);
    }
}

// A client that loses 5 % of its chunk datagrams and sends each again after 200 ms, into a
// downloads folder whose disk writes 2 MiB/s: the chunks arrive with gaps everywhere, and
// what the host holds for the disk meanwhile is bounded by what it really holds (every
// buffer counted whole), not by the bytes in them. The memory the program asks for (its data
// segment) grows by at most 64 MiB for the 48 MiB file, which lands byte exact.
TEST_F(FilesE2e, AFileThroughLossOntoASlowDiskHoldsLittleMemoryAndLandsByteExact) {
    if (TESTED.under_wine) GTEST_SKIP() << "the slow disk is the Linux files port's simulation";
    env_.extra.push_back("SORVALA_SLOW_DISK=write=500");
    env_.extra.push_back(asan_without_quarantine());
    files_config_.chunk_timeout = 200ms;
    // The lowest bitrate there is: no change of it opens the encoder again meanwhile.
    stream_.max_bitrate_kbps = 1000;
    std::unique_ptr<sv::testclient::LossyRelay> relay;
    ASSERT_NO_FATAL_FAILURE(start([&](std::uint16_t port) {
        sv::testclient::RelayConfig config;
        config.upstream = sv::testclient::SocketAddress::loopback_v4(port);
        config.to_host = {0.05, 44, 200};  // chunks, nothing of the handshake
        std::string error;
        relay = sv::testclient::LossyRelay::start(config, &error);
        EXPECT_NE(relay, nullptr) << error;
        return relay ? relay->address() : sv::testclient::SocketAddress::loopback_v4(port);
    }));
    const Bytes data = pattern(48 * MIB + 17, 8);
    // A stream's encoder is opened again a few seconds after it starts (a second keyframe comes
    // from the new one): the figure is taken after that, so that its threads are not counted.
    int keyframes = 0;
    const auto settle_until = std::chrono::steady_clock::now() + 15s;
    while (keyframes < 2 && std::chrono::steady_clock::now() < settle_until)
        for (const auto& frame : client_->wait_frames(1, 1s)) keyframes += frame.keyframe ? 1 : 0;
    ASSERT_GT(keyframes, 0) << host_->out();
    const std::uint64_t data_at_start = status_kib(host_->pid(), "VmData");
    ASSERT_GT(data_at_start, 0u);
    std::atomic<std::uint64_t> data_peak{data_at_start};
    std::atomic<bool> stop{false};
    std::thread sampler([&] {
        while (!stop) {
            data_peak = std::max(data_peak.load(), status_kib(host_->pid(), "VmData"));
            std::this_thread::sleep_for(100ms);
        }
    });
    const auto sent = client_->wait_file_sent(client_->send_file("lossy.bin", data), 300s);
    stop = true;
    sampler.join();
    ASSERT_TRUE(sent && sent->state == SendState::done) << host_->out();
    EXPECT_GT(relay->counters().to_host_dropped, 1000u) << "the chunks went through without loss";
    const double grew_mib = static_cast<double>(data_peak - data_at_start) / 1024.0;
    std::printf("the data segment grew by %.1f MiB while 48 MiB arrived through 5 %% loss\n", grew_mib);
    EXPECT_LE(grew_mib, 64.0) << "the data segment grew by " << grew_mib << " MiB for a file of 48";
    EXPECT_TRUE(read_bytes(downloads_ / "lossy.bin") == data);
    EXPECT_FALSE(has_partial(downloads_));
}

// Another program fills the downloads folder's volume after the host has started, and gives
// the room back later: each offer is answered from the free space found for it.
TEST_F(FilesE2e, EachOfferIsAnsweredFromTheFreeSpaceFoundForIt) {
    if (TESTED.under_wine) GTEST_SKIP() << "the simulated volume is the Linux disk port's";
    const fs::path free_file = env_.root / "free-space";
    const auto set_free = [&](std::uint64_t bytes) { write_text(free_file, std::to_string(bytes) + "\n"); };
    set_free(1200 * MIB);
    env_.extra.push_back("SORVALA_FREE_SPACE_FILE=" + free_file.string());
    ASSERT_NO_FATAL_FAILURE(start());
    // Filled: 300 MiB left, and 100 MiB more would leave less than the 512 MiB kept free.
    set_free(300 * MIB);
    auto sent = client_->wait_file_sent(
        client_->send_file_from("fill.bin", 100 * MIB,
                                [](std::uint64_t, auto out) { std::fill(out.begin(), out.end(), 0x11); }),
        60s);
    ASSERT_TRUE(sent) << host_->out();
    EXPECT_EQ(sent->state, SendState::declined) << host_->out();
    EXPECT_TRUE(wait_log_line(log_file(), "Declined \u201cfill.bin\u201d (100 MiB): too little room", 15s))
        << read_text(log_file());
    EXPECT_FALSE(fs::exists(downloads_ / "fill.bin"));
    // The room is back.
    set_free(1200 * MIB);
    const Bytes data = pattern(20 * MIB, 9);
    sent = client_->wait_file_sent(client_->send_file("back.bin", data), 120s);
    ASSERT_TRUE(sent) << host_->out();
    EXPECT_EQ(sent->state, SendState::done) << host_->out();
    EXPECT_TRUE(read_bytes(downloads_ / "back.bin") == data);
}

// Two offers sent together, one that fits the room and one that does not, in both orders: the
// one that fits lands. An offer counts against the room only once it is taken, so the large
// one beside it, declined itself, takes none of the small one's room. The volume keeps 60 MiB
// above what the host keeps free; the decline names that reserve.
TEST_F(FilesE2e, OfTwoOffersSentTogetherTheOneThatFitsLands) {
    if (TESTED.under_wine) GTEST_SKIP() << "the simulated volume is the Linux disk port's";
    const fs::path free_file = env_.root / "free-space";
    write_text(free_file, std::to_string(HOST_KEEPS_FREE + 60 * MIB) + "\n");
    env_.extra.push_back("SORVALA_FREE_SPACE_FILE=" + free_file.string());
    ASSERT_NO_FATAL_FAILURE(start());
    for (const bool small_first : {true, false}) {
        SCOPED_TRACE(small_first ? "small first" : "large first");
        const std::string small_name = small_first ? "small-first.bin" : "small-second.bin";
        const std::string large_name = small_first ? "large-second.bin" : "large-first.bin";
        const Bytes small = pattern(1000, small_first ? 3 : 4);
        std::uint32_t small_id = 0, large_id = 0;
        // Both offers leave in one go, before the host has answered either.
        client_->with_files([&](sv::testclient::FileExchange& files) {
            const auto now = std::chrono::steady_clock::now();
            const auto offer_small = [&] { small_id = files.send_bytes(small_name, small, now); };
            const auto offer_large = [&] {
                large_id = files.send(
                    large_name, 70'000'000, [](std::uint64_t, auto out) { std::fill(out.begin(), out.end(), 0x22); },
                    now);
            };
            if (small_first) {
                offer_small();
                offer_large();
            } else {
                offer_large();
                offer_small();
            }
        });
        const auto small_sent = client_->wait_file_sent(small_id, 60s);
        const auto large_sent = client_->wait_file_sent(large_id, 60s);
        ASSERT_TRUE(small_sent && large_sent) << host_->out();
        EXPECT_EQ(send_state_text(small_sent->state), "done") << host_->out();
        EXPECT_EQ(send_state_text(large_sent->state), "declined") << host_->out();
        EXPECT_TRUE(read_bytes(downloads_ / small_name) == small);
        EXPECT_FALSE(fs::exists(downloads_ / large_name));
        EXPECT_TRUE(wait_log_line(
            log_file(),
            "Declined \u201c" + large_name + "\u201d (66.8 MiB): too little room: 572 MiB free (512 MiB are kept free)",
            15s))
            << read_text(log_file());
        EXPECT_TRUE(log_lines_with(log_file(), "Declined \u201c" + small_name).empty()) << read_text(log_file());
    }
    EXPECT_FALSE(has_partial(downloads_));
}

// Every refusal of the README's list leaves one line in host.log naming the file, its size
// and the reason; a device offering 1000 files that are refused leaves a bounded number.
TEST_F(FilesE2e, EveryRefusedOfferLeavesItsLineInTheLog) {
    const fs::path free_file = env_.root / "free-space";
    write_text(free_file, std::to_string(100 * GIB) + "\n");
    env_.extra.push_back("SORVALA_FREE_SPACE_FILE=" + free_file.string());
    ASSERT_NO_FATAL_FAILURE(start());
    using sv::proto::FileOffer;
    using sv::proto::FileOfferKind;
    // Each offer's answer: accepted (FileStatus) or declined (FileEnd).
    const auto offer = [&](std::uint32_t id, std::uint64_t size, const std::string& name) -> std::optional<bool> {
        if (!client_->send(FileOffer{id, FileOfferKind::File, size, name})) return std::nullopt;
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            if (auto end = client_->wait_for<sv::proto::FileEnd>(20ms); end && end->transfer_id == id) return false;
            if (auto status = client_->wait_for<sv::proto::FileStatus>(20ms); status && status->transfer_id == id)
                return true;
        }
        return std::nullopt;
    };
    EXPECT_EQ(offer(0x6100, 4 * GIB + GIB / 2, "report.pdf"), std::optional<bool>(false));
    EXPECT_TRUE(wait_log_line(log_file(), "Declined \u201creport.pdf\u201d (4.5 GiB): larger than 4 GiB", 15s))
        << read_text(log_file());
    if (!TESTED.under_wine) {
        // 8 GiB at once: two of 4 GiB are taken, a third file is not.
        EXPECT_EQ(offer(0x6101, 4 * GIB, "a.iso"), std::optional<bool>(true));
        EXPECT_EQ(offer(0x6102, 4 * GIB, "b.iso"), std::optional<bool>(true));
        EXPECT_EQ(offer(0x6103, 10, "c.txt"), std::optional<bool>(false));
        EXPECT_TRUE(wait_log_line(log_file(), "Declined \u201cc.txt\u201d (10 bytes): more than 8 GiB at once", 15s))
            << read_text(log_file());
        ASSERT_TRUE(client_->send(sv::proto::FileEnd{0x6101}));
        ASSERT_TRUE(client_->send(sv::proto::FileEnd{0x6102}));
        // Four at once: a fifth is not taken.
        for (std::uint32_t id = 0x6110; id < 0x6114; ++id) {
            EXPECT_EQ(offer(id, 5000, "f" + std::to_string(id) + ".txt"), std::optional<bool>(true));
        }
        EXPECT_EQ(offer(0x6114, 5000, "fifth.txt"), std::optional<bool>(false));
        EXPECT_TRUE(
            wait_log_line(log_file(), "Declined \u201cfifth.txt\u201d (4.9 KiB): more than 4 files at once", 15s))
            << read_text(log_file());
        for (std::uint32_t id = 0x6110; id < 0x6114; ++id) ASSERT_TRUE(client_->send(sv::proto::FileEnd{id}));
        // Too little room.
        write_text(free_file, std::to_string(600 * MIB) + "\n");
        EXPECT_EQ(offer(0x6120, 100 * MIB, "room.bin"), std::optional<bool>(false));
        EXPECT_TRUE(wait_log_line(log_file(), "Declined \u201croom.bin\u201d (100 MiB): too little room", 15s))
            << read_text(log_file());
        write_text(free_file, std::to_string(100 * GIB) + "\n");
    }
    // A device that offers 1000 files too large: each is declined, the log stays short.
    const std::size_t ends_before = client_->received_count(sv::proto::MessageCode::FileEnd);
    for (std::uint32_t i = 0; i < 1000; ++i) {
        ASSERT_TRUE(client_->send(FileOffer{0x7000 + i, FileOfferKind::File, 5 * GIB, "flood.bin"}));
        if (i % 10 == 9) std::this_thread::sleep_for(5ms);  // within the socket's buffer
    }
    EXPECT_TRUE(client_->wait_received(sv::proto::MessageCode::FileEnd, ends_before + 1000, 60s));
    EXPECT_TRUE(wait_log_line(log_file(), "more offers declined", 30s)) << read_text(log_file());
    const auto flood = log_lines_with(log_file(), "\u201cflood.bin\u201d");
    EXPECT_GE(flood.size(), 1u);
    EXPECT_LE(flood.size(), 12u) << read_text(log_file());

    // A downloads folder that is a file.
    client_.reset();
    host_->write("19\n");
    ASSERT_EQ(host_->wait_exit(30s), std::optional<int>(0));
    fs::remove_all(downloads_);
    write_text(downloads_, "not a folder");
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(offer(0x6200, 10, "x.txt"), std::optional<bool>(false));
    EXPECT_TRUE(
        wait_log_line(log_file(), "Declined \u201cx.txt\u201d (10 bytes): the downloads folder can't be used", 15s))
        << read_text(log_file());
    EXPECT_EQ(read_text(downloads_), "not a folder");
}

// 100 and then 300 empty files at once: each lands and each "File received" line names its
// whole path in the downloads folder, where the file is.
TEST_F(FilesE2e, EveryFileLandingInABatchIsReportedWithItsWholePath) {
    ASSERT_NO_FATAL_FAILURE(start());
    for (const int files : {100, 300}) {
        SCOPED_TRACE(files);
        const std::string prefix = "batch" + std::to_string(files) + "-";
        std::vector<std::uint32_t> ids;
        for (int i = 0; i < files; ++i) ids.push_back(client_->send_file(prefix + std::to_string(i) + ".txt", {}));
        for (const auto id : ids) {
            const auto sent = client_->wait_file_sent(id, 120s);
            ASSERT_TRUE(sent && sent->state == SendState::done) << host_->out();
        }
        // Each file's line (the last ones may be printed a little after the last answer).
        const std::string whole = "File received: " + TESTED.path(downloads_ / prefix);
        const auto until = std::chrono::steady_clock::now() + 30s;
        std::vector<std::string> lines;
        while (std::chrono::steady_clock::now() < until) {
            lines = log_lines_with(log_file(), "File received: ");
            std::erase_if(lines, [&](const std::string& l) { return l.find(prefix) == std::string::npos; });
            if (lines.size() >= static_cast<std::size_t>(files)) break;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(lines.size(), static_cast<std::size_t>(files));
        std::size_t whole_paths = 0;
        for (const std::string& line : lines) {
            const auto at = line.find(whole);
            if (at == std::string::npos) {
                ADD_FAILURE() << "not the whole path: " << line;
                continue;
            }
            ++whole_paths;
            const std::string name = line.substr(line.find(prefix, at));
            EXPECT_TRUE(fs::is_regular_file(downloads_ / name)) << line;
        }
        EXPECT_EQ(whole_paths, static_cast<std::size_t>(files));
        EXPECT_EQ(files_named(downloads_, prefix), static_cast<std::size_t>(files));
    }
}

// The phone's "same.bin" lands; a tablet takes the session over and offers another file that
// happens to carry the same id and name: it is a new transfer, stored as "same 2.bin" with
// its own bytes, while the phone, back again, still gets only the final acknowledgement for
// its own offer.
TEST_F(FilesE2e, ACompletedIdAnswersOnlyTheDeviceThatCompletedIt) {
    ASSERT_NO_FATAL_FAILURE(start());
    const sv::crypto::SecretKey phone = identity_secret_;
    const Bytes phone_bytes = pattern(500, 21), tablet_bytes = pattern(500, 22);
    const sv::proto::FileOffer offer{0x5A00, sv::proto::FileOfferKind::File, 500, "same.bin"};
    const auto deliver = [&](TestClient& device, const Bytes& bytes) {
        ASSERT_TRUE(device.send(offer));
        const auto accepted = device.wait_for<sv::proto::FileStatus>(15s);
        ASSERT_TRUE(accepted) << host_->out();
        EXPECT_EQ(*accepted, (sv::proto::FileStatus{offer.transfer_id, 0, 1, 0})) << "not taken as a new transfer";
        ASSERT_TRUE(device.send(sv::proto::FileChunk{offer.transfer_id, 0, bytes}));
        // Until the chunk is in, the host repeats its acceptance every 100 ms; on a busy
        // machine one of those may come before the final acknowledgement.
        const auto until = std::chrono::steady_clock::now() + 15s;
        std::optional<sv::proto::FileStatus> final_ack;
        while (std::chrono::steady_clock::now() < until) {
            final_ack = device.wait_for<sv::proto::FileStatus>(
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
            if (!final_ack || *final_ack != *accepted) break;
        }
        ASSERT_TRUE(final_ack) << host_->out();
        EXPECT_EQ(*final_ack, (sv::proto::FileStatus{offer.transfer_id, 1, 0, 0}));
    };
    ASSERT_NO_FATAL_FAILURE(deliver(*client_, phone_bytes));
    ASSERT_TRUE(host_->wait_for_output("File received: " + TESTED.path(downloads_ / "same.bin"), 20s)) << host_->out();

    client_.reset();
    const auto tablet_identity = ClientIdentity::generate();
    ASSERT_TRUE(tablet_identity);
    auto tablet = take_over(tablet_identity->secret, "tablet", false);
    ASSERT_NE(tablet, nullptr);
    ASSERT_NO_FATAL_FAILURE(deliver(*tablet, tablet_bytes));
    ASSERT_TRUE(host_->wait_for_output("File received: " + TESTED.path(downloads_ / "same 2.bin"), 20s))
        << host_->out();
    EXPECT_TRUE(read_bytes(downloads_ / "same.bin") == phone_bytes);
    EXPECT_TRUE(read_bytes(downloads_ / "same 2.bin") == tablet_bytes);

    // The phone is back and sends its offer once more: it was answered for it already.
    tablet.reset();
    auto back = take_over(phone, "files-client", true);
    ASSERT_NE(back, nullptr);
    ASSERT_TRUE(back->send(offer));
    const auto answer = back->wait_for<sv::proto::FileStatus>(15s);
    ASSERT_TRUE(answer) << host_->out();
    EXPECT_EQ(*answer, (sv::proto::FileStatus{offer.transfer_id, 1, 0, 0}));
    EXPECT_EQ(names_in(downloads_), (std::vector<std::string>{"same 2.bin", "same.bin"}));
}

// Two files of one name: the second one's notification names it as it was stored.
TEST_F(FilesE2e, TheNotificationNamesTheFileAsItWasStored) {
    ASSERT_NO_FATAL_FAILURE(start());
    for (const char* stored : {"report.pdf", "report 2.pdf"}) {
        SCOPED_TRACE(stored);
        const auto sent = client_->wait_file_sent(client_->send_file("report.pdf", pattern(3000, 5)), 60s);
        ASSERT_TRUE(sent && sent->state == SendState::done) << host_->out();
        EXPECT_TRUE(host_->wait_for_output(
            std::string("notification: File received: Received ") + stored + " in Downloads", 15s))
            << host_->out();
    }
    EXPECT_TRUE(read_bytes(downloads_ / "report 2.pdf") == pattern(3000, 5));
}

// A disk call that never returns: a write (the first one of a file), the flush at a file's
// end and a read of a file sent to the device, each held until the test lets it go. The
// transfer each of them belongs to ends within its give-up time (20 s) and a margin, as
// "couldn't write" or "couldn't read" with its line and FileEnd; the other files go on, each
// landing byte exact; and every Ping is answered meanwhile.
TEST_F(FilesE2e, AStuckWriteFlushOrReadEndsOnlyItsOwnTransfer) {
    if (TESTED.under_wine) GTEST_SKIP() << "the held disk calls are the Linux files port's simulation";
    const fs::path holds = env_.root / "holds";
    fs::create_directories(holds);
    env_.extra.push_back("SORVALA_DISK_HOLD=" + holds.string());
    ASSERT_NO_FATAL_FAILURE(start());
    constexpr auto GIVE_UP = 20s;
    constexpr auto MARGIN = 10s;
    const auto hold = [&](const std::string& kind) { write_text(holds / kind, ""); };
    const auto wait_held = [&](const std::string& kind) {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!fs::exists(holds / (kind + ".held")) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        return fs::exists(holds / (kind + ".held"));
    };
    // When the host began to hold the call (it renamed the marker then, which sets its status
    // change time), on the test's steady clock.
    const auto held_since = [&](const std::string& kind) {
        struct stat st{};
        const auto now = std::chrono::steady_clock::now();
        if (::stat((holds / (kind + ".held")).c_str(), &st) != 0) return now;
        const auto changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
        return now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::system_clock::now() - changed);
    };
    PingTimer pings(*client_);

    // A write held: the first block of stuck-write.bin.
    hold("write");
    const Bytes stuck_write = pattern(3 * MIB, 31);
    const auto write_id = client_->send_file("stuck-write.bin", stuck_write);
    ASSERT_TRUE(wait_held("write")) << host_->out();
    const auto write_held_at = held_since("write");
    // A read held: the first block of a file sent to the device.
    hold("read");
    write_bytes(outgoing_ / "stuck-read.bin", pattern(2 * MIB, 32));
    host_->write("send " + TESTED.path(outgoing_ / "stuck-read.bin") + "\n");
    ASSERT_TRUE(wait_held("read")) << host_->out();
    const auto read_held_at = held_since("read");
    // As a device does, the test client tells the host what it has of that file now and then,
    // which keeps the transfer from ending for want of an answer ("no answer").
    std::optional<std::uint32_t> read_id;
    client_->with_files([&](sv::testclient::FileExchange& files) {
        for (const auto id : files.received_ids())
            if (auto f = files.received(id); f && f->name == "stuck-read.bin") read_id = id;
    });
    ASSERT_TRUE(read_id) << "the device never got the offer";
    std::atomic<bool> keep_alive{true};
    std::thread statuses([&] {
        while (keep_alive) {
            (void)client_->send(sv::proto::FileStatus{*read_id, 0, 1, 0});
            for (int i = 0; i < 50 && keep_alive; ++i) std::this_thread::sleep_for(10ms);
        }
    });
    struct Join {
        std::atomic<bool>& flag;
        std::thread& thread;
        ~Join() {
            flag = false;
            if (thread.joinable()) thread.join();
        }
    } join{keep_alive, statuses};
    // Meanwhile a file each way goes on.
    const Bytes other_up = pattern(MIB + 3, 33), other_down = pattern(MIB + 5, 34);
    auto sent = client_->wait_file_sent(client_->send_file("other-up.bin", other_up), 60s);
    ASSERT_TRUE(sent && sent->state == SendState::done) << host_->out();
    EXPECT_TRUE(read_bytes(downloads_ / "other-up.bin") == other_up);
    write_bytes(outgoing_ / "other-down.bin", other_down);
    host_->write("send " + TESTED.path(outgoing_ / "other-down.bin") + "\n");
    std::vector<std::uint32_t> known;
    Bytes received;
    std::optional<sv::testclient::ReceivedFile> got;
    for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
        got = client_->wait_file_received(known, 1s, &received);
        if (got && got->name == "other-down.bin") break;
        if (got) known.push_back(got->id);
    }
    ASSERT_TRUE(got && got->name == "other-down.bin" && got->state == ReceiveState::done) << host_->out();
    EXPECT_TRUE(received == other_down);

    // A flush held: the end of stuck-flush.bin; the file after it lands.
    hold("flush");
    const auto flush_id = client_->send_file("stuck-flush.bin", pattern(3000, 35));
    ASSERT_TRUE(wait_held("flush")) << host_->out();
    const auto flush_held_at = held_since("flush");
    const Bytes after_flush = pattern(4000, 36);
    sent = client_->wait_file_sent(client_->send_file("after-flush.bin", after_flush), 60s);
    ASSERT_TRUE(sent && sent->state == SendState::done) << host_->out();
    EXPECT_TRUE(read_bytes(downloads_ / "after-flush.bin") == after_flush);

    // Each held transfer ends in time, with its line and FileEnd: timed to when the host wrote
    // the line, which on a busy core may be long before the test gets here.
    const auto ended_within = [&](const std::string& line, std::chrono::steady_clock::time_point held_at) {
        const auto found = host_->wait_for_output(line, GIVE_UP + MARGIN + 5s);
        ASSERT_TRUE(found) << host_->out();
        const auto took = host_->output_arrived_at(*found) - held_at;
        EXPECT_LT(took, GIVE_UP + MARGIN) << line;
        EXPECT_GT(took, GIVE_UP - 2s) << line << ": given up before its time";
    };
    ended_within("Transfer of stuck-write.bin failed: couldn't write", write_held_at);
    ended_within("Transfer of stuck-read.bin failed: couldn't read", read_held_at);
    ended_within("Transfer of stuck-flush.bin failed: couldn't write", flush_held_at);
    keep_alive = false;
    statuses.join();
    sent = client_->wait_file_sent(write_id, 10s);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->state, SendState::declined) << "no FileEnd for the stuck write";
    sent = client_->wait_file_sent(flush_id, 10s);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->state, SendState::declined) << "no FileEnd for the stuck flush";
    for (const auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        got = client_->wait_file_received(known, 1s);
        if (got && got->name == "stuck-read.bin") break;
        if (got) known.push_back(got->id);
    }
    EXPECT_TRUE(got && got->name == "stuck-read.bin" && got->state == ReceiveState::cancelled)
        << "no FileEnd for the stuck read";
    // A Ping held by a stuck call would wait its 20 s; a lost one is sent again after 1 s.
    const auto [worst, count] = pings.stop();
    EXPECT_LT(worst, 3000ms) << count << " pings";

    // The disk comes back: nothing of the stuck files stays.
    for (const char* kind : {"write.held", "read.held", "flush.held"}) fs::remove(holds / kind);
    EXPECT_TRUE(client_->ping_pong(5s));
    const auto until = std::chrono::steady_clock::now() + 20s;
    while ((has_partial(downloads_) || fs::exists(downloads_ / "stuck-flush.bin")) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(has_partial(downloads_));
    EXPECT_FALSE(fs::exists(downloads_ / "stuck-write.bin"));
    EXPECT_FALSE(fs::exists(downloads_ / "stuck-flush.bin"));
}

}  // namespace
}  // namespace sorvala::e2e
