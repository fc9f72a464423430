// End to end on the screen's pipeline as a user meets display changes: the real sorvala-host
// program over a simulated PC described by a machine file, streaming to the project's test
// client. A stream that starts after the display's mode changed, or after its monitor was
// replaced, starts at the display as it is now; a mode change during a stream is followed with
// a keyframe, a new StreamFormat and a new DisplayList; and a capture start that Windows holds
// for seconds (capture-start-delay) holds back only the picture, never the session.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_e2e_client.hpp"
#include "handshake_check.hpp"
#include "screen_e2e_support.hpp"

namespace sorvala::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The left monitor after a mode change, the right one moved beside it, and a monitor that
// takes the left one's place (a new one: another handle and name).
constexpr SimMonitorLine BIG_LEFT{1001, 0, 1280, 720, true, "Left Screen"};
constexpr SimMonitorLine MOVED_RIGHT{2002, 1280, 800, 600, false, "Right Screen"};
constexpr SimMonitorLine NEW_LEFT{3003, 0, 960, 540, true, "New Screen"};

constexpr const char* DISPLAYS_CHANGED = "Displays changed";
constexpr const char* CANT_CAPTURE = "Can\u2019t capture the screen";

// A session of one device: its client, and the StreamFormat and DisplayList its stream began with.
struct Session {
    std::unique_ptr<TestClient> client;
    std::optional<sv::proto::StreamFormat> format;
    std::optional<sv::proto::DisplayList> list;
};

// The device of `identity` connects (pairing the first time), asks for a stream and waits for
// its format and display list.
Session stream_as(HostProcess& host, std::uint16_t port, const ClientIdentity& identity) {
    Session s;
    ClientConfig config;
    config.device_name = "display-change-e2e";
    std::string error;
    s.client = TestClient::open(sv::testclient::SocketAddress::loopback_v4(port), identity, config, &error);
    if (!s.client) {
        ADD_FAILURE() << error;
        return s;
    }
    const auto shake = s.client->handshake(10s);
    if (!s.client->already_paired()) {
        EXPECT_TRUE(reached_decision(shake, ClientState::approved));
        EXPECT_EQ(s.client->wait_pairing_decision(15s), std::optional<bool>(true));
    }
    sv::testclient::StreamOptions stream;
    stream.screen_width = 320;
    stream.screen_height = 180;
    EXPECT_TRUE(s.client->request_stream(stream));
    s.format = s.client->wait_for<sv::proto::StreamFormat>(30s);
    s.list = s.client->wait_for<sv::proto::DisplayList>(10s);
    EXPECT_TRUE(s.format && s.list) << host.out();
    return s;
}

// The device leaves; the host has ended its session.
void leave(HostProcess& host, Session& s) {
    const std::size_t from = host.out().size();
    EXPECT_TRUE(s.client->goodbye());
    s.client.reset();
    EXPECT_TRUE(host.wait_for_output("Streaming stopped", 20s, from)) << host.out();
}

// The next message of that kind for which `wanted` holds, others passed over.
template <class T, class Wanted>
std::optional<T> next_where(TestClient& client, Wanted wanted, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto m = client.wait_for<T>(std::max(left, std::chrono::milliseconds(1)));
        if (m && wanted(*m)) return m;
    }
    return std::nullopt;
}

// Frames from a keyframe that shows the monitor at its size (or a step of its ladder).
std::vector<ReceivedFrame> frames_showing(TestClient& client, const SimMonitorLine& m, HostProcess& host) {
    return frames_from_keyframe(
        client, [&](std::uint32_t width, std::uint32_t height) { return on_ladder(m, width, height, host); }, 60s);
}

struct CaptureMode {
    const char* name;
    bool graphics_capture;
};

class DisplayChangeE2e : public ::testing::TestWithParam<CaptureMode> {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.made());
        machine_ = root_.env.root / "machine.txt";
        root_.env.extra.push_back("SORVALA_SIM_MACHINE=" + machine_.string());
    }

    // A new version of the machine, once the host has heard of it.
    void change_to(HostProcess& host, const std::vector<SimMonitorLine>& monitors) {
        const std::size_t from = host.out().size();
        write_machine(machine_, monitors, GetParam().graphics_capture);
        ASSERT_TRUE(host.wait_for_output(DISPLAYS_CHANGED, 10s, from)) << host.out();
    }

    TemporaryHostRoot root_{"sv-display-change-e2e"};
    fs::path machine_;
};

