// What the end-to-end tests check of a pairing and of a received video stream: the handshake
// reached the decision, the frames decode, and the decoded picture is the synthetic test
// pattern.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "handshake_check.hpp"
#include "sv-capture/synthetic.hpp"
#include "sv-capture/yuv.hpp"
#include "sv-media-testing/hevc_decoder.hpp"
#include "sv-testclient/client.hpp"

namespace sorvala::e2e {

// The Annex-B form of a received frame.
inline std::vector<std::uint8_t> annexb(const sv::testclient::ReceivedFrame& frame) {
    std::vector<std::uint8_t> out;
    auto put = [&](const sv::proto::Bytes& unit) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), unit.begin(), unit.end());
    };
    for (const auto& ps : frame.parameter_sets) put(ps);
    for (const auto& nal : frame.nal_units) put(nal);
    return out;
}

// The luma rows of the colour bars (the top third of the test pattern, the part that does not
// move), leaving out the rows next to the moving part below.
inline std::vector<std::uint8_t> bar_rows(const std::vector<std::uint8_t>& y_plane, std::uint32_t width,
                                          std::uint32_t height) {
    const std::size_t rows = height / 3 - 8;
    return {y_plane.begin(), y_plane.begin() + static_cast<std::ptrdiff_t>(rows * width)};
}

struct PatternCheck {
    bool decoded = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double psnr = 0;           // of the bars against the pattern
    double mirrored_psnr = 0;  // of the bars against a picture that is not the pattern
};

// Decodes the frames and compares the first picture's colour bars with the test pattern.
// The stream's first `count` frames in frame-number order: frames complete in the order their
// last fragment arrives, so a frame that waited for a resent fragment can come after the next
// one. Waits until a keyframe and the `count - 1` frames after it have all come, or
// `limit` has passed; then every frame received so far, in number order (a missing frame
// shows as a gap).
inline std::vector<sv::testclient::ReceivedFrame> first_frames_in_order(sv::testclient::TestClient& client,
                                                                        std::size_t count,
                                                                        std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    std::vector<sv::testclient::ReceivedFrame> got;
    auto last_request = Clock::now();
    for (;;) {
        std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.frame_number < b.frame_number; });
        // Any keyframe will do: on a loaded machine the host may give up a frame after the
        // first keyframe, and the client's request brings a new keyframe.
        for (auto key = got.begin(); key != got.end(); ++key) {
            if (!key->keyframe || static_cast<std::size_t>(got.end() - key) < count) continue;
            bool consecutive = true;
            for (auto f = key + 1; f != key + static_cast<std::ptrdiff_t>(count); ++f)
                consecutive = consecutive && f->frame_number == (f - 1)->frame_number + 1;
            if (consecutive) return {key, key + static_cast<std::ptrdiff_t>(count)};
        }
        const auto now = Clock::now();
        if (now >= deadline) return got;
        // A gap after every keyframe so far: ask for a new one, as a client does after a loss.
        const bool seen_key = std::any_of(got.begin(), got.end(), [](const auto& f) { return f.keyframe; });
        if (seen_key && now - last_request >= std::chrono::seconds(1)) {
            client.request_keyframe();
            last_request = now;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        for (auto& f : client.wait_frames(1, std::min(left, std::chrono::milliseconds(200))))
            got.push_back(std::move(f));
    }
}

// The synthetic display is 1920x1080. A loaded machine (or one slow under Wine) can see the
// server step down the resolution ladder before the first frames, when the bitrate per pixel
// falls; the step is logged as "Resolution at N%", and the pattern shows at every size. The
// step's percentage for a decoded size, or none for a size off the ladder.
inline std::optional<int> ladder_percent(std::uint32_t width, std::uint32_t height) {
    struct Step {
        std::uint32_t width, height;
        int percent;
    };
    constexpr Step LADDER[] = {{1920, 1080, 100}, {1440, 810, 75}, {960, 540, 50}};
    for (const Step& s : LADDER)
        if (s.width == width && s.height == height) return s.percent;
    return std::nullopt;
}

inline PatternCheck check_test_pattern(const std::vector<sv::testclient::ReceivedFrame>& frames) {
    PatternCheck check;
    sv::media::testing::HevcDecoder decoder;
    if (!decoder.ok()) return check;
    std::vector<sv::media::testing::DecodedPicture> pictures;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (!frames[i].well_formed) return check;
        if (!decoder.decode(annexb(frames[i]), static_cast<std::int64_t>(i), pictures)) return check;
    }
    if (!decoder.flush(pictures) || pictures.empty()) return check;
    const auto& picture = pictures[0];
    check.decoded = true;
    check.width = picture.width;
    check.height = picture.height;
    sv::capture::PixelBuffer pattern;
    sv::capture::render_test_pattern(picture.width, picture.height, 0, pattern);
    const auto reference =
        sv::capture::bgra_to_nv12(pattern, picture.width, picture.height, std::size_t{picture.width} * 4);
    const auto decoded_bars = bar_rows(picture.y, picture.width, picture.height);
    check.psnr = sv::media::testing::psnr(decoded_bars, bar_rows(reference.y_plane, picture.width, picture.height));
    std::vector<std::uint8_t> mirrored = bar_rows(reference.y_plane, picture.width, picture.height);
    for (std::size_t row = 0; row < mirrored.size() / picture.width; ++row)
        std::reverse(mirrored.begin() + static_cast<std::ptrdiff_t>(row * picture.width),
                     mirrored.begin() + static_cast<std::ptrdiff_t>((row + 1) * picture.width));
    check.mirrored_psnr = sv::media::testing::psnr(decoded_bars, mirrored);
    return check;
}

}  // namespace sorvala::e2e
