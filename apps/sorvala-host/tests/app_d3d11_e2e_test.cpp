// End to end on the screen's pipeline: the real sorvala-host program without --synthetic, on
// a simulated PC with two monitors described by a machine file, streaming to the project's
// test client over loopback; once with Windows.Graphics.Capture, once with Desktop
// Duplication alone. The pictures that arrive are the captured monitor's; when that monitor
// is unplugged the stream moves to the other one; when the graphics card resets, the stream
// comes back on a new device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "app_e2e_program.hpp"
#include "app_e2e_client.hpp"
#include "app_e2e_support.hpp"
#include "stream_check.hpp"
#include "sv-capture/yuv.hpp"
#include "sv-media-testing/hevc_decoder.hpp"
#include "sv-platform/displays_sim.hpp"
#include "sv-testclient/client.hpp"

namespace sorvala::e2e {
namespace {

using sv::testclient::ReceivedFrame;

constexpr const char* ADAPTER = "Simulated Radeon RX 7600";

struct SimMonitorLine {
    sv::platform::MonitorHandle handle;
    std::int32_t x;
    std::uint32_t width;
    std::uint32_t height;
    bool primary;
    const char* name;
};

constexpr SimMonitorLine LEFT{1001, 0, 640, 360, true, "Left Screen"};
constexpr SimMonitorLine RIGHT{2002, 640, 800, 600, false, "Right Screen"};

// A version of the machine file, written whole under another name and renamed over the file,
// so that the host never reads half of it. `devices_lost` counts the card's resets so far.
void write_machine(const fs::path& file, const std::vector<SimMonitorLine>& monitors, bool graphics_capture,
                   std::uint32_t devices_lost = 0) {
    std::string text = "# a PC with one graphics card\n";
    text += std::string("adapter ") + ADAPTER + "\n";
    text += "device-lost 0 " + std::to_string(devices_lost) + "\n";
    for (const SimMonitorLine& m : monitors) {
        text += "monitor " + std::to_string(m.handle) + " " + std::to_string(m.x) + " 0 " + std::to_string(m.width) +
                " " + std::to_string(m.height) + (m.primary ? " primary" : "") + " adapter 0 name " + m.name + "\n";
    }
    text += std::string("graphics-capture ") + (graphics_capture ? "on" : "off") + "\n";
    text += "fps 30\n";
    const fs::path next = file.string() + ".next";
    write_text(next, text);
    fs::rename(next, file);
}

// The pictures of the frames, decoded from the first keyframe on.
std::vector<sv::media::testing::DecodedPicture> decode_all(const std::vector<ReceivedFrame>& frames) {
    std::vector<sv::media::testing::DecodedPicture> pictures;
    sv::media::testing::HevcDecoder decoder;
    if (!decoder.ok()) return pictures;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (!frames[i].well_formed || !decoder.decode(annexb(frames[i]), static_cast<std::int64_t>(i), pictures))
            return {};
    }
    if (!decoder.flush(pictures)) return {};
    return pictures;
}

// The luma a monitor's picture has at the decoded size, by bilinear sampling of the picture at
// the monitor's size (the same picture when the sizes agree).
std::vector<std::uint8_t> monitor_luma(const SimMonitorLine& m, std::uint32_t width, std::uint32_t height) {
    const std::vector<std::uint8_t> bgra = sv::platform::displays_sim::picture(m.handle, m.width, m.height, 0);
    const auto full = sv::capture::bgra_to_nv12(bgra, m.width, m.height, std::size_t{m.width} * 4).y_plane;
    if (width == m.width && height == m.height) return full;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        const double sy = std::clamp((y + 0.5) * m.height / height - 0.5, 0.0, m.height - 1.0);
        const auto y0 = static_cast<std::uint32_t>(sy);
        const std::uint32_t y1 = std::min(y0 + 1, m.height - 1);
        for (std::uint32_t x = 0; x < width; ++x) {
            const double sx = std::clamp((x + 0.5) * m.width / width - 0.5, 0.0, m.width - 1.0);
            const auto x0 = static_cast<std::uint32_t>(sx);
            const std::uint32_t x1 = std::min(x0 + 1, m.width - 1);
            auto at = [&](std::uint32_t px, std::uint32_t py) { return double(full[std::size_t{py} * m.width + px]); };
            const double fx = sx - x0, fy = sy - y0;
            const double v =
                (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) + (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
            out[std::size_t{y} * width + x] = static_cast<std::uint8_t>(std::lround(v));
        }
    }
    return out;
}

// The rows below the top 16, where the frame number is stamped into the first pixels.
std::vector<std::uint8_t> below_stamp(const std::vector<std::uint8_t>& luma, std::uint32_t width) {
    const std::size_t skip = std::size_t{16} * width;
    if (luma.size() <= skip) return {};
    return {luma.begin() + static_cast<std::ptrdiff_t>(skip), luma.end()};
}

struct MonitorMatch {
    bool decoded = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double psnr = 0;        // against the monitor that should be shown
    double other_psnr = 0;  // against the other monitor
};

// The first decoded picture against the monitor it should show and against the other one.
MonitorMatch match_picture(const std::vector<ReceivedFrame>& frames, const SimMonitorLine& shown,
                           const SimMonitorLine& other) {
    MonitorMatch match;
    const auto pictures = decode_all(frames);
    if (pictures.empty()) return match;
    const auto& p = pictures.front();
    match.decoded = true;
    match.width = p.width;
    match.height = p.height;
    const auto decoded = below_stamp(p.y, p.width);
    match.psnr = sv::media::testing::psnr(decoded, below_stamp(monitor_luma(shown, p.width, p.height), p.width));
    match.other_psnr = sv::media::testing::psnr(decoded, below_stamp(monitor_luma(other, p.width, p.height), p.width));
    return match;
}

// The size a picture of the monitor may arrive at: its own, or a step of the resolution ladder
// that a loaded machine falls to (then logged).
bool on_ladder(const SimMonitorLine& m, std::uint32_t width, std::uint32_t height, HostProcess& host) {
    if (width == m.width && height == m.height) return true;
    for (const int percent : {75, 50}) {
        const auto w = static_cast<std::uint32_t>(std::lround(m.width * percent / 200.0) * 2);
        const auto h = static_cast<std::uint32_t>(std::lround(m.height * percent / 200.0) * 2);
        if (w == width && h == height)
            return host.wait_for_output("Resolution at " + std::to_string(percent) + "%", 5s).has_value();
    }
    return false;
}

// Frames from a keyframe of the given size on: waits until a keyframe whose picture has a size
// of the monitor's ladder and the two frames after it have come, or the limit has passed.
std::vector<ReceivedFrame> frames_of_size(sv::testclient::TestClient& client, const SimMonitorLine& m,
                                          std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    std::vector<ReceivedFrame> got;
    for (;;) {
        std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.frame_number < b.frame_number; });
        for (auto key = got.begin(); key != got.end(); ++key) {
            if (!key->keyframe || got.end() - key < 3) continue;
            bool consecutive = true;
            for (auto f = key + 1; f != key + 3; ++f)
                consecutive = consecutive && f->frame_number == (f - 1)->frame_number + 1;
            if (!consecutive) continue;
            std::vector<ReceivedFrame> run(key, key + 3);
            const auto pictures = decode_all(run);
            // A keyframe of the other monitor, or of a size off its ladder, is passed over.
            if (!pictures.empty() && pictures.front().width * m.height == pictures.front().height * m.width) return run;
        }
        const auto now = Clock::now();
        if (now >= deadline) return {};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        for (auto& f : client.wait_frames(1, std::min(left, std::chrono::milliseconds(200))))
            got.push_back(std::move(f));
    }
}

