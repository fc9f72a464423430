// End to end: the paired-device store's save held (the simulated data protection's seal, as
// DPAPI waits on a domain PC that cannot reach its controller) holds nothing of the session:
// Pings, a stream start, a second device's pairing and a stream's frames go on while it is
// held, the devices count at once, and the store on disk holds them once the seal comes back,
// also when the host is quitting. A save that fails is tried again until it lands, and an end
// under holds keeps its bound and says what it left unfinished.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_e2e_client.hpp"
#include "app_e2e_program.hpp"
#include "app_e2e_support.hpp"
#include "store.hpp"
#include "sv-testclient/client.hpp"

namespace sorvala::e2e {
namespace {

using Clock = std::chrono::steady_clock;

class StoreE2e : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.made());
        data_ = env_.root / "data";
        holds_ = env_.root / "holds";
        fs::create_directories(holds_);
        env_.extra.push_back("SORVALA_DISK_HOLD=" + holds_.string());
    }
    void TearDown() override {
        // Whatever is still held goes, so that a host left running ends.
        std::error_code ignored;
        for (const char* kind : {"protect", "own-write"}) {
            fs::remove(holds_ / kind, ignored);
            fs::remove(holds_ / (std::string(kind) + ".held"), ignored);
        }
    }

    void start() {
        host_ = std::make_unique<HostProcess>(
            PROGRAM,
            std::vector<std::string>{"--synthetic", "--console", "--auto-approve", "--no-announce", "--port", "0",
                                     "--data-dir", data_.string(), "--downloads", (env_.root / "downloads").string()},
            env_);
        ASSERT_TRUE(host_->started());
        port_ = host_->wait_for_port(START_TIMEOUT);
        ASSERT_TRUE(port_) << host_->out() << host_->err();
    }

    // The next seal of the store waits until release(); the identity was sealed at start-up.
    void hold() { write_text(holds_ / "protect", ""); }
    bool wait_held() const {
        return eventually([&] { return fs::exists(holds_ / "protect.held"); }, 60s);
    }
    void release() { fs::remove(holds_ / "protect.held"); }

    std::unique_ptr<TestClient> client(const ClientIdentity& identity, const std::string& name) {
        ClientConfig config;
        config.device_name = name;
        std::string error;
        auto c = TestClient::open(sv::testclient::SocketAddress::loopback_v4(*port_),
                                  ClientIdentity::from_secret(identity.secret), config, &error);
        EXPECT_NE(c, nullptr) << error;
        return c;
    }

    // Handshake, Allow (--auto-approve) and the first sealed message, which stores the device;
    // how long the handshake took.
    std::optional<Clock::duration> pair(TestClient& c) {
        const auto started = Clock::now();
        const auto shake = c.handshake(10s);
        const auto took = Clock::now() - started;
        if (!reached_decision(shake, sv::testclient::ClientState::approved)) {
            ADD_FAILURE() << shake.failure << "\n" << host_->out();
            return std::nullopt;
        }
        EXPECT_EQ(c.wait_pairing_decision(15s), std::optional<bool>(true)) << host_->out();
        EXPECT_TRUE(c.ping_pong(5s)) << host_->out();
        return took;
    }

    // The names of the devices in the store on disk.
    std::vector<std::string> stored_names() const {
        std::expected<PairedDeviceStore, Error> store = load_host_store(data_, std::make_shared<DpapiProtector>());
        std::vector<std::string> names;
        if (store)
            for (const PairedDevice& d : store->devices) names.push_back(d.name);
        return names;
    }
    // Holds the store's seal, then pairs a device named `name`; returns it once its save waits
    // on the hold.
    std::unique_ptr<TestClient> pair_with_the_save_held(const ClientIdentity& identity, const std::string& name) {
        hold();
        auto c = client(identity, name);
        if (c == nullptr || !pair(*c)) return nullptr;
        if (!wait_held()) {
            ADD_FAILURE() << "the save was never held\n" << host_->out();
            return nullptr;
        }
        return c;
    }

    bool store_becomes(const std::vector<std::string>& names) const {
        return eventually([&] { return stored_names() == names; }, 20s);
    }

    std::string log_text() const { return read_text(data_ / "host.log"); }

    // The menu as the console's "menu" command prints it now, from `from` in the output on.
    std::string menu_now(std::size_t& from) {
        host_->write("menu\n");
        const auto end = host_->wait_for_output("Quit Sorvala", 10s, from);
        if (!end) return {};
        std::string text = host_->out().substr(from, *end - from);
        from = *end;
        // The menu alone, from its heading: a status line printed before it is not the menu.
        if (const auto heading = text.rfind("# Sorvala Host"); heading != std::string::npos) text.erase(0, heading);
        return text;
    }

    TemporaryHostRoot root_{"sv-store-e2e"};
    HostEnvironment& env_ = root_.env;
    fs::path data_;
    fs::path holds_;
    std::unique_ptr<HostProcess> host_;
    std::optional<std::uint16_t> port_;
};

