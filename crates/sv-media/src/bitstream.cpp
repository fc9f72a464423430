/*
 * Cuts an Annex B byte stream into NAL units and sorts them into one encoded frame. The units are
 * views into the caller's buffer, which must outlive them; the frame holds copies. Parameter sets
 * go to their own list, access unit delimiters are dropped, and the rest form a length-prefixed
 * payload.
 */
#include "sv-media/bitstream.hpp"

#include <cstddef>

namespace sv::media {

std::vector<std::span<const std::uint8_t>> split_annexb(std::span<const std::uint8_t> stream) {
    const std::uint8_t* d = stream.data();
    const std::size_t n = stream.size();

    // Unit starts: the byte after each 00 00 01.
    std::vector<std::size_t> starts;
    std::size_t j = 0;
    while (j + 3 <= n) {
        if (d[j] == 0 && d[j + 1] == 0 && d[j + 2] == 1) {
            starts.push_back(j + 3);
            j += 3;
        } else {
            ++j;
        }
    }

    std::vector<std::span<const std::uint8_t>> units;
    units.reserve(starts.size());
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::size_t begin = starts[i];
        // A unit ends before the next start code's three bytes; the extra zero of a four-byte 00
        // 00 00 01 still lies inside it and is trimmed next.
        std::size_t end = (i + 1 < starts.size()) ? starts[i + 1] - 3 : n;
        while (end > begin && d[end - 1] == 0) --end;
        // Empty units are left out, so the type lookup has a byte to read.
        if (end > begin) units.emplace_back(d + begin, end - begin);
    }
    return units;
}

EncodedFrame collect_nal_units(std::span<const std::uint8_t> stream) {
    EncodedFrame frame;
    const auto units = split_annexb(stream);
    std::size_t payload_size = 0;
    for (const auto& unit : units) payload_size += 4 + unit.size();
    frame.payload.reserve(payload_size);

    for (const auto& unit : units) {
        const std::uint8_t type = nal_unit_type(unit);
        if (is_parameter_set_type(type)) {
            frame.parameter_sets.emplace_back(unit.begin(), unit.end());
        } else if (type == NAL_AUD) {
            continue;
        } else {
            // The start code gives way to a four-byte big-endian length: 300 bytes are announced
            // as 00 00 01 2C.
            const auto len = static_cast<std::uint32_t>(unit.size());
            frame.payload.push_back(static_cast<std::uint8_t>(len >> 24));
            frame.payload.push_back(static_cast<std::uint8_t>(len >> 16));
            frame.payload.push_back(static_cast<std::uint8_t>(len >> 8));
            frame.payload.push_back(static_cast<std::uint8_t>(len));
            frame.payload.insert(frame.payload.end(), unit.begin(), unit.end());
            if (is_random_access_type(type)) frame.keyframe = true;
        }
    }
    return frame;
}

}  // namespace sv::media
