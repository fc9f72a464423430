// Annex-B byte streams cut into NAL units, and the encoded frame built from them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sv::media {

// The output of an encoder for one picture.
struct EncodedFrame {
    // VPS, SPS and PPS units (types 32 to 34) without start code or length, in stream order;
    // only keyframes carry them.
    std::vector<std::vector<std::uint8_t>> parameter_sets;
    // Every other unit of the access unit in stream order, each as a 4-byte big-endian length
    // followed by the unit (from its two-byte NAL header on). Access unit delimiters are dropped.
    std::vector<std::uint8_t> payload;
    bool keyframe = false;
    // Microseconds: the value the encoder was given for the picture.
    std::int64_t pts = 0;
    // What the encoder moved the pts its codec gave out by to make it that value (0 but for a
    // codec whose timestamps come back shifted: hevc_mf over some transforms).
    std::int64_t pts_shift_us = 0;

    friend bool operator==(const EncodedFrame&, const EncodedFrame&) = default;
};

inline constexpr std::uint8_t NAL_VPS = 32;
inline constexpr std::uint8_t NAL_SPS = 33;
inline constexpr std::uint8_t NAL_PPS = 34;
inline constexpr std::uint8_t NAL_AUD = 35;

// (first byte >> 1) & 63; 0 for an empty unit.
constexpr std::uint8_t nal_unit_type(std::span<const std::uint8_t> unit) {
    return unit.empty() ? 0 : static_cast<std::uint8_t>((unit[0] >> 1) & 63);
}
// BLA, IDR and CRA pictures: types 16 to 21.
constexpr bool is_random_access_type(std::uint8_t type) { return type >= 16 && type <= 21; }
constexpr bool is_parameter_set_type(std::uint8_t type) { return type >= NAL_VPS && type <= NAL_PPS; }

// The NAL units of an Annex-B stream, as views into it, in order. Bytes before the first
// 00 00 01 belong to no unit; trailing zeros of each unit are cut off (so a 4-byte start code
// leaves no stray zero behind) and units that are empty or all zeros are skipped.
std::vector<std::span<const std::uint8_t>> split_annexb(std::span<const std::uint8_t> stream);

// Parameter sets apart, delimiters dropped, every other unit length-prefixed into the payload;
// keyframe when a BLA, IDR or CRA unit is among them. pts is left 0 for the caller.
EncodedFrame collect_nal_units(std::span<const std::uint8_t> stream);

}  // namespace sv::media
