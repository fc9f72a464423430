// End to end on the screen's pipeline: the real sorvala-host program without --synthetic, on
// a simulated PC with two monitors described by a machine file, streaming to the project's
// test client over loopback; once with Windows.Graphics.Capture, once with Desktop
// Duplication alone. The pictures that arrive are the captured monitor's; when that monitor
// is unplugged the stream moves to the other one; when the graphics card resets, the stream
// comes back on a new device.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app_e2e_client.hpp"
#include "screen_e2e_support.hpp"

namespace sorvala::e2e {
namespace {

struct CaptureMode {
    const char* name;
    bool graphics_capture;
    // How the back end that ran reports the unplugged monitor: the proof of which one it was.
    const char* stop_reason;
};

class ScreenE2e : public ::testing::TestWithParam<CaptureMode> {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.made());
        machine_ = root_.env.root / "machine.txt";
        root_.env.extra.push_back("SORVALA_SIM_MACHINE=" + machine_.string());
    }

    TemporaryHostRoot root_{"sv-d3d11-e2e"};
    fs::path machine_;
};

TEST_P(ScreenE2e, StreamsTheFirstMonitorAndMovesToTheOtherWhenItIsUnplugged) {
    const CaptureMode mode = GetParam();
    write_machine(machine_, {LEFT, RIGHT}, mode.graphics_capture);
    HostProcess host(PROGRAM, screen_host_args(root_), root_.env);
    ASSERT_TRUE(host.started());

    // The screen's pipeline: this card, no 4:4:4 encoder, Kvazaar for 4:2:0 in this build.
    ASSERT_TRUE(host.wait_for_port(START_TIMEOUT)) << host.out() << host.err();
    EXPECT_TRUE(host.wait_for_output(std::string("features 0x0018, GPU ") + ADAPTER +
                                         ", 4:4:4 no, 4:2:0 kvazaar (memory) \u2014 software encoder Kvazaar ",
                                     1s))
        << host.out();

    JoinedClient joined = join_streaming(host, "screen-e2e", START_TIMEOUT);
    ASSERT_NE(joined.client, nullptr) << host.out() << host.err();
    sv::testclient::TestClient& client = *joined.client;

    // Both monitors are offered; the primary one is captured.
    const auto both = display_list_of(client, 2, 15s);
    ASSERT_TRUE(both) << host.out();
    const sv::proto::DisplayInfo* left = named(*both, LEFT.name);
    const sv::proto::DisplayInfo* right = named(*both, RIGHT.name);
    ASSERT_TRUE(left && right) << host.out();
    EXPECT_EQ(left->width, LEFT.width);
    EXPECT_EQ(left->height, LEFT.height);
    EXPECT_EQ(right->width, RIGHT.width);
    EXPECT_EQ(right->height, RIGHT.height);
    EXPECT_EQ(both->current_display_id, left->id);

    if (mode.graphics_capture) {
        // What the session took and the access answer reach the log (echoed to the console).
        EXPECT_TRUE(host.wait_for_output("Windows.Graphics.Capture session: cursor capture ", 5s)) << host.out();
        EXPECT_TRUE(host.wait_for_output("Windows.Graphics.Capture borderless access: allowed", 5s)) << host.out();
    }

    const auto first = frames_of_size(client, LEFT, 60s);
    ASSERT_EQ(first.size(), 3u) << host.out();
    const MonitorMatch shown = match_picture(first, LEFT, RIGHT);
    ASSERT_TRUE(shown.decoded);
    EXPECT_TRUE(on_ladder(LEFT, shown.width, shown.height, host)) << shown.width << "x" << shown.height;
    EXPECT_GT(shown.psnr, 30.0) << mode.name;
    EXPECT_LT(shown.other_psnr, shown.psnr - 10.0) << mode.name;

    // The captured monitor goes: the stream moves to the one left, announced in a new list.
    write_machine(machine_, {RIGHT}, mode.graphics_capture);
    const auto one = display_list_of(client, 1, 20s);
    ASSERT_TRUE(one) << host.out();
    EXPECT_EQ(one->displays[0].name, RIGHT.name);
    EXPECT_EQ(one->displays[0].width, RIGHT.width);
    EXPECT_EQ(one->displays[0].height, RIGHT.height);
    EXPECT_EQ(one->current_display_id, one->displays[0].id);
    EXPECT_EQ(one->displays[0].id, right->id) << "a display keeps its id when another goes";
    // The change reaches the stream as a display change; the capture's own end may come before
    // it (and then says why) or be forestalled by the fresh start.
    EXPECT_TRUE(host.wait_for_output("Displays changed", 5s)) << host.out();

    const auto moved = frames_of_size(client, RIGHT, 60s);
    ASSERT_EQ(moved.size(), 3u) << host.out();
    const MonitorMatch now_shown = match_picture(moved, RIGHT, LEFT);
    ASSERT_TRUE(now_shown.decoded);
    EXPECT_TRUE(on_ladder(RIGHT, now_shown.width, now_shown.height, host))
        << now_shown.width << "x" << now_shown.height;
    EXPECT_GT(now_shown.psnr, 30.0) << mode.name;
    EXPECT_LT(now_shown.other_psnr, now_shown.psnr - 10.0) << mode.name;

    const std::string out = host.out();
    if (out.find("Capture stopped: ") != std::string::npos) {
        EXPECT_NE(out.find(std::string("Capture stopped: ") + mode.stop_reason), std::string::npos) << out;
    }
    finish_session(host, std::move(joined.client));
}

