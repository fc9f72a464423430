/*
 * Checks the down-mix to stereo and the cubic resampler against values worked out by hand or by
 * formula. The conversion tests build raw little-endian packets from numbers and compare the
 * stereo pairs that come back, including clamped, non-finite and incomplete input. The resampler
 * tests feed ramps, noise, silence and sines, and look at frame counts, at the history and
 * position kept between calls, and at the sound itself. Each test makes its own resampler, because
 * its state carries over from call to call.
 */
#include "sv-winaudio/convert.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <string>

namespace sv::winaudio {
namespace {

// Written out again instead of taken from the converter, so a changed gain there makes the layout
// cases fail.
constexpr float H = 0.70710677f;

// Little-endian bytes of one sample in a format, from a float value (integers scaled).
void put_sample(std::vector<std::uint8_t>& out, SampleFormat f, double v) {
    // Takes the lowest n bytes of u, lowest first; a negative value keeps its two's complement
    // form, so -0.5 in s16 is -16384 and becomes 00 C0.
    auto put_le = [&](std::uint32_t u, int n) {
        for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
    };
    switch (f) {
        case SampleFormat::f32:
            put_le(std::bit_cast<std::uint32_t>(static_cast<float>(v)), 4);
            break;
        case SampleFormat::s16:
            // Values must stay below 1.0 in the integer formats: 1.0 gives 32768, whose low 16
            // bits read back as -1.0.
            put_le(static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(v * 32768.0))), 2);
            break;
        case SampleFormat::s24:
            put_le(static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(v * 8388608.0))), 3);
            break;
        case SampleFormat::s32:
            // Rounded in 64 bits because 1.0 scales to 2147483648, one more than a 32-bit integer
            // holds.
            put_le(static_cast<std::uint32_t>(static_cast<std::int64_t>(std::llround(v * 2147483648.0))), 4);
            break;
    }
}

// Samples are interleaved with no padding, so each inner list should be as long as the format's
// channel count.
std::vector<std::uint8_t> frames_of(SampleFormat f, const std::vector<std::vector<double>>& frames) {
    std::vector<std::uint8_t> out;
    for (const auto& frame : frames)
        for (double v : frame) put_sample(out, f, v);
    return out;
}

TEST(SpeakerBits, SetBitsLowestFirst) {
    EXPECT_EQ(speaker_bits(0), std::vector<std::uint32_t>{});
    EXPECT_EQ(speaker_bits(0x3F), (std::vector<std::uint32_t>{1, 2, 4, 8, 16, 32}));
    // The two ends of the mask, bits 0 and 31, are both reached.
    EXPECT_EQ(speaker_bits(0x80000001u), (std::vector<std::uint32_t>{1, 0x80000000u}));
    EXPECT_EQ(speaker_bits(0x60F), (std::vector<std::uint32_t>{1, 2, 4, 8, 0x200, 0x400}));
}

// One frame of each layout, with a distinct value per channel, in every sample format:
// the expected stereo pair follows from the speaker table.
struct LayoutCase {
    std::string name;
    std::uint16_t channels;
    std::uint32_t mask;
    std::vector<double> frame;
    float left;
    float right;
};