// The next DisplayList with `count` displays, those with another count passed over.
std::optional<sv::proto::DisplayList> display_list_of(sv::testclient::TestClient& client, std::size_t count,
                                                      std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto list = client.wait_for<sv::proto::DisplayList>(std::max(left, std::chrono::milliseconds(1)));
        if (list && list->displays.size() == count) return list;
    }
    return std::nullopt;
}

const sv::proto::DisplayInfo* named(const sv::proto::DisplayList& list, std::string_view name) {
    for (const auto& d : list.displays)
        if (d.name == name) return &d;
    return nullptr;
}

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

    std::vector<std::string> host_args() const {
        return {"--console",
                "--auto-approve",
                "--no-announce",
                "--port",
                "0",
                "--data-dir",
                (root_.env.root / "data").string(),
                "--downloads",
                (root_.env.root / "downloads").string()};
    }

    TemporaryHostRoot root_{"sv-d3d11-e2e"};
    fs::path machine_;
};

TEST_P(ScreenE2e, StreamsTheFirstMonitorAndMovesToTheOtherWhenItIsUnplugged) {
    const CaptureMode mode = GetParam();
    write_machine(machine_, {LEFT, RIGHT}, mode.graphics_capture);
    HostProcess host(PROGRAM, host_args(), root_.env);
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
    EXPECT_TRUE(host.wait_for_output(std::string("Capture stopped: ") + mode.stop_reason, 5s)) << host.out();

    const auto moved = frames_of_size(client, RIGHT, 60s);
    ASSERT_EQ(moved.size(), 3u) << host.out();
    const MonitorMatch now_shown = match_picture(moved, RIGHT, LEFT);
    ASSERT_TRUE(now_shown.decoded);
    EXPECT_TRUE(on_ladder(RIGHT, now_shown.width, now_shown.height, host))
        << now_shown.width << "x" << now_shown.height;
    EXPECT_GT(now_shown.psnr, 30.0) << mode.name;
    EXPECT_LT(now_shown.other_psnr, now_shown.psnr - 10.0) << mode.name;

    finish_session(host, std::move(joined.client));
}

// A GPU reset after a timeout removes every Direct3D 11 device on the card: the host says why,
// ends the stream, makes a new device and plan, and the stream comes back on it, keyframe first,
// showing the monitor again.
TEST_P(ScreenE2e, AfterTheCardResetsTheStreamComesBackOnANewDevice) {
    const CaptureMode mode = GetParam();
    write_machine(machine_, {LEFT, RIGHT}, mode.graphics_capture, 0);
    HostProcess host(PROGRAM, host_args(), root_.env);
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