// A GPU reset after a timeout removes every Direct3D 11 device on the card: the host says why,
// ends the stream, makes a new device and plan, and the stream comes back on it, keyframe first,
// showing the monitor again.
TEST_P(ScreenE2e, AfterTheCardResetsTheStreamComesBackOnANewDevice) {
    const CaptureMode mode = GetParam();
    write_machine(machine_, {LEFT, RIGHT}, mode.graphics_capture, 0);
    HostProcess host(PROGRAM, screen_host_args(root_), root_.env);
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(host.wait_for_port(START_TIMEOUT)) << host.out() << host.err();
    JoinedClient joined = join_streaming(host, "screen-reset-e2e", START_TIMEOUT);
    ASSERT_NE(joined.client, nullptr) << host.out() << host.err();
    sv::testclient::TestClient& client = *joined.client;
    ASSERT_EQ(frames_of_size(client, LEFT, 60s).size(), 3u) << host.out();

    const std::size_t before = host.out().size();
    write_machine(machine_, {LEFT, RIGHT}, mode.graphics_capture, 1);
    // What arrived before the host could see the reset.
    std::uint32_t last_before = 0;
    for (const auto& f : client.wait_frames(1000, 50ms)) last_before = std::max(last_before, f.frame_number);

    // Whoever met the removed device first (an encoder's conversion or the capture) says why.
    EXPECT_TRUE(host.wait_for_output("graphics device", 20s, before)) << host.out();
    EXPECT_TRUE(host.wait_for_output("(0x887A0007)", 20s, before)) << host.out();
    EXPECT_TRUE(host.wait_for_output(
        std::string("Graphics device set up again: GPU ") + ADAPTER + ", 4:4:4 no, 4:2:0 kvazaar (memory)",
        START_TIMEOUT, before))
        << host.out();

    const auto back = frames_of_size(client, LEFT, 60s);
    ASSERT_EQ(back.size(), 3u) << host.out();
    EXPECT_TRUE(back[0].keyframe);
    EXPECT_GT(back[0].frame_number, last_before) << "a keyframe of the new device's stream";
    const MonitorMatch shown = match_picture(back, LEFT, RIGHT);
    ASSERT_TRUE(shown.decoded);
    EXPECT_GT(shown.psnr, 30.0) << mode.name;
    EXPECT_LT(shown.other_psnr, shown.psnr - 10.0) << mode.name;

    finish_session(host, std::move(joined.client));
}

INSTANTIATE_TEST_SUITE_P(CaptureModes, ScreenE2e,
                         ::testing::Values(CaptureMode{"graphics-capture on", true, "the display was disconnected"},
                                           CaptureMode{"graphics-capture off", false, "desktop duplication lost: "}),
                         [](const ::testing::TestParamInfo<CaptureMode>& info) {
                             return info.param.graphics_capture ? std::string("GraphicsCapture")
                                                                : std::string("DesktopDuplication");
                         });

}  // namespace
}  // namespace sorvala::e2e