// Frames that arrive within `window`.
std::size_t frames_within(TestClient& c, std::chrono::milliseconds window) {
    std::size_t count = 0;
    for (const auto until = Clock::now() + window; Clock::now() < until;) count += c.wait_frames(1, 100ms).size();
    return count;
}

// The save of a newly allowed device never comes back while the test holds it: that device's
// Pings are answered, it starts a stream, a second device pairs within the 3 s a client
// waits, and the first one, connecting again, is known as paired. Once the seal comes back,
// the store on disk holds both.
TEST_F(StoreE2e, AHeldSaveHoldsNothingOfTheSessionAndLandsWhenItComesBack) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto first_id = ClientIdentity::generate();
    auto first = pair_with_the_save_held(*first_id, "first-phone");
    ASSERT_NE(first, nullptr);

    PingTimer pings(*first);
    // A second device pairs meanwhile, its own save queued behind the held one.
    const auto second_id = ClientIdentity::generate();
    auto second = client(*second_id, "second-tablet");
    ASSERT_NE(second, nullptr);
    const auto took = pair(*second);
    ASSERT_TRUE(took);
    EXPECT_LT(*took, 3s) << "the second device's handshake waited";
    // The first device streams.
    ASSERT_TRUE(first->request_stream(small_slow_stream()));
    EXPECT_TRUE(first->wait_for<sv::proto::StreamFormat>(30s)) << host_->out();
    EXPECT_FALSE(first->wait_frames(2, 30s).empty()) << host_->out();
    // Paired for the session: connecting again, the first device is let in as paired.
    auto again = client(*first_id, "first-phone");
    ASSERT_NE(again, nullptr);
    const auto shake = again->handshake(10s);
    EXPECT_TRUE(shake.already_paired) << shake.failure;
    EXPECT_EQ(shake.state, sv::testclient::ClientState::approved);
    const auto [worst, count] = pings.stop();
    EXPECT_LT(worst, 1000ms) << count << " pings";
    EXPECT_TRUE(stored_names().empty()) << "the held save landed";

    release();
    EXPECT_TRUE(store_becomes({"first-phone", "second-tablet"})) << log_text();
    EXPECT_TRUE(first->ping_pong(5s));
    host_->write("19\n");
    EXPECT_EQ(host_->wait_exit(20s), std::optional<int>(0)) << host_->out();
    EXPECT_EQ(log_text().find("did not finish in time"), std::string::npos) << log_text();
}

// A paired device removed from the menu while another streams: the stream's frames and the
// Pongs keep their pace while the save is held, and the store on disk loses the device once
// it comes back.
TEST_F(StoreE2e, RemovingADeviceWhileAnotherStreamsKeepsTheStreamsPace) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto viewer_id = ClientIdentity::generate();
    auto viewer = client(*viewer_id, "viewer");
    ASSERT_NE(viewer, nullptr);
    ASSERT_TRUE(pair(*viewer));
    const auto other_id = ClientIdentity::generate();
    auto other = client(*other_id, "other");
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(pair(*other));
    ASSERT_TRUE(store_becomes({"viewer", "other"})) << log_text();
    ASSERT_TRUE(viewer->request_stream(small_slow_stream()));
    ASSERT_TRUE(viewer->wait_for<sv::proto::StreamFormat>(30s)) << host_->out();
    ASSERT_FALSE(viewer->wait_frames(2, 30s).empty()) << host_->out();
    const std::size_t before = frames_within(*viewer, 3000ms);
    ASSERT_GT(before, 0u);

    hold();
    host_->write("1001\n");  // Remove of the second paired device
    ASSERT_TRUE(wait_held()) << host_->out();
    EXPECT_TRUE(host_->wait_for_output("Removed paired device other", 10s)) << host_->out();
    PingTimer pings(*viewer);
    const std::size_t during = frames_within(*viewer, 3000ms);
    const auto [worst, count] = pings.stop();
    EXPECT_GE(during * 2, before) << during << " frames while held, " << before << " before";
    EXPECT_LT(worst, 1000ms) << count << " pings";
    EXPECT_EQ(stored_names(), (std::vector<std::string>{"viewer", "other"})) << "the held save landed";

    release();
    EXPECT_TRUE(store_becomes({"viewer"})) << log_text();
    host_->write("19\n");
    EXPECT_EQ(host_->wait_exit(20s), std::optional<int>(0)) << host_->out();
}

