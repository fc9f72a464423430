// End to end: the real program with the synthetic source, the client drawing the cursor and
// sending input over loopback; what the recording injector records is read back from the
// file of SORVALA_INPUT_RECORD. That file made a pipe nobody reads stands for an injection that
// never returns: it holds the server lock, and the host's end must keep its bound all the same.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spng.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "app_e2e_program.hpp"
#include "app_e2e_support.hpp"
#include "handshake_check.hpp"
#include "sv-capture/cursor.hpp"
#include "sv-testclient/client.hpp"

namespace sorvala::e2e {
namespace {

namespace in = sv::proto::input;

std::vector<std::string> lines_of(const fs::path& path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

std::vector<std::uint8_t> decode_rgba(const std::vector<std::uint8_t>& png) {
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    std::size_t size = 0;
    std::vector<std::uint8_t> out;
    if (spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0) {
        out.resize(size);
        if (spng_decode_image(ctx, out.data(), out.size(), SPNG_FMT_RGBA8, 0) != 0) out.clear();
    }
    spng_ctx_free(ctx);
    return out;
}

class InputE2e : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "sv-input-e2e-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        env_.root = pattern;
        env_.create();
        record_ = env_.root / "input-record.txt";
        env_.extra.push_back("SORVALA_INPUT_RECORD=" + record_.string());
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(env_.root, ec);
    }
    std::vector<std::string> host_args() const {
        return {"--synthetic",    "--console",
                "--auto-approve", "--no-announce",
                "--port",         "0",
                "--data-dir",     (env_.root / "data").string(),
                "--downloads",    (env_.root / "downloads").string()};
    }
    // A paired client streaming with the cursor drawn on its side.
    std::unique_ptr<TestClient> streaming_client(std::uint16_t port, const std::string& name) {
        auto identity = ClientIdentity::generate();
        EXPECT_TRUE(identity);
        if (!identity) return nullptr;
        ClientConfig config;
        config.device_name = name;
        std::string error;
        auto client =
            TestClient::open(sv::testclient::SocketAddress::loopback_v4(port), std::move(*identity), config, &error);
        EXPECT_NE(client, nullptr) << error;
        if (!client) return nullptr;
        const auto shake = client->handshake(10s);
        EXPECT_TRUE(reached_decision(shake, ClientState::approved));
        EXPECT_EQ(client->wait_pairing_decision(15s), std::optional<bool>(true));
        sv::testclient::StreamOptions stream;
        stream.screen_width = 640;
        stream.screen_height = 360;
        stream.client_draws_cursor = true;
        EXPECT_TRUE(client->request_stream(stream));
        return client;
    }
    // Waits until the record file holds at least `count` lines.
    std::vector<std::string> wait_record(std::size_t count, std::chrono::milliseconds timeout = 15s) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        std::vector<std::string> lines = lines_of(record_);
        while (lines.size() < count && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(20ms);
            lines = lines_of(record_);
        }
        return lines;
    }

    HostEnvironment env_;
    fs::path record_;
};

