#include "sv-winaudio/convert.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace sv::winaudio {

std::string_view sample_format_name(SampleFormat format) noexcept {
    switch (format) {
        case SampleFormat::f32:
            return "f32";
        case SampleFormat::s16:
            return "s16";
        case SampleFormat::s24:
            return "s24";
        case SampleFormat::s32:
            return "s32";
    }
    return "?";
}

std::uint32_t sample_format_size(SampleFormat format) noexcept {
    switch (format) {
        case SampleFormat::f32:
            return 4;
        case SampleFormat::s16:
            return 2;
        case SampleFormat::s24:
            return 3;
        case SampleFormat::s32:
            return 4;
    }
    return 4;
}

std::vector<std::uint32_t> speaker_bits(std::uint32_t mask) {
    std::vector<std::uint32_t> bits;
    for (std::uint32_t i = 0; i < 32; ++i)
        if (mask & (1u << i)) bits.push_back(1u << i);
    return bits;
}

namespace {

constexpr float HALF_POWER = 0.70710677f;

struct Gain {
    float left;
    float right;
};

// Gains by the speaker's bit number in the channel mask; bits 11 and up are silent.
constexpr std::array<Gain, 11> SPEAKER_GAINS = {{
    {1.0f, 0.0f},              // front left
    {0.0f, 1.0f},              // front right
    {HALF_POWER, HALF_POWER},  // front centre
    {0.0f, 0.0f},              // low frequency
    {HALF_POWER, 0.0f},        // back left
    {0.0f, HALF_POWER},        // back right
    {0.0f, 0.0f},              // front left of centre
    {0.0f, 0.0f},              // front right of centre
    {HALF_POWER, HALF_POWER},  // back centre
    {HALF_POWER, 0.0f},        // side left
    {0.0f, HALF_POWER},        // side right
}};

Gain speaker_gain(unsigned bit) { return bit < SPEAKER_GAINS.size() ? SPEAKER_GAINS[bit] : Gain{0.0f, 0.0f}; }

// The channels that reach the output: with a mask, at most 32 channels exist; without one
// only channels 0 and 1 have gains. Channels whose gains are both 0 are left out.
struct Mix {
    std::array<std::uint32_t, 32> channel{};
    std::array<Gain, 32> gain{};
    std::size_t count = 0;

    void add(std::uint32_t ch, Gain g) {
        if (g.left == 0.0f && g.right == 0.0f) return;
        channel[count] = ch;
        gain[count] = g;
        ++count;
    }
};

Mix mix_for(const MixFormat& format) {
    Mix mix;
    if (format.channels == 1) {
        mix.add(0, {1.0f, 1.0f});
        return mix;
    }
    if (format.channel_mask != 0 && std::popcount(format.channel_mask) == format.channels) {
        std::uint32_t ch = 0;
        for (unsigned bit = 0; bit < 32; ++bit)
            if (format.channel_mask & (1u << bit)) mix.add(ch++, speaker_gain(bit));
        return mix;
    }
    mix.add(0, {1.0f, 0.0f});
    mix.add(1, {0.0f, 1.0f});
    return mix;
}

template <SampleFormat F>
float read_sample(const std::uint8_t* p) {
    if constexpr (F == SampleFormat::s16) {
        const auto v = static_cast<std::int16_t>(std::uint16_t(p[0]) | std::uint16_t(p[1]) << 8);
        return static_cast<float>(v) * 0x1p-15f;
    } else if constexpr (F == SampleFormat::s24) {
        const std::uint32_t u = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16;
        const auto v = static_cast<std::int32_t>(u << 8) >> 8;  // sign-extended from the top byte
        return static_cast<float>(v) * 0x1p-23f;
    } else if constexpr (F == SampleFormat::s32) {
        const std::uint32_t u =
            std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
        return static_cast<float>(static_cast<std::int32_t>(u)) * 0x1p-31f;
    } else {
        const std::uint32_t u =
            std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
        const float v = std::bit_cast<float>(u);
        // A NaN would pass the clamp and poison the resampler's history; infinities are no
        // more a sound than NaN is.
        return std::isfinite(v) ? v : 0.0f;
    }
}

// A 24-bit sample through one 4-byte load: the byte after it is shifted out. Only where a
// byte follows inside the buffer.
inline float read_s24_wide(const std::uint8_t* p) {
    std::uint32_t u;
    std::memcpy(&u, p, 4);
    const auto v = static_cast<std::int32_t>(u << 8) >> 8;
    return static_cast<float>(v) * 0x1p-23f;
}

template <SampleFormat F, bool Wide>
inline float sample_at(const std::uint8_t* p) {
    if constexpr (F == SampleFormat::s24 && Wide)
        return read_s24_wide(p);
    else
        return read_sample<F>(p);
}

template <SampleFormat F, bool Wide>
inline void mix_one(const std::uint8_t* frame, const Mix& mix, float* out) {
    constexpr std::size_t size = F == SampleFormat::s16 ? 2 : F == SampleFormat::s24 ? 3 : 4;
    float left = 0.0f;
    float right = 0.0f;
    for (std::size_t k = 0; k < mix.count; ++k) {
        const float s = sample_at<F, Wide>(frame + std::size_t(mix.channel[k]) * size);
        // A side whose gain is 0 gets 0 x s, which leaves its sum as it is.
        if (mix.gain[k].left != 0.0f) left += mix.gain[k].left * s;
        if (mix.gain[k].right != 0.0f) right += mix.gain[k].right * s;
    }
    out[0] = std::clamp(left, -1.0f, 1.0f);
    out[1] = std::clamp(right, -1.0f, 1.0f);
}

template <SampleFormat F>
void mix_frames(const std::uint8_t* data, std::size_t frames, std::size_t frame_bytes, const Mix& mix, float* out) {
    if (frames == 0) return;
    // Every frame but the last has bytes after each of its samples.
    for (std::size_t f = 0; f + 1 < frames; ++f) mix_one<F, true>(data + f * frame_bytes, mix, out + 2 * f);
    mix_one<F, false>(data + (frames - 1) * frame_bytes, mix, out + 2 * (frames - 1));
}

}  // namespace