// Quit while a device's save is held: the host waits for it (at most 3 s) and the store on
// disk holds the device; a save that does not come back in that time is named in the log and
// the host ends all the same.
TEST_F(StoreE2e, QuitWaitsForAPendingSaveBounded) {
    struct Case {
        const char* name;
        bool comes_back;
    };
    for (const Case c : {Case{"comes back", true}, Case{"never comes back", false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_);
        ASSERT_NO_FATAL_FAILURE(start());
        const auto id = ClientIdentity::generate();
        auto device = pair_with_the_save_held(*id, "late-save");
        ASSERT_NE(device, nullptr);
        const auto quit_at = Clock::now();
        host_->write("19\n");
        if (c.comes_back) {
            // Long enough that a host that did not wait would have ended (150 ms after it
            // stopped accepting), well within the wait.
            ASSERT_TRUE(host_->wait_for_output("No longer accepting connections", 10s)) << host_->out();
            std::this_thread::sleep_for(1s);
            release();
        }
        EXPECT_EQ(host_->wait_exit(20s), std::optional<int>(0)) << host_->out();
        const auto took = host_->ended_at() - quit_at;
        if (c.comes_back) {
            EXPECT_EQ(stored_names(), std::vector<std::string>{"late-save"}) << log_text();
            EXPECT_EQ(log_text().find("did not finish in time"), std::string::npos) << log_text();
        } else {
            EXPECT_GE(took, 2500ms) << "the host did not wait for the save";
            EXPECT_LT(took, 15s);
            EXPECT_TRUE(stored_names().empty());
            EXPECT_NE(log_text().find("Saving the paired devices did not finish in time: the last change may not be "
                                      "on disk"),
                      std::string::npos)
                << log_text();
            release();
        }
        host_.reset();
    }
}

// The store's save fails (its temporary name taken by a folder), the obstacle goes, and nothing
// else changes: the device is paired at the next start, both when the host quits after the
// store's own retry landed (within 12 s of the obstacle going) and when it quits at once (the
// end tries once more). The warning is shown while the store is unsaved and goes once the save
// lands.
TEST_F(StoreE2e, AFailedSaveIsTriedAgainAndTheDeviceIsPairedAtTheNextStart) {
    for (const bool quit_at_once : {false, true}) {
        SCOPED_TRACE(quit_at_once ? "quit at once" : "quit once it landed");
        fs::remove_all(data_);
        ASSERT_NO_FATAL_FAILURE(start());
        fs::create_directories(data_ / "host.tmp");
        const auto id = ClientIdentity::generate();
        auto device = client(*id, "unlucky-phone");
        ASSERT_NE(device, nullptr);
        ASSERT_TRUE(pair(*device));
        const std::string warning = "The paired devices are not saved yet: Can't write ";
        ASSERT_TRUE(host_->wait_for_output(warning, 20s)) << host_->out();
        EXPECT_TRUE(stored_names().empty());
        std::size_t from = 0;
        const std::string unsaved_menu = menu_now(from);
        EXPECT_NE(unsaved_menu.find("\u26A0 " + warning), std::string::npos) << unsaved_menu;
        EXPECT_NE(unsaved_menu.find("unlucky-phone"), std::string::npos) << unsaved_menu;

        fs::remove(data_ / "host.tmp");
        if (!quit_at_once) {
            const auto gone_at = Clock::now();
            const auto saved = host_->wait_for_output("The paired devices are saved now", 12s, from);
            ASSERT_TRUE(saved) << host_->out();
            from = *saved;
            EXPECT_LT(Clock::now() - gone_at, 12s);
            EXPECT_EQ(stored_names(), std::vector<std::string>{"unlucky-phone"});
            const std::string saved_menu = menu_now(from);
            EXPECT_EQ(saved_menu.find("\u26A0"), std::string::npos) << saved_menu;
        }
        host_->write("19\n");
        EXPECT_EQ(host_->wait_exit(20s), std::optional<int>(0)) << host_->out();
        EXPECT_EQ(log_lines_with(data_ / "host.log", "The paired devices are not saved yet").size(), 1u) << log_text();
        EXPECT_EQ(log_lines_with(data_ / "host.log", "The paired devices are saved now").size(), 1u) << log_text();
        EXPECT_EQ(stored_names(), std::vector<std::string>{"unlucky-phone"}) << log_text();

        ASSERT_NO_FATAL_FAILURE(start());
        auto again = client(*id, "unlucky-phone");
        ASSERT_NE(again, nullptr);
        const auto shake = again->handshake(10s);
        EXPECT_TRUE(shake.already_paired) << shake.failure << "\n" << host_->out();
        host_->write("19\n");
        EXPECT_EQ(host_->wait_exit(20s), std::optional<int>(0)) << host_->out();
        host_.reset();
    }
}

// SIGTERM with the store's seal held and the log's next write held: the process is gone
// within 4.5 s of the signal, and the console names what the end left unfinished.
TEST_F(StoreE2e, AnEndUnderHoldsKeepsItsBoundAndSaysWhatItLeft) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto id = ClientIdentity::generate();
    auto device = pair_with_the_save_held(*id, "held-phone");
    ASSERT_NE(device, nullptr);
    // The log's next line (the end's own) waits for a disk that does not answer.
    write_text(holds_ / "own-write", "");

    const auto signalled = Clock::now();
    ASSERT_EQ(::kill(host_->pid(), SIGTERM), 0);
    EXPECT_EQ(host_->wait_exit(20s), std::optional<int>(0)) << host_->out();
    // The process's end, not the test's reading of its last output, on a busy core.
    const auto took = host_->ended_at() - signalled;
    EXPECT_LT(took, 4500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms (the test saw "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled).count()
                            << " ms)";
    const std::string out = host_->out();
    EXPECT_NE(out.find("Ended: SIGTERM"), std::string::npos) << out;
    EXPECT_NE(out.find("Saving the paired devices did not finish in time"), std::string::npos) << out;
    const auto last_word = out.find("The end did not finish within 4.5 s; left unfinished: ");
    ASSERT_NE(last_word, std::string::npos) << out;
    const std::string said = out.substr(last_word, out.find('\n', last_word) - last_word);
    std::printf("the end under holds took %lld ms and said: %s\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                said.c_str());
    EXPECT_NE(said.find("saving the paired devices"), std::string::npos) << said;
    EXPECT_NE(said.find(" lines to host.log"), std::string::npos) << said;
    EXPECT_EQ(said.find("stopping the server"), std::string::npos) << said;
}

// A second Ctrl-C while the host ends (here waiting for a held save) ends it at once and says
// what that leaves unfinished.
TEST_F(StoreE2e, ASecondCtrlCSaysWhatItLeavesUnfinished) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto id = ClientIdentity::generate();
    auto device = pair_with_the_save_held(*id, "dropped-phone");
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(::kill(host_->pid(), SIGINT), 0);
    ASSERT_TRUE(host_->wait_for_output("Ended: Ctrl-C (SIGINT)", 10s)) << host_->out();
    const auto second = Clock::now();
    ASSERT_EQ(::kill(host_->pid(), SIGINT), 0);
    EXPECT_EQ(host_->wait_exit(20s), std::optional<int>(0)) << host_->out();
    EXPECT_LT(host_->ended_at() - second, 2s);
    // On a busy core the second Ctrl-C may come while the server is still stopping, or before
    // the log has written its last lines: the line names those too, around the save.
    const std::string out = host_->out();
    const std::string start = "Ended at once: Ctrl-C (SIGINT) while the host was ending; left unfinished: ";
    const auto at = out.find(start);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string line = out.substr(at, out.find('\n', at) - at);
    std::string items = line.substr(start.size());
    const std::string server = "stopping the server (a device may not have been told goodbye), ";
    if (items.starts_with(server)) items.erase(0, server.size());
    const std::string save = "saving the paired devices";
    EXPECT_TRUE(items.starts_with(save)) << line;
    items.erase(0, std::min(items.size(), save.size()));
    for (const char* where : {" to host.log", " to the console"}) {
        const auto item = items.find(where);
        if (item == std::string::npos) continue;
        const auto writing = items.rfind(", writing ", item);
        EXPECT_NE(writing, std::string::npos) << line;
        if (writing != std::string::npos) items.erase(writing, item + std::string(where).size() - writing);
    }
    EXPECT_EQ(items, "") << line;
    EXPECT_EQ(log_lines_with(data_ / "host.log", line).size(), 1u) << log_text();
    EXPECT_TRUE(stored_names().empty());
}

}  // namespace
}  // namespace sorvala::e2e