TEST(ConvertToStereo, LayoutsInEveryFormat) {
    // In the 5.1 case the left side is 0.1 + 0.1768 + 0.0884 = 0.3652. The 0.9 on the
    // low-frequency channel would show at once if it leaked in. Mono with a centre mask comes out
    // at full level, since a single channel is handled before the mask is looked at.
    const std::vector<LayoutCase> cases = {
        {"mono", 1, 0, {0.5}, 0.5f, 0.5f},
        {"mono with a mask", 1, 0x4, {-0.25}, -0.25f, -0.25f},
        {"stereo without mask", 2, 0, {0.25, -0.5}, 0.25f, -0.5f},
        {"stereo masked", 2, 0x3, {0.125, 0.375}, 0.125f, 0.375f},
        // FL FR FC LFE BL BR: centre to both, LFE dropped, back left only left.
        {"5.1 back",
         6,
         0x3F,
         {0.1, 0.2, 0.25, 0.9, 0.125, 0.0625},
         0.1f + H * 0.25f + H * 0.125f,
         0.2f + H * 0.25f + H * 0.0625f},
        {"5.1 side",
         6,
         0x60F,
         {0.1, 0.2, 0.25, 0.9, 0.125, 0.0625},
         0.1f + H * 0.25f + H * 0.125f,
         0.2f + H * 0.25f + H * 0.0625f},
        // 7.1: FL FR FC LFE BL BR SL SR.
        {"7.1",
         8,
         0x63F,
         {0.1, 0.2, 0.25, 0.9, 0.125, 0.0625, 0.03125, 0.25},
         0.1f + H * 0.25f + H * 0.125f + H * 0.03125f,
         0.2f + H * 0.25f + H * 0.0625f + H * 0.25f},
        // The mask names three speakers for two channels: plain left and right.
        {"mask and count disagree", 2, 0x7, {0.25, 0.5}, 0.25f, 0.5f},
        // Six channels without a mask: only the first two are heard.
        {"six unmasked", 6, 0, {0.25, 0.5, 0.9, 0.9, 0.9, 0.9}, 0.25f, 0.5f},
        // Left-of-centre speakers, back centre and top speakers.
        {"centre and top", 4, 0x1C0 | 0x800, {0.5, 0.5, 0.25, 0.9}, H * 0.25f, H * 0.25f},
    };
    for (SampleFormat f : {SampleFormat::f32, SampleFormat::s16, SampleFormat::s24, SampleFormat::s32}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + " " + std::string(sample_format_name(f)));
            MixFormat format{44100, c.mask, c.channels, f};
            // The frame is given twice because the two take different paths in s24: the first is
            // read with 4-byte loads, the last byte by byte. The checks on out[2] and out[3]
            // require both to give identical results.
            const auto out = convert_to_stereo_f32(frames_of(f, {c.frame, c.frame}), format);
            ASSERT_EQ(out.size(), 4u);
            // An s16 sample is rounded by up to 1/65536, about 0.000015, and several such errors
            // add up in a mix; the finer formats stay within the tighter bound.
            const float tol = f == SampleFormat::s16 ? 1e-4f : 1e-6f;
            EXPECT_NEAR(out[0], c.left, tol);
            EXPECT_NEAR(out[1], c.right, tol);
            EXPECT_EQ(out[2], out[0]);
            EXPECT_EQ(out[3], out[1]);
        }
    }
}

TEST(ConvertToStereo, ScalingAtTheEdgesOfEachFormat) {
    struct Case {
        SampleFormat format;
        std::vector<std::uint8_t> bytes;
        float expected;
    };
    // The s24 bytes 00 00 80 form 0x800000, which sign-extends to -8388608 and scales to -1. The
    // largest positive value stays one step below 1, as the scale is the power of two and not the
    // maximum.
    const std::vector<Case> cases = {
        {SampleFormat::s24, {0x00, 0x00, 0x80}, -1.0f},
        {SampleFormat::s24, {0xFF, 0xFF, 0x7F}, 8388607.0f / 8388608.0f},
        {SampleFormat::s24, {0xFF, 0xFF, 0xFF}, -1.0f / 8388608.0f},
        {SampleFormat::s16, {0xFF, 0x7F}, 0.9999695f},
        {SampleFormat::s16, {0x00, 0x80}, -1.0f},
        {SampleFormat::s32, {0x00, 0x00, 0x00, 0x80}, -1.0f},
        {SampleFormat::s32, {0x00, 0x00, 0x00, 0x40}, 0.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(sample_format_name(c.format)) + " " + std::to_string(c.expected));
        // One mono frame, so both sides carry the sample unchanged, and s24 goes through the
        // byte-by-byte reader.
        const auto out = convert_to_stereo_f32(c.bytes, MixFormat{48000, 0, 1, c.format});
        ASSERT_EQ(out.size(), 2u);
        EXPECT_FLOAT_EQ(out[0], c.expected);
        EXPECT_FLOAT_EQ(out[1], c.expected);
    }
}

