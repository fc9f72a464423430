// The accepted form of an output device's mix format: what the down-mix and the resampler
// need to read a captured packet.
#pragma once

#include <cstdint>
#include <string_view>

namespace sv::winaudio {

// The sample type of a mix format.
enum class SampleFormat : std::uint8_t { f32 = 0, s16 = 1, s24 = 2, s32 = 3 };

// "f32", "s16", "s24", "s32".
std::string_view sample_format_name(SampleFormat format) noexcept;
// Bytes per sample: 4, 2, 3, 4.
std::uint32_t sample_format_size(SampleFormat format) noexcept;

struct MixFormat {
    std::uint32_t sample_rate = 0;   // Hz
    std::uint32_t channel_mask = 0;  // the speaker mask of an extensible format, 0 otherwise
    std::uint16_t channels = 0;
    SampleFormat sample_format = SampleFormat::f32;

    friend bool operator==(const MixFormat&, const MixFormat&) = default;
};

}  // namespace sv::winaudio
