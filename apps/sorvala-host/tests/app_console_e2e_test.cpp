// End to end: the real sorvala-host program in console mode with its standard output and error
// going into a 4 KiB pipe that nobody reads, as a terminal paused with Ctrl-S (or a Windows
// console with a selection in it) takes nothing. The user's "menu" fills the pipe; the session
// must not notice: a device paired before keeps streaming and its Pings answered, a new device
// pairs with --auto-approve, a file from the device lands, and host.log has every line. Once the
// terminal takes output again the console says how many lines it dropped.
#include <gtest/gtest.h>

#include "app_e2e_client.hpp"
#include "app_e2e_program.hpp"
#include "app_e2e_support.hpp"
#include "sv-testclient/client.hpp"

namespace sorvala::e2e {
namespace {

using sv::testclient::SocketAddress;

const ProgramUnderTest TESTED = program_under_test(PROGRAM);

// The port of the log's listening line: the console, where the other tests read it, takes nothing.
std::optional<std::uint16_t> port_from_log(const fs::path& log, std::chrono::milliseconds timeout) {
    const std::string marker = "Listening on UDP port ";
    const auto line = wait_log_line(log, marker, timeout);
    if (!line) return std::nullopt;
    const std::size_t at = line->find(marker) + marker.size();
    unsigned value = 0;
    std::size_t i = at;
    while (i < line->size() && (*line)[i] >= '0' && (*line)[i] <= '9') value = value * 10 + ((*line)[i++] - '0');
    if (i == at || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::unique_ptr<TestClient> open_device(std::uint16_t port, const std::string& name) {
    ClientConfig config;
    config.device_name = name;
    std::string error;
    auto device = TestClient::open(SocketAddress::loopback_v4(port), *ClientIdentity::generate(), config, &error);
    EXPECT_NE(device, nullptr) << error;
    return device;
}

class HeldConsoleE2e : public ::testing::Test {
protected:
    void SetUp() override {
        if (TESTED.under_wine) GTEST_SKIP() << "the held pipe is a Linux pipe of the test's making";
        std::string pattern = (fs::temp_directory_path() / "sv-console-e2e-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        env_.root = pattern;
        env_.create();
        data_ = env_.root / "data";
        downloads_ = env_.root / "downloads";
    }
    void TearDown() override {
        std::error_code ec;
        if (!env_.root.empty()) fs::remove_all(env_.root, ec);
    }

    fs::path log() const { return data_ / "host.log"; }

    HostEnvironment env_;
    fs::path data_, downloads_;
};

TEST_F(HeldConsoleE2e, ATerminalThatTakesNothingHoldsBackOnlyTheConsolesLines) {
    HostProcess host(TESTED.program,
                     TESTED.args({"--synthetic", "--console", "--auto-approve", "--no-announce", "--port", "0",
                                  "--data-dir", data_.string(), "--downloads", downloads_.string()}),
                     env_, HeldOutput{4096});
    ASSERT_TRUE(host.started());
    ASSERT_EQ(host.held_capacity(), 4096u);
    const auto port = port_from_log(log(), START_TIMEOUT);
    ASSERT_TRUE(port) << read_text(log());

    // The device paired before the terminal stopped, streaming a small picture.
    auto tablet = open_device(*port, "Held Tablet");
    ASSERT_NE(tablet, nullptr);
    ASSERT_TRUE(reached_decision(tablet->handshake(10s), ClientState::approved));
    ASSERT_EQ(tablet->wait_pairing_decision(15s), std::optional<bool>(true));
    ASSERT_TRUE(tablet->request_stream(small_slow_stream()));
    ASSERT_TRUE(tablet->wait_for<sv::proto::StreamFormat>(30s)) << read_text(log());
    ASSERT_FALSE(tablet->wait_frames(2, 20s).empty());

    // The user types "menu" again and again: far more than the pipe and the console's own
    // queue take.
    for (int i = 0; i < 200; ++i) host.write("menu\n");
    // A menu is well under 2 KiB: once the pipe holds more than its size less 2 KiB, the next
    // one no longer fits and the console's writes wait.
    ASSERT_TRUE(host.wait_held_bytes(host.held_capacity() - 2048, 10s)) << host.held_bytes();

    // A new device pairs as it would with a console that takes everything.
    auto phone = open_device(*port, "Held Phone");
    ASSERT_NE(phone, nullptr);
    const auto paired_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(reached_decision(phone->handshake(10s), ClientState::approved));
    EXPECT_EQ(phone->wait_pairing_decision(10s), std::optional<bool>(true)) << read_text(log());
    EXPECT_LT(std::chrono::steady_clock::now() - paired_at, 10s);
    EXPECT_TRUE(phone->ping_pong(5s));

    // The streaming device is answered and keeps streaming, and its file lands.
    EXPECT_TRUE(tablet->ping_pong(5s));
    EXPECT_FALSE(tablet->wait_frames(2, 20s).empty());
    const std::vector<std::uint8_t> bytes = pattern(64 * 1024, 7);
    const std::uint32_t id = tablet->send_file("while-held.bin", bytes);
    const auto sent = tablet->wait_file_sent(id, 30s);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->state, sv::testclient::SendState::done);
    EXPECT_EQ(read_bytes(downloads_ / "while-held.bin"), bytes);
    EXPECT_TRUE(tablet->ping_pong(5s));

    // host.log has the lines of both pairings and of the file, though the console took none.
    EXPECT_TRUE(wait_log_line(log(), "Paired \u201CHeld Tablet\u201D", 10s)) << read_text(log());
    EXPECT_TRUE(wait_log_line(log(), "Paired \u201CHeld Phone\u201D", 10s)) << read_text(log());
    EXPECT_TRUE(wait_log_line(log(), "File received: ", 10s)) << read_text(log());
    EXPECT_GE(host.held_bytes() + 2048, host.held_capacity());  // still nobody read the pipe

    // The terminal takes output again: the console says what it dropped, and the host answers.
    host.read_held_output();
    EXPECT_TRUE(host.wait_for_output("lines not shown on the console (log lines among them are in host.log)", 20s))
        << host.out();
    EXPECT_TRUE(tablet->ping_pong(5s));
    const std::size_t shown = host.out().size();
    host.write("menu\n");
    EXPECT_TRUE(host.wait_for_output("Quit", 10s, shown)) << host.out();

    EXPECT_TRUE(phone->goodbye());
    finish_session(host, std::move(tablet));
}

}  // namespace
}  // namespace sorvala::e2e