TEST(ConvertToStereo, SumsAreClampedAndNonFiniteSamplesReadAsZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::string name;
        std::vector<float> frame;  // stereo, no mask
        float left, right;
    };
    // A bad sample silences its own channel for that frame while the other side keeps its value.
    // Finite values beyond full scale are clamped, not zeroed.
    const std::vector<Case> cases = {
        {"1.5 on front left", {1.5f, -3.0f}, 1.0f, -1.0f},
        {"NaN", {nan, 0.25f}, 0.0f, 0.25f},
        {"+Inf", {0.5f, inf}, 0.5f, 0.0f},
        {"-Inf", {-inf, -0.5f}, 0.0f, -0.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes(8);
        std::memcpy(bytes.data(), c.frame.data(), 8);
        const auto out = convert_to_stereo_f32(bytes, MixFormat{48000, 0, 2, SampleFormat::f32});
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0], c.left);
        EXPECT_EQ(out[1], c.right);
    }
    // 5.1 content that adds up beyond full scale reaches the clamp.
    const auto loud = convert_to_stereo_f32(frames_of(SampleFormat::f32, {{0.9, 0.9, 0.9, 0.0, 0.9, 0.9}}),
                                            MixFormat{48000, 0x3F, 6, SampleFormat::f32});
    // Each side sums to 0.9 + 0.636 + 0.636 = 2.17 before the clamp.
    EXPECT_EQ(loud, (std::vector<float>{1.0f, 1.0f}));
}

TEST(ConvertToStereo, PartialFramesAndNoChannels) {
    const MixFormat s24_51{44100, 0x3F, 6, SampleFormat::s24};
    std::vector<std::uint8_t> bytes = frames_of(SampleFormat::s24, {{0.5, 0, 0, 0, 0, 0}, {0.25, 0, 0, 0, 0, 0}});
    // A frame is 6 x 3 = 18 bytes, so 36 + 17 = 53 bytes hold two whole frames and the rest is
    // ignored.
    bytes.resize(bytes.size() + 17, 0x7F);  // one byte short of a third frame
    const auto out = convert_to_stereo_f32(bytes, s24_51);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_FLOAT_EQ(out[2], 0.25f);
    EXPECT_TRUE(convert_to_stereo_f32(std::vector<std::uint8_t>(5), s24_51).empty());
    // Zero channels has to return before the frame count is worked out, which would divide by a
    // frame size of 0.
    EXPECT_TRUE(convert_to_stereo_f32(bytes, MixFormat{44100, 0, 0, SampleFormat::s24}).empty());
}

TEST(ConvertToStereo, IntoFormReusesTheCallersStorage) {
    std::vector<float> out;
    out.reserve(64);
    const float* storage = out.data();
    convert_to_stereo_f32_into(frames_of(SampleFormat::s16, {{0.5, 0.25}}), MixFormat{48000, 0, 2, SampleFormat::s16},
                               out);
    // Two floats fit in the 64 reserved, so clearing and resizing must not reallocate. The capture
    // loop passes the same vectors for packet after packet.
    EXPECT_EQ(out.data(), storage);
    EXPECT_EQ(out, (std::vector<float>{0.5f, 0.25f}));
}

// ------------------------------------------------------------------------ resampler

std::vector<float> ramp(std::size_t frames, float start = 0.0f) {
    std::vector<float> v(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        // Starts over every 500 frames, which keeps the values within 0.499 of start. The right
        // side is the negated left, so swapped channels would be noticed.
        v[2 * i] = start + 0.001f * float(i % 500);
        v[2 * i + 1] = -v[2 * i];
    }
    return v;
}

