/*
 * Reaches the colour fields of an H.265 SPS by walking the syntax elements before them, since
 * variable-length codes leave no fixed offset to jump to. read_sps_colour strips the emulation
 * prevention bytes, then passes one Bits reader by reference through the helpers, which share its
 * position and failure flag. Most values are dropped; those kept decide how many bits follow. One
 * wrong width would shift every later field, so the reads must keep the standard's order.
 */
#include "sv-media-testing/hevc_sps.hpp"

#include <algorithm>
#include <vector>

namespace sv::media::testing {
namespace {

// Bits of an RBSP, most significant first; reading past the end sets `failed`.
class Bits {
public:
    explicit Bits(std::vector<std::uint8_t> rbsp) : rbsp_(std::move(rbsp)) {}
    bool failed = false;

    std::uint32_t u(unsigned n) {
        std::uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    bool flag() { return bit() != 0; }
    // Unsigned Exp-Golomb: counts the zeros before the first 1, then adds that many suffix bits to
    // 2^zeros - 1. The bits 00101 have two zeros and the suffix 01, giving 3 + 1 = 4. More than 31
    // zeros fails, as the result would not fit 32 bits.
    std::uint32_t ue() {
        unsigned zeros = 0;
        while (bit() == 0) {
            if (failed || ++zeros > 31) {
                failed = true;
                return 0;
            }
        }
        return ((1u << zeros) - 1) + u(zeros);
    }
    std::int32_t se() {
        const std::uint32_t k = ue();
        // Codes alternate in sign: 1, 2, 3, 4 become 1, -1, 2, -2.
        return (k & 1) ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
    }
    void skip(unsigned n) {
        for (unsigned i = 0; i < n; ++i) (void)bit();
    }

private:
    std::uint32_t bit() {
        if (pos_ >= rbsp_.size() * 8) {
            failed = true;
            return 0;
        }
        const std::uint32_t b = (rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
        ++pos_;
        return b;
    }
    std::vector<std::uint8_t> rbsp_;
    std::size_t pos_ = 0;
};

// The NAL unit's payload without its emulation prevention bytes (00 00 03 -> 00 00).
std::vector<std::uint8_t> rbsp_of(std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out;
    out.reserve(payload.size());
    int zeros = 0;
    for (const std::uint8_t b : payload) {
        if (zeros >= 2 && b == 3) {
            // Restarting the count keeps a 3 that follows a dropped one: 00 00 03 03 becomes 00 00
            // 03.
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
    return out;
}

// H.265 7.3.3.
void profile_tier_level(Bits& r, unsigned max_sub_layers_minus1) {
    r.skip(88);  // general profile space, tier, idc, compatibility and constraint flags
    r.skip(8);   // general_level_idc
    std::vector<bool> profile(max_sub_layers_minus1), level(max_sub_layers_minus1);
    for (unsigned i = 0; i < max_sub_layers_minus1; ++i) {
        profile[i] = r.flag();
        level[i] = r.flag();
    }
    if (max_sub_layers_minus1 > 0) {
        // The flag pairs are padded to eight: with max_sub_layers_minus1 at 2, two pairs are read
        // and six skipped.
        for (unsigned i = max_sub_layers_minus1; i < 8; ++i) r.skip(2);
    }
    for (unsigned i = 0; i < max_sub_layers_minus1; ++i) {
        if (profile[i]) r.skip(88);
        if (level[i]) r.skip(8);
    }
}

// H.265 7.3.4.
void scaling_list_data(Bits& r) {
    for (unsigned size = 0; size < 4; ++size) {
        // The largest size codes matrices 0 and 3 alone, hence its step of 3.
        for (unsigned matrix = 0; matrix < 6; matrix += size == 3 ? 3 : 1) {
            if (!r.flag()) {
                (void)r.ue();  // scaling_list_pred_matrix_id_delta
                continue;
            }
            const unsigned coefs = std::min(64u, 1u << (4 + (size << 1)));
            if (size > 1) (void)r.se();  // scaling_list_dc_coef_minus8
            for (unsigned i = 0; i < coefs; ++i) (void)r.se();
        }
    }
}

// H.265 7.3.7, in an SPS; the count of delta POCs of each set for the sets that predict from it.
void st_ref_pic_set(Bits& r, unsigned index, std::vector<unsigned>& delta_pocs) {
    bool predicted = false;
    if (index != 0) predicted = r.flag();
    if (predicted) {
        r.skip(1);     // delta_rps_sign
        (void)r.ue();  // abs_delta_rps_minus1
        // Inside an SPS a set predicts from the one just before it. Each call pushes one count, so
        // sets must be read in index order.
        const unsigned reference = delta_pocs[index - 1];
        unsigned count = 0;
        for (unsigned j = 0; j <= reference; ++j) {
            const bool used = r.flag();
            // The second flag is in the stream only when the first is 0. With a reference count of
            // 2 there are three entries: the bits 1, 01, 00 give a count of 2.
            const bool use_delta = used ? true : r.flag();
            if (use_delta) ++count;
        }
        delta_pocs.push_back(count);
        return;
    }
    const unsigned negative = r.ue();
    const unsigned positive = r.ue();
    for (unsigned i = 0; i < negative + positive && !r.failed; ++i) {
        (void)r.ue();
        r.skip(1);
    }
    delta_pocs.push_back(negative + positive);
}

}  // namespace

std::optional<SpsColour> read_sps_colour(std::span<const std::uint8_t> sps) {
    // The type sits in bits 1 to 6 of the first header byte: 0x42 gives 33.
    if (sps.size() < 3 || ((sps[0] >> 1) & 63) != 33) return std::nullopt;
    Bits r(rbsp_of(sps.subspan(2)));
    r.skip(4);  // sps_video_parameter_set_id
    const unsigned max_sub_layers_minus1 = r.u(3);
    r.skip(1);  // sps_temporal_id_nesting_flag
    profile_tier_level(r, max_sub_layers_minus1);
    (void)r.ue();                // sps_seq_parameter_set_id
    if (r.ue() == 3) r.skip(1);  // chroma_format_idc; separate_colour_plane_flag
    (void)r.ue();
    (void)r.ue();  // picture width and height
    if (r.flag()) {
        for (int i = 0; i < 4; ++i) (void)r.ue();  // conformance window
    }
    (void)r.ue();
    (void)r.ue();  // bit depths
    // Kept because each long-term picture entry below is this wide, plus one flag bit.
    const unsigned poc_lsb_bits = r.ue() + 4;
    const bool ordering_for_all = r.flag();
    // Without the flag a single triple is coded, for the highest sub-layer; with it, one for each,
    // so three when max_sub_layers_minus1 is 2.
    for (unsigned i = ordering_for_all ? 0 : max_sub_layers_minus1; i <= max_sub_layers_minus1; ++i) {
        for (int k = 0; k < 3; ++k) (void)r.ue();
    }
    for (int i = 0; i < 6; ++i) (void)r.ue();  // block sizes and transform depths
    // The second flag exists only when the first is set, so the short circuit also keeps the
    // position right.
    if (r.flag() && r.flag()) scaling_list_data(r);
    r.skip(2);  // amp, sample adaptive offset
    if (r.flag()) {
        r.skip(8);  // PCM bit depths
        (void)r.ue();
        (void)r.ue();
        r.skip(1);
    }
    const unsigned sets = r.ue();
    // The standard allows at most 64 sets; a larger count means a misread or broken SPS.
    if (sets > 64) return std::nullopt;
    std::vector<unsigned> delta_pocs;
    for (unsigned i = 0; i < sets && !r.failed; ++i) st_ref_pic_set(r, i, delta_pocs);
    if (r.flag()) {
        const unsigned long_term = r.ue();
        for (unsigned i = 0; i < long_term && !r.failed; ++i) r.skip(poc_lsb_bits + 1);
    }
    r.skip(2);  // temporal MVP, strong intra smoothing
    SpsColour colour;
    colour.vui_present = r.flag();
    if (colour.vui_present) {
        if (r.flag()) {  // aspect_ratio_info_present_flag
            // 255 announces an explicit ratio, two 16-bit numbers; other codes carry nothing more.
            if (r.u(8) == 255) r.skip(32);
        }
        if (r.flag()) r.skip(1);  // overscan
        colour.video_signal_type_present = r.flag();
        if (colour.video_signal_type_present) {
            r.skip(3);  // video_format
            colour.full_range = r.flag();
            colour.colour_description_present = r.flag();
            if (colour.colour_description_present) {
                colour.colour_primaries = r.u(8);
                colour.transfer_characteristics = r.u(8);
                colour.matrix_coefficients = r.u(8);
            }
        }
    }
    // One check here covers the reads above, because the flag is never cleared and reads past the
    // end give zeros.
    if (r.failed) return std::nullopt;
    return colour;
}

}  // namespace sv::media::testing