TEST_F(InputE2e, CursorFactsKeysPointerScrollRepeatAndRelease) {
    HostProcess host(PROGRAM, host_args(), env_);
    ASSERT_TRUE(host.started());
    const auto port = host.wait_for_port(START_TIMEOUT);
    ASSERT_TRUE(port) << host.out() << host.err();
    auto client = streaming_client(*port, "input-e2e");
    ASSERT_NE(client, nullptr);

    // The host facts: the synthetic adapter, the platform value and the feature word. A first
    // HostFacts may go out before the network facts are in; the one with the adapter counts.
    const sv::proto::MacAddress adapter{0x02, 0x53, 0x56, 0x00, 0x00, 0x01};
    std::optional<sv::proto::HostFacts> facts;
    const auto facts_until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < facts_until) {
        facts = client->wait_for<sv::proto::HostFacts>(1s);
        if (facts && facts->mac_addresses == std::vector<sv::proto::MacAddress>{adapter}) break;
    }
    ASSERT_TRUE(facts) << host.out();
    EXPECT_EQ(facts->mac_addresses, std::vector<sv::proto::MacAddress>{adapter});
    EXPECT_FALSE(facts->wake_on_lan);
    ASSERT_TRUE(facts->tail) << "sent after the stream request: the tail is due";
    EXPECT_EQ(facts->tail->tag3_value, sv::proto::Tag3Value::from_byte(3));
    EXPECT_EQ(facts->tail->capability_flags, std::optional<std::uint16_t>(0x0008));

    // Shape 1 is the built-in arrow; the positions travel the ellipse of the test display.
    const auto arrow = client->wait_cursor_shape(1, 20s);
    ASSERT_TRUE(arrow) << host.out();
    EXPECT_EQ(arrow->hotspot_x, 0);
    EXPECT_EQ(arrow->hotspot_y, 0);
    EXPECT_EQ(decode_rgba(arrow->png), sv::capture::default_cursor_rgba());
    for (int i = 0; i < 5; ++i) {
        const auto update = client->wait_for<sv::proto::CursorUpdate>(10s);
        ASSERT_TRUE(update);
        EXPECT_EQ(update->shape_id, 1u);
        EXPECT_TRUE(update->visible);
        const double ex = (update->x - 960.0) / 400.0;
        const double ey = (update->y - 540.0) / 300.0;
        EXPECT_NEAR(ex * ex + ey * ey, 1.0, 0.02) << update->x << "," << update->y;
        EXPECT_TRUE(update->counters);
    }

    // A batch across 2^32: keys, pointer and scroll, acknowledged, recorded exactly.
    std::vector<sv::proto::InputEvent> batch{in::Key{0x61, true}, in::Key{0x61, false}, in::Pointer{960, 540, 1},
                                             in::Pointer{960, 540, 0}, in::Scroll{1, -2}};
    for (int i = 0; i < 15; ++i) batch.push_back(in::Scroll{0, 1});
    // The first event is numbered 0xFFFFFFF0: the last ones are 0 to 3.
    client->set_next_input_sequence(0xFFFFFFF0);
    ASSERT_TRUE(client->send_input(batch));
    ASSERT_TRUE(client->wait_input_acknowledged(15s));
    EXPECT_EQ(client->input_acknowledged(), std::optional<std::uint32_t>(3u));
    std::vector<std::string> expected{"unicode down 0x0061", "unicode up 0x0061", "move 19661 32768",
                                      "button left down",    "button left up",    "wheel -240",
                                      "hwheel -120"};
    for (int i = 0; i < 15; ++i) expected.push_back("wheel 120");
    EXPECT_EQ(wait_record(expected.size()), expected);

    // The same batch once more adds nothing: a batch sent after it shows only its own actions.
    sv::proto::InputBatch again{0xFFFFFFF0, batch};
    ASSERT_TRUE(client->send(again));
    ASSERT_TRUE(client->send_input({in::Key{0x62, true}, in::Key{0x62, false}}));
    ASSERT_TRUE(client->wait_input_acknowledged(15s));
    EXPECT_EQ(client->input_acknowledged(), std::optional<std::uint32_t>(5u));
    expected.insert(expected.end(), {"unicode down 0x0062", "unicode up 0x0062"});
    EXPECT_EQ(wait_record(expected.size()), expected);

    // The command key switched on the console between two Super_L presses.
    ASSERT_TRUE(client->send_input({in::Key{0xFFEB, true}, in::Key{0xFFEB, false}}));
    ASSERT_TRUE(client->wait_input_acknowledged(15s));
    host.write("16\n");
    const fs::path settings = env_.root / "data" / "host-settings.txt";
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream file(settings);
        const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        if (text.find("ctrl") != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(client->send_input({in::Key{0xFFEB, true}, in::Key{0xFFEB, false}}));
    ASSERT_TRUE(client->wait_input_acknowledged(15s));
    expected.insert(expected.end(), {"key down vk 0x5b scan 0x5b extended", "key up vk 0x5b scan 0x5b extended",
                                     "key down vk 0xa2 scan 0x1d", "key up vk 0xa2 scan 0x1d"});
    EXPECT_EQ(wait_record(expected.size()), expected);

    // A held Left repeats; once the client falls silent for more than a second it is let go.
    ASSERT_TRUE(client->send_input({in::Key{0xFF51, true}}));
    const std::string left_down = "key down vk 0x25 scan 0x4b extended";
    auto repeats = [&] {
        const auto lines = lines_of(record_);
        return static_cast<std::size_t>(
            std::count(lines.begin() + static_cast<std::ptrdiff_t>(expected.size()), lines.end(), left_down));
    };
    const auto repeat_until = std::chrono::steady_clock::now() + 15s;
    while (repeats() < 4 && std::chrono::steady_clock::now() < repeat_until) std::this_thread::sleep_for(20ms);
    EXPECT_GE(repeats(), 4u);
    client->set_reports(false);
    const std::string left_up = "key up vk 0x25 scan 0x4b extended";
    const auto release_until = std::chrono::steady_clock::now() + 15s;
    auto lines = lines_of(record_);
    while (std::find(lines.begin(), lines.end(), left_up) == lines.end() &&
           std::chrono::steady_clock::now() < release_until) {
        std::this_thread::sleep_for(20ms);
        lines = lines_of(record_);
    }
    ASSERT_NE(std::find(lines.begin(), lines.end(), left_up), lines.end()) << host.out();
    // Let go at the pause, not 15 s later when the session ends.
    EXPECT_EQ(host.out().find("Streaming stopped"), std::string::npos) << host.out();
    // Nothing repeats after the release.
    const std::size_t at_release = lines.size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(lines_of(record_).size(), at_release);
    EXPECT_EQ(lines_of(record_).back(), left_up);

    // Another device takes over: it asks for shape 1 and gets it from the host's cache.
    client->set_reports(true);
    auto second = streaming_client(*port, "second-device");
    ASSERT_NE(second, nullptr);
    const auto served = second->wait_cursor_shape(1, 20s);
    ASSERT_TRUE(served) << host.out();
    EXPECT_EQ(served->png, arrow->png);
    EXPECT_GE(second->cursor_shape_requests(), 1u);

    host.write("19\n");
    EXPECT_EQ(host.wait_exit(20s), std::optional<int>(0)) << host.out();
}