TEST(Resampler, FrameCountsAndStateAtCommonRates) {
    struct Case {
        std::uint32_t rate;
        std::size_t frames_per_call;
        std::size_t first;
        std::size_t later;
    };
    // At 44100 Hz the step is 0.91875 and the first call holds 442 frames, the initial zero frame
    // included. Output is made while the position is below 440, starting at 1, which gives 478
    // frames. Later calls start with three frames carried over and so reach the full 480.
    for (const Case c : {Case{44100, 441, 478, 480}, Case{96000, 480, 239, 240}}) {
        SCOPED_TRACE(c.rate);
        StereoResampler r = stereo_resampler_new(c.rate);
        EXPECT_EQ(resample_cubic_stereo(r, ramp(c.frames_per_call)).size(), 2 * c.first);
        if (c.rate == 44100) {
            EXPECT_EQ(r.history.size(), 3u);
            // After 478 steps the position is 440.1625; dropping 439 used frames leaves 3 and
            // moves it to 1.1625.
            EXPECT_NEAR(r.position, 1.1625, 1e-9);
        }
        for (int i = 0; i < 20; ++i) EXPECT_EQ(resample_cubic_stereo(r, ramp(c.frames_per_call)).size(), 2 * c.later);
    }
}

TEST(Resampler, SameRateCopiesAndEmptyInputChangesNothing) {
    StereoResampler same = stereo_resampler_new(48000);
    const auto in = ramp(480);
    EXPECT_EQ(resample_cubic_stereo(same, in), in);
    // Equal rates bypass the history, so it still holds the single zero frame it began with and
    // the position is still 1.
    ASSERT_EQ(same.history.size(), 1u);
    EXPECT_EQ(same.history[0], (StereoFrame{0.0f, 0.0f}));
    EXPECT_EQ(same.position, 1.0);
    EXPECT_EQ(resample_silence(same, 3), std::vector<float>(6, 0.0f));

    StereoResampler r = stereo_resampler_new(44100);
    resample_cubic_stereo(r, ramp(441));
    const auto history = r.history;
    const double position = r.position;
    // Three frames are left and the position is 1.1625, but interpolating there needs a fourth, so
    // nothing comes out and nothing is dropped.
    EXPECT_TRUE(resample_cubic_stereo(r, {}).empty());
    // Half a frame counts as no frame in the integer division and is not kept for the next call.
    EXPECT_TRUE(resample_cubic_stereo(r, std::vector<float>{0.5f}).empty());  // a lone odd sample
    EXPECT_EQ(r.history, history);
    EXPECT_EQ(r.position, position);
}

TEST(Resampler, FirstOutputFrameIsTheFirstInputFrame) {
    StereoResampler r = stereo_resampler_new(44100);
    // Three frames are given because the cubic reads two beyond the current one. At position 1 the
    // fraction is 0, so the result is exactly the first input frame despite the zero before it.
    const auto out = resample_cubic_stereo(r, std::vector<float>{0.5f, -0.25f, 0.5f, -0.25f, 0.5f, -0.25f});
    ASSERT_GE(out.size(), 2u);
    EXPECT_FLOAT_EQ(out[0], 0.5f);
    EXPECT_FLOAT_EQ(out[1], -0.25f);
}

TEST(Resampler, SilenceMatchesZerosThroughTheSameState) {
    StereoResampler a = stereo_resampler_new(44100);
    StereoResampler b = stereo_resampler_new(44100);
    // Both get the same sound first, so the comparison also covers the transition from sound into
    // silence.
    resample_cubic_stereo(a, ramp(300, 0.2f));
    resample_cubic_stereo(b, ramp(300, 0.2f));
    const auto silent = resample_silence(a, 441);
    const auto zeros = resample_cubic_stereo(b, std::vector<float>(882, 0.0f));
    EXPECT_EQ(silent, zeros);
    EXPECT_NE(silent[0], 0.0f);  // the history of the sound before it is still interpolated
}