// Nobody streams while the left monitor's mode changes, then while it is replaced by another
// monitor: each next stream starts on the display as it is now, and without a failed start.
TEST_P(DisplayChangeE2e, AStreamAfterAChangeWhileIdleStartsAtTheDisplaysCurrentSize) {
    write_machine(machine_, {LEFT, RIGHT}, GetParam().graphics_capture);
    HostProcess host(PROGRAM, screen_host_args(root_), root_.env);
    ASSERT_TRUE(host.started());
    const auto port = host.wait_for_port(START_TIMEOUT);
    ASSERT_TRUE(port) << host.out() << host.err();
    const auto identity = ClientIdentity::generate();
    ASSERT_TRUE(identity);

    Session first = stream_as(host, *port, *identity);
    ASSERT_TRUE(first.format && first.list);
    EXPECT_EQ(first.format->width, LEFT.width);
    EXPECT_EQ(first.format->height, LEFT.height);
    leave(host, first);

    // The mode changes while nobody streams.
    change_to(host, {BIG_LEFT, MOVED_RIGHT});
    std::size_t from = host.out().size();
    Session bigger = stream_as(host, *port, *identity);
    ASSERT_TRUE(bigger.format && bigger.list);
    EXPECT_EQ(bigger.format->width, BIG_LEFT.width) << host.out();
    EXPECT_EQ(bigger.format->height, BIG_LEFT.height);
    const sv::proto::DisplayInfo* left = named(*bigger.list, BIG_LEFT.name);
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->width, BIG_LEFT.width);
    EXPECT_EQ(bigger.list->current_display_id, left->id);
    const auto big = frames_showing(*bigger.client, BIG_LEFT, host);
    ASSERT_EQ(big.size(), 3u) << host.out();
    EXPECT_GT(match_picture(big, BIG_LEFT, MOVED_RIGHT).psnr, 30.0);
    EXPECT_EQ(host.out().find(CANT_CAPTURE, from), std::string::npos) << host.out();
    leave(host, bigger);

    // Another monitor takes the left one's place while nobody streams.
    change_to(host, {NEW_LEFT, MOVED_RIGHT});
    from = host.out().size();
    Session replaced = stream_as(host, *port, *identity);
    ASSERT_TRUE(replaced.format && replaced.list);
    EXPECT_EQ(replaced.format->width, NEW_LEFT.width) << host.out();
    EXPECT_EQ(replaced.format->height, NEW_LEFT.height);
    const sv::proto::DisplayInfo* fresh = named(*replaced.list, NEW_LEFT.name);
    ASSERT_NE(fresh, nullptr) << host.out();
    EXPECT_EQ(named(*replaced.list, BIG_LEFT.name), nullptr);
    EXPECT_EQ(replaced.list->current_display_id, fresh->id);
    const auto shown = frames_showing(*replaced.client, NEW_LEFT, host);
    ASSERT_EQ(shown.size(), 3u) << host.out();
    EXPECT_GT(match_picture(shown, NEW_LEFT, MOVED_RIGHT).psnr, 30.0);
    EXPECT_EQ(host.out().find(CANT_CAPTURE, from), std::string::npos) << host.out();

    finish_session(host, std::move(replaced.client));
}

// The streamed monitor's mode changes during the stream: the stream follows it with a keyframe
// at the new size, a new StreamFormat and a new DisplayList.
TEST_P(DisplayChangeE2e, AModeChangeDuringAStreamIsFollowed) {
    write_machine(machine_, {LEFT, RIGHT}, GetParam().graphics_capture);
    HostProcess host(PROGRAM, screen_host_args(root_), root_.env);
    ASSERT_TRUE(host.started());
    JoinedClient joined = join_streaming(host, "display-change-e2e", START_TIMEOUT);
    ASSERT_NE(joined.client, nullptr) << host.out() << host.err();
    TestClient& client = *joined.client;
    ASSERT_EQ(frames_of_size(client, LEFT, 60s).size(), 3u) << host.out();

    change_to(host, {BIG_LEFT, MOVED_RIGHT});
    const auto format = next_where<sv::proto::StreamFormat>(
        client, [](const auto& f) { return f.width == BIG_LEFT.width && f.height == BIG_LEFT.height; }, 20s);
    EXPECT_TRUE(format) << host.out();
    const auto list = next_where<sv::proto::DisplayList>(
        client,
        [](const auto& l) {
            const sv::proto::DisplayInfo* left = named(l, BIG_LEFT.name);
            return left != nullptr && left->width == BIG_LEFT.width && left->height == BIG_LEFT.height;
        },
        20s);
    ASSERT_TRUE(list) << host.out();
    EXPECT_EQ(list->current_display_id, named(*list, BIG_LEFT.name)->id);

    std::vector<ReceivedFrame> followed = frames_showing(client, BIG_LEFT, host);
    ASSERT_EQ(followed.size(), 3u) << host.out();
    EXPECT_TRUE(followed[0].keyframe);
    // The first pictures at the new size may still be the old mode's last one, stretched; the
    // ones that follow show the monitor as it is now, not as it was.
    double now_psnr = 0;
    double before_psnr = 0;
    for (const auto until = Clock::now() + 60s; now_psnr <= 30.0 && Clock::now() < until;) {
        std::sort(followed.begin(), followed.end(),
                  [](const auto& a, const auto& b) { return a.frame_number < b.frame_number; });
        const auto pictures = decode_all(followed);
        if (!pictures.empty()) {
            const auto& last = pictures.back();
            const auto decoded = below_stamp(last.y, last.width);
            now_psnr = sv::media::testing::psnr(
                decoded, below_stamp(monitor_luma(BIG_LEFT, last.width, last.height), last.width));
            before_psnr =
                sv::media::testing::psnr(decoded, below_stamp(monitor_luma(LEFT, last.width, last.height), last.width));
        }
        if (now_psnr <= 30.0)
            for (auto& f : client.wait_frames(1, 2s)) followed.push_back(std::move(f));
    }
    EXPECT_GT(now_psnr, 30.0) << GetParam().name << ", " << followed.size() << " frames";
    EXPECT_LT(before_psnr, now_psnr - 10.0) << GetParam().name;

    finish_session(host, std::move(joined.client));
}