// An injection that never returns holds the server lock (the input record is a pipe that
// nobody reads, full): the menu's Quit cannot tell the device goodbye, and still ends the
// process within 4.5 s, naming on the console what it left unfinished.
TEST_F(InputE2e, QuitWithTheServerLockHeldEndsWithinTheBound) {
    ASSERT_EQ(::mkfifo(record_.c_str(), 0600), 0);
    // Opened for reading first, so that the host's open for writing does not wait; never read.
    const int reader = ::open(record_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{reader};
    const int capacity = ::fcntl(reader, F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, 0);

    HostProcess host(PROGRAM, host_args(), env_);
    ASSERT_TRUE(host.started());
    const auto port = host.wait_for_port(START_TIMEOUT);
    ASSERT_TRUE(port) << host.out() << host.err();
    auto client = streaming_client(*port, "stuck-input");
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->wait_for<sv::proto::StreamFormat>(30s)) << host.out();

    // Scrolls until the pipe is full and the injection under the server lock waits for it.
    std::vector<sv::proto::InputEvent> batch(200, in::Scroll{0, 1});
    const auto filled = [&] {
        int waiting = 0;
        return ::ioctl(reader, FIONREAD, &waiting) == 0 && waiting + 64 > capacity;
    };
    for (int i = 0; i < 20 && !filled(); ++i) {
        ASSERT_TRUE(client->send_input(batch));
        (void)client->wait_input_acknowledged(1s);
    }
    ASSERT_TRUE(filled());
    // A new device gets no answer at all: the server lock is held.
    {
        ClientConfig config;
        config.device_name = "probe";
        std::string error;
        auto probe = TestClient::open(sv::testclient::SocketAddress::loopback_v4(*port), *ClientIdentity::generate(),
                                      config, &error);
        ASSERT_NE(probe, nullptr) << error;
        const auto shake = probe->handshake(2s);
        EXPECT_FALSE(shake.pairing_code) << "the server still answers: its lock is not held";
    }

    const auto quit_at = std::chrono::steady_clock::now();
    host.write("19\n");
    EXPECT_EQ(host.wait_exit(20s), std::optional<int>(0)) << host.out();
    const auto took = host.ended_at() - quit_at;  // the process's end, not the test's reading of its output
    std::printf("Quit with the server lock held took %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, 4500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    const std::string out = host.out();
    EXPECT_NE(out.find("The end did not finish within 4.5 s; left unfinished: stopping the server (a device may not "
                       "have been told goodbye)"),
              std::string::npos)
        << out;
    EXPECT_NE(read_text(env_.root / "data" / "host.log").find("left unfinished: stopping the server"),
              std::string::npos);
}

}  // namespace
}  // namespace sorvala::e2e