TEST(Resampler, RandomlySplitInputEqualsTheWholeInput) {
    // The fixed seed gives the generator the same sequence on each run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    for (std::uint32_t rate : {8000u, 44100u, 96000u, 192000u}) {
        SCOPED_TRACE(rate);
        std::vector<float> in(2 * 20000);
        for (float& s : in) s = sample(rng);
        StereoResampler whole = stereo_resampler_new(rate);
        const auto expected = resample_cubic_stereo(whole, in);

        StereoResampler split = stereo_resampler_new(rate);
        std::vector<float> got;
        // Counted in frames and doubled below, so pieces do not cut a frame in half. A piece may
        // be empty.
        std::uniform_int_distribution<std::size_t> piece(0, 1500);
        for (std::size_t at = 0; at < in.size();) {
            const std::size_t n = std::min(2 * piece(rng), in.size() - at);
            const auto out = resample_cubic_stereo(split, std::span<const float>(in).subspan(at, n));
            got.insert(got.end(), out.begin(), out.end());
            at += n;
        }
        // The read position is kept relative to the history, so its rounding differs with the
        // split: the last frame of the whole may or may not be reached yet.
        ASSERT_LE(std::max(got.size(), expected.size()) - std::min(got.size(), expected.size()), 2u);
        // At 8000 Hz this asks for more than 120000 - 20 = 119980 frames, so two results that were
        // equally short could not pass.
        ASSERT_GT(got.size(), 2 * (20000 * 48000 / rate) - 2 * (3 * 48000 / rate + 2));  // two frames in flight
        for (std::size_t i = 0; i < std::min(got.size(), expected.size()); ++i)
            ASSERT_NEAR(got[i], expected[i], 1e-6f) << i;
    }
}

TEST(Resampler, TenMinutesKeepTheirLength) {
    for (std::uint32_t rate : {8000u, 44100u, 96000u, 192000u}) {
        SCOPED_TRACE(rate);
        StereoResampler r = stereo_resampler_new(rate);
        std::vector<float> out;
        // 10 ms of input, and 60000 of these make the ten minutes. The rates used divide evenly by
        // 100.
        const std::uint64_t per_packet = rate / 100;
        std::uint64_t in_frames = 0;
        std::uint64_t out_frames = 0;
        for (int i = 0; i < 60000; ++i) {
            resample_silence_into(r, per_packet, out);
            in_frames += per_packet;
            out_frames += out.size() / 2;
        }
        const double ideal = double(in_frames) * 48000.0 / rate;
        // The allowance is three input frames' worth of output: 18 frames at 8000 Hz, 0.75 at
        // 192000 Hz. It does not grow with time, so a slow drift would exceed it.
        EXPECT_LE(std::abs(double(out_frames) - ideal), 3.0 * 48000.0 / rate);
        // What stays is the frame before the read position and those after it, so the history must
        // not grow with the number of calls.
        EXPECT_LE(r.history.size(), 4u);
    }
}

TEST(Resampler, SineStaysWithinSixtyDecibelsOfTheIdealOne) {
    for (std::uint32_t rate : {44100u, 96000u, 32000u}) {
        SCOPED_TRACE(rate);
        const double freq = 1000.0;
        std::vector<float> in(2 * rate);
        for (std::size_t i = 0; i < rate; ++i)
            in[2 * i] = in[2 * i + 1] =
                static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * freq * double(i) / rate));
        StereoResampler r = stereo_resampler_new(rate);
        std::vector<float> out;
        // Fed in 10 ms blocks, so errors at the joins between calls count as well.
        for (std::size_t at = 0; at < in.size(); at += 2 * (rate / 100)) {
            const auto block = resample_cubic_stereo(r, std::span<const float>(in).subspan(at, 2 * (rate / 100)));
            out.insert(out.end(), block.begin(), block.end());
        }
        double signal = 0;
        double error = 0;
        // The first ten output frames are skipped, as the earliest ones are still interpolated
        // with the initial zero frame. Frame k belongs to time k / 48000 because the output starts
        // on the first input frame.
        for (std::size_t k = 10; k < out.size() / 2; ++k) {
            const double ideal = 0.5 * std::sin(2 * std::numbers::pi * freq * double(k) / 48000.0);
            signal += ideal * ideal;
            error +=
                (out[2 * k] - ideal) * (out[2 * k] - ideal) + (out[2 * k + 1] - ideal) * (out[2 * k + 1] - ideal) / 1.0;
        }
        // The error was summed over two channels and the signal over one, hence the half. -60 dB
        // is a power ratio of one millionth, an error of about a thousandth of the amplitude.
        EXPECT_LT(10 * std::log10(error / 2 / signal), -60.0);
    }
}

}  // namespace
}  // namespace sv::winaudio