INSTANTIATE_TEST_SUITE_P(CaptureModes, DisplayChangeE2e,
                         ::testing::Values(CaptureMode{"graphics-capture on", true},
                                           CaptureMode{"graphics-capture off", false}),
                         [](const ::testing::TestParamInfo<CaptureMode>& info) {
                             return info.param.graphics_capture ? std::string("GraphicsCapture")
                                                                : std::string("DesktopDuplication");
                         });

// Windows holds the capture's start for 3 s (as during a mode change, a dock or a driver reset):
// meanwhile the device's Pongs come in their usual time and HostFacts comes at once; the
// picture follows the start; the StreamRequests the device sends again meanwhile join the
// start under way rather than making another.
TEST(CaptureStartDelayE2e, TheSessionIsServedWhileTheCaptureStartIsHeld) {
    constexpr auto HOLD = 3000ms;
    TemporaryHostRoot root{"sv-capture-delay-e2e"};
    ASSERT_TRUE(root.made());
    const fs::path machine = root.env.root / "machine.txt";
    root.env.extra.push_back("SORVALA_SIM_MACHINE=" + machine.string());
    write_machine(machine, {LEFT, RIGHT}, true, 0, static_cast<std::uint32_t>(HOLD.count()));
    HostProcess host(PROGRAM, screen_host_args(root), root.env);
    ASSERT_TRUE(host.started());
    const auto port = host.wait_for_port(START_TIMEOUT);
    ASSERT_TRUE(port) << host.out() << host.err();
    const auto identity = ClientIdentity::generate();
    ASSERT_TRUE(identity);
    ClientConfig config;
    config.device_name = "capture-delay-e2e";
    auto client = TestClient::open(sv::testclient::SocketAddress::loopback_v4(*port), *identity, config);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(reached_decision(client->handshake(10s), ClientState::approved));
    ASSERT_EQ(client->wait_pairing_decision(15s), std::optional<bool>(true));
    ASSERT_TRUE(client->ping_pong(5s));

    const std::size_t from = host.out().size();
    PingTimer pings(*client);
    sv::testclient::StreamOptions stream;
    stream.screen_width = 320;
    stream.screen_height = 180;
    const auto asked = Clock::now();
    ASSERT_TRUE(client->request_stream(stream));
    const auto facts = client->wait_for<sv::proto::HostFacts>(10s);
    const auto facts_after = Clock::now() - asked;
    EXPECT_TRUE(facts) << host.out();
    // The device asks again while the start is held, as a device that heard nothing yet does.
    ASSERT_TRUE(client->request_stream(stream));
    ASSERT_TRUE(client->request_stream(stream));
    const auto format = client->wait_for<sv::proto::StreamFormat>(30s);
    const auto format_after = Clock::now() - asked;
    const auto [worst_pong, pongs] = pings.stop();
    ASSERT_TRUE(format) << host.out();

    EXPECT_GE(format_after, HOLD) << "the start was not held";
    EXPECT_LT(facts_after * 4, format_after) << "HostFacts waited for the capture's start";
    EXPECT_LT(worst_pong * 4, format_after) << pongs << " pings; a Pong waited for the capture's start";
    EXPECT_GT(pongs, 10);

    const auto shown = frames_of_size(*client, LEFT, 60s);
    ASSERT_EQ(shown.size(), 3u) << host.out();
    EXPECT_GT(match_picture(shown, LEFT, RIGHT).psnr, 30.0);
    // One Graphics Capture session started for the three requests.
    const std::string since = host.out().substr(from);
    std::size_t sessions = 0;
    for (std::size_t at = since.find("Windows.Graphics.Capture session:"); at != std::string::npos;
         at = since.find("Windows.Graphics.Capture session:", at + 1))
        ++sessions;
    EXPECT_EQ(sessions, 1u) << since;

    finish_session(host, std::move(client));
}

}  // namespace
}  // namespace sorvala::e2e
