// What the end-to-end suites on the screen's pipeline share: the simulated PC they describe in a
// machine file (one graphics card, monitors by handle, position, size and name), and the checks
// of what arrives (frames of a monitor's size, the pictures against the monitors' own, the
// display lists).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app_e2e_program.hpp"
#include "app_e2e_support.hpp"
#include "stream_check.hpp"
#include "sv-capture/yuv.hpp"
#include "sv-media-testing/hevc_decoder.hpp"
#include "sv-platform/displays_sim.hpp"
#include "sv-testclient/client.hpp"

namespace sorvala::e2e {

using sv::testclient::ReceivedFrame;

inline constexpr const char* ADAPTER = "Simulated Radeon RX 7600";

struct SimMonitorLine {
    sv::platform::MonitorHandle handle;
    std::int32_t x;
    std::uint32_t width;
    std::uint32_t height;
    bool primary;
    const char* name;
};

inline constexpr SimMonitorLine LEFT{1001, 0, 640, 360, true, "Left Screen"};
inline constexpr SimMonitorLine RIGHT{2002, 640, 800, 600, false, "Right Screen"};

// The program on the screen's pipeline in console mode, its folders under `root`.
inline std::vector<std::string> screen_host_args(const TemporaryHostRoot& root) {
    return {"--console",
            "--auto-approve",
            "--no-announce",
            "--port",
            "0",
            "--data-dir",
            (root.env.root / "data").string(),
            "--downloads",
            (root.env.root / "downloads").string()};
}

// A version of the machine file, written whole under another name and renamed over the file,
// so that the host never reads half of it. `devices_lost` counts the card's resets so far;
// `capture_start_ms` holds every capture start that long.
inline void write_machine(const fs::path& file, const std::vector<SimMonitorLine>& monitors, bool graphics_capture,
                          std::uint32_t devices_lost = 0, std::uint32_t capture_start_ms = 0) {
    std::string text = "# a PC with one graphics card\n";
    text += std::string("adapter ") + ADAPTER + "\n";
    text += "device-lost 0 " + std::to_string(devices_lost) + "\n";
    text += "capture-start-delay " + std::to_string(capture_start_ms) + "\n";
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
inline std::vector<sv::media::testing::DecodedPicture> decode_all(const std::vector<ReceivedFrame>& frames) {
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
inline std::vector<std::uint8_t> monitor_luma(const SimMonitorLine& m, std::uint32_t width, std::uint32_t height) {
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
inline std::vector<std::uint8_t> below_stamp(const std::vector<std::uint8_t>& luma, std::uint32_t width) {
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
inline MonitorMatch match_picture(const std::vector<ReceivedFrame>& frames, const SimMonitorLine& shown,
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
inline bool on_ladder(const SimMonitorLine& m, std::uint32_t width, std::uint32_t height, HostProcess& host) {
    if (width == m.width && height == m.height) return true;
    for (const int percent : {75, 50}) {
        const auto w = static_cast<std::uint32_t>(std::lround(m.width * percent / 200.0) * 2);
        const auto h = static_cast<std::uint32_t>(std::lround(m.height * percent / 200.0) * 2);
        if (w == width && h == height)
            return host.wait_for_output("Resolution at " + std::to_string(percent) + "%", 5s).has_value();
    }
    return false;
}

// Frames from a keyframe on whose picture's size `fits`: waits until such a keyframe and the two
// frames after it have come, or the limit has passed.
inline std::vector<ReceivedFrame> frames_from_keyframe(sv::testclient::TestClient& client,
                                                       const std::function<bool(std::uint32_t, std::uint32_t)>& fits,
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
            if (!pictures.empty() && fits(pictures.front().width, pictures.front().height)) return run;
        }
        const auto now = Clock::now();
        if (now >= deadline) return {};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        for (auto& f : client.wait_frames(1, std::min(left, std::chrono::milliseconds(200))))
            got.push_back(std::move(f));
    }
}

// Frames from a keyframe of the given size on: a keyframe of the other monitor, or of a size off
// the monitor's ladder, is passed over.
inline std::vector<ReceivedFrame> frames_of_size(sv::testclient::TestClient& client, const SimMonitorLine& m,
                                                 std::chrono::milliseconds limit) {
    return frames_from_keyframe(
        client, [&](std::uint32_t width, std::uint32_t height) { return width * m.height == height * m.width; }, limit);
}

// The next DisplayList with `count` displays, those with another count passed over.
inline std::optional<sv::proto::DisplayList> display_list_of(sv::testclient::TestClient& client, std::size_t count,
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

inline const sv::proto::DisplayInfo* named(const sv::proto::DisplayList& list, std::string_view name) {
    for (const auto& d : list.displays)
        if (d.name == name) return &d;
    return nullptr;
}

}  // namespace sorvala::e2e