void convert_to_stereo_f32_into(std::span<const std::uint8_t> bytes, const MixFormat& format, std::vector<float>& out) {
    out.clear();
    if (format.channels == 0) return;
    const std::size_t frame_bytes = std::size_t(format.channels) * sample_format_size(format.sample_format);
    const std::size_t frames = bytes.size() / frame_bytes;
    out.resize(2 * frames);
    const Mix mix = mix_for(format);
    switch (format.sample_format) {
        case SampleFormat::f32:
            mix_frames<SampleFormat::f32>(bytes.data(), frames, frame_bytes, mix, out.data());
            break;
        case SampleFormat::s16:
            mix_frames<SampleFormat::s16>(bytes.data(), frames, frame_bytes, mix, out.data());
            break;
        case SampleFormat::s24:
            mix_frames<SampleFormat::s24>(bytes.data(), frames, frame_bytes, mix, out.data());
            break;
        case SampleFormat::s32:
            mix_frames<SampleFormat::s32>(bytes.data(), frames, frame_bytes, mix, out.data());
            break;
    }
}

std::vector<float> convert_to_stereo_f32(std::span<const std::uint8_t> bytes, const MixFormat& format) {
    std::vector<float> out;
    convert_to_stereo_f32_into(bytes, format, out);
    return out;
}

StereoResampler stereo_resampler_new(std::uint32_t in_rate) {
    StereoResampler r;
    r.in_rate = in_rate;
    r.out_rate = OUTPUT_RATE;
    return r;
}

namespace {

// Interpolates every output frame the history allows, then drops the frames no later read
// needs (all but the one before the next read position).
void drain_history(StereoResampler& r, std::vector<float>& out) {
    const StereoFrame* h = r.history.data();
    const std::uint64_t n = r.history.size();
    const double step = double(r.in_rate) / double(r.out_rate);
    // The position never goes below 0, so truncation is its floor (and needs no libm call).
    auto floor_of = [](double p) { return static_cast<std::uint64_t>(p); };
    double position = r.position;
    std::uint64_t t = floor_of(position);
    if (t + 2 < n) {
        // Frames t from floor(position) to n - 3: as many as the steps that fit, sized up front.
        const std::size_t at = out.size();
        std::size_t room = static_cast<std::size_t>((double(n - 3) + 1.0 - position) / step) + 2;
        out.resize(at + 2 * room);
        float* o = out.data() + at;
        std::size_t made = 0;
        while (t + 2 < n) {
            if (made == room) {  // the estimate fell short by rounding: make room for a few more
                room += 4;
                out.resize(at + 2 * room);
                o = out.data() + at;
            }
            const std::uint64_t m = t == 0 ? 0 : t - 1;
            const float v = static_cast<float>(position - double(t));
            for (std::size_t c = 0; c < 2; ++c) {
                const float p0 = h[m][c];
                const float p1 = h[t][c];
                const float p2 = h[t + 1][c];
                const float p3 = h[t + 2][c];
                const float y =
                    p1 +
                    0.5f * v *
                        ((p2 - p0) + v * ((2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) + v * (3.0f * (p1 - p2) + p3 - p0)));
                o[2 * made + c] = std::clamp(y, -1.0f, 1.0f);
            }
            ++made;
            position += step;
            t = floor_of(position);
        }
        out.resize(at + 2 * made);
    }
    r.position = position;
    const std::uint64_t m = t == 0 ? 0 : t - 1;
    const std::uint64_t j = std::min(m, n);
    r.history.erase(r.history.begin(), r.history.begin() + static_cast<std::ptrdiff_t>(j));
    r.position -= double(j);
}

void reserve_output(const StereoResampler& r, std::uint64_t frames, std::vector<float>& out) {
    // About frames x out / in output frames, plus the history's carry-over.
    const std::uint64_t expected =
        (frames + r.history.size() + 2) * r.out_rate / std::max<std::uint32_t>(r.in_rate, 1) + 2;
    out.reserve(2 * expected);
}

}  // namespace

void resample_cubic_stereo_into(StereoResampler& r, std::span<const float> in, std::vector<float>& out) {
    out.clear();
    if (r.in_rate == r.out_rate) {
        out.assign(in.begin(), in.end());
        return;
    }
    const std::size_t frames = in.size() / 2;
    reserve_output(r, frames, out);
    const std::size_t old = r.history.size();
    r.history.resize(old + frames);
    if (frames != 0) std::memcpy(r.history.data() + old, in.data(), frames * sizeof(StereoFrame));
    drain_history(r, out);
}

std::vector<float> resample_cubic_stereo(StereoResampler& r, std::span<const float> in) {
    std::vector<float> out;
    resample_cubic_stereo_into(r, in, out);
    return out;
}

void resample_silence_into(StereoResampler& r, std::uint64_t frames, std::vector<float>& out) {
    out.clear();
    if (r.in_rate == r.out_rate) {
        out.assign(2 * frames, 0.0f);
        return;
    }
    reserve_output(r, frames, out);
    r.history.insert(r.history.end(), frames, StereoFrame{0.0f, 0.0f});
    drain_history(r, out);
}

std::vector<float> resample_silence(StereoResampler& r, std::uint64_t frames) {
    std::vector<float> out;
    resample_silence_into(r, frames, out);
    return out;
}

}  // namespace sv::winaudio
