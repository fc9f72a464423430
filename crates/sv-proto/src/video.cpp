/*
 * Turns a video frame into numbered fragments with XOR parity, and parses fragments and payloads
 * back. A frame is first checked and measured by frame_payload_size, then serialized, cut into
 * slices of MAX_FRAGMENT_PAYLOAD, and covered by parity groups whose members are interleaved
 * across the frame. packetize_frame builds separate VideoFragment objects, while
 * packetize_frame_into writes finished messages into the reusable storage of a FragmentBatch; both
 * share write_frame_payload, so the payload bytes agree. On the receiving side
 * decode_video_fragment, recover_missing_fragment and parse_frame_payload undo these steps.
 */
#include "sv-proto/video.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace sv::proto {

namespace {

constexpr std::size_t MAX_COUNT8 = 255;
constexpr std::size_t MAX_LEN16 = 65535;
// A part's data length travels as a u32; the payload limit keeps every part below it.
static_assert(MAX_FRAME_PAYLOAD < std::numeric_limits<std::uint32_t>::max());

// Checks the counts and lengths of one parameter-set list; adds its encoded size.
bool add_parameter_sets(const std::vector<Bytes>& sets, std::size_t& size) noexcept {
    // The limits come from the wire fields, one byte for the count and two for a length. Without
    // them the casts in write_parameter_sets would silently drop high bits.
    if (sets.size() > MAX_COUNT8) return false;
    size += 1;
    for (const auto& ps : sets) {
        if (ps.size() > MAX_LEN16) return false;
        size += 2 + ps.size();
    }
    return true;
}

// Appends to a growable vector.
struct VectorWriter {
    Bytes& out;
    void u8(std::uint8_t v) { out.push_back(v); }
    void u16(std::uint16_t v) { put_u16_be(out, v); }
    void u32(std::uint32_t v) { put_u32_be(out, v); }
    void bytes(ByteView v) { put_bytes(out, v); }
};

// Writes the logical frame payload straight into the payload areas of the data
// fragments of a FragmentBatch, skipping each fragment's header.
struct SlotWriter {
    std::uint8_t* base;
    std::size_t stride;  // header + MAX_FRAGMENT_PAYLOAD
    std::size_t head;
    std::size_t pos = 0;  // position in the logical payload

    void bytes(ByteView v) noexcept {
        const std::uint8_t* p = v.data();
        std::size_t n = v.size();
        while (n > 0) {
            // Splits a write wherever it crosses a slot boundary. If MAX_FRAGMENT_PAYLOAD were
            // 1000, writing 900 bytes at pos 2300 would put 700 into slot 2 at offset 300 and 200
            // at the start of slot 3.
            const std::size_t slot = pos / MAX_FRAGMENT_PAYLOAD;
            const std::size_t off = pos % MAX_FRAGMENT_PAYLOAD;
            const std::size_t take = std::min(n, MAX_FRAGMENT_PAYLOAD - off);
            std::memcpy(base + slot * stride + head + off, p, take);
            pos += take;
            p += take;
            n -= take;
        }
    }
    void u8(std::uint8_t v) noexcept { bytes(ByteView(&v, 1)); }
    void u16(std::uint16_t v) noexcept {
        std::uint8_t b[2];
        store_u16_be(b, v);
        bytes(b);
    }
    void u32(std::uint32_t v) noexcept {
        std::uint8_t b[4];
        store_u32_be(b, v);
        bytes(b);
    }
};

template <class W>
void write_parameter_sets(W& w, const std::vector<Bytes>& sets) {
    w.u8(static_cast<std::uint8_t>(sets.size()));
    for (const auto& ps : sets) {
        w.u16(static_cast<std::uint16_t>(ps.size()));
        w.bytes(ps);
    }
}

// The caller has checked the frame with frame_payload_size.
template <class W>
void write_frame_payload(W& w, const DeliveredFrame& frame) {
    // When parts is set, the frame's own parameter_sets and payload are not written. A part's data
    // carries a length because more parts may follow, while single-part data runs to the end of
    // the payload.
    if (frame.parts) {
        w.u8(static_cast<std::uint8_t>(frame.parts->size()));
        for (const auto& part : *frame.parts) {
            w.u8(part.part_byte);
            write_parameter_sets(w, part.parameter_sets);
            w.u32(static_cast<std::uint32_t>(part.data.size()));
            w.bytes(part.data);
        }
    } else {
        write_parameter_sets(w, frame.parameter_sets);
        w.bytes(frame.payload);
    }
}

std::uint8_t frame_flags(const DeliveredFrame& frame) noexcept {
    // Holds the flags common to a frame's fragments; the parity and retransmitted bits differ per
    // fragment and are added elsewhere.
    std::uint8_t flags = 0;
    if (frame.keyframe) flags |= FRAG_KEYFRAME;
    if (frame.extra_flag) flags |= FRAG_EXTRA_FLAG;
    if (frame.extra) flags |= FRAG_HAS_EXTRA;
    if (frame.parts) flags |= FRAG_MULTI_PART;
    return flags;
}

std::optional<std::vector<Bytes>> read_parameter_sets(ByteReader& r) {
    auto n = r.read_u8();
    if (!n) return std::nullopt;
    std::vector<Bytes> sets;
    for (unsigned i = 0; i < *n; ++i) {
        auto len = r.read_u16_be();
        if (!len) return std::nullopt;
        auto bytes = r.read_bytes(*len);
        if (!bytes) return std::nullopt;
        sets.emplace_back(bytes->begin(), bytes->end());
    }
    return sets;
}

}  // namespace

std::optional<std::size_t> frame_payload_size(const DeliveredFrame& frame) noexcept {
    // The sums must mirror write_frame_payload field by field, since packetize_frame_into sizes
    // its storage from the result. One part with one 10-byte set and 100 data bytes takes 1 + 1 +
    // 1 + (2 + 10) + (4 + 100) = 119 bytes.
    std::size_t size = 0;
    if (frame.parts) {
        if (frame.parts->size() > MAX_COUNT8) return std::nullopt;
        size = 1;
        for (const auto& part : *frame.parts) {
            size += 1;
            if (!add_parameter_sets(part.parameter_sets, size)) return std::nullopt;
            size += 4 + part.data.size();
        }
    } else {
        if (!add_parameter_sets(frame.parameter_sets, size)) return std::nullopt;
        size += frame.payload.size();
    }
    if (size > MAX_FRAME_PAYLOAD) return std::nullopt;
    return size;
}

std::optional<Bytes> serialize_frame_payload(const DeliveredFrame& frame) {
    auto size = frame_payload_size(frame);
    if (!size) return std::nullopt;
    Bytes out;
    out.reserve(*size);
    VectorWriter w{out};
    write_frame_payload(w, frame);
    return out;
}

std::optional<FrameContent> parse_frame_payload(ByteView payload, bool multi_part) {
    ByteReader r(payload);
    FrameContent content;
    // The payload does not say which layout it uses, so multi_part must come from the fragment's
    // flag. Bytes left after the last part are ignored, and a part count of zero gives an empty
    // but present parts list.
    if (!multi_part) {
        auto sets = read_parameter_sets(r);
        if (!sets) return std::nullopt;
        content.parameter_sets = std::move(*sets);
        auto rest = r.read_rest();
        content.data.assign(rest.begin(), rest.end());
        return content;
    }
    auto n = r.read_u8();
    if (!n) return std::nullopt;
    std::vector<FramePart> parts;
    for (unsigned i = 0; i < *n; ++i) {
        FramePart part;
        auto part_byte = r.read_u8();
        if (!part_byte) return std::nullopt;
        part.part_byte = *part_byte;
        auto sets = read_parameter_sets(r);
        if (!sets) return std::nullopt;
        part.parameter_sets = std::move(*sets);
        auto len = r.read_u32_be();
        if (!len) return std::nullopt;
        // A length beyond what remains fails here, before anything is allocated for the data.
        auto data = r.read_bytes(*len);
        if (!data) return std::nullopt;
        part.data.assign(data->begin(), data->end());
        parts.push_back(std::move(part));
    }
    content.parts = std::move(parts);
    return content;
}

std::size_t data_fragment_count(std::size_t payload_size) noexcept {
    // Rounds up without adding to payload_size first, which could overflow. An empty payload still
    // counts as one fragment.
    const std::size_t d = payload_size / MAX_FRAGMENT_PAYLOAD + (payload_size % MAX_FRAGMENT_PAYLOAD != 0);
    return std::max<std::size_t>(d, 1);
}

std::size_t parity_group_count(std::size_t data_fragments, std::uint64_t group_size) noexcept {
    // A group_size of zero turns parity off. Otherwise the count is rounded up, so 10 fragments at
    // size 4 give 3 groups; it never exceeds the number of fragments. When MAX_PARITY_GROUPS caps
    // it, groups hold more members than group_size.
    if (group_size == 0) return 0;
    const std::uint64_t d = data_fragments;
    const std::uint64_t g = d / group_size + (d % group_size != 0);
    return static_cast<std::size_t>(std::min<std::uint64_t>(g, MAX_PARITY_GROUPS));
}

std::size_t parity_group_size(std::size_t data_fragments, std::size_t groups, std::size_t group) noexcept {
    // Also keeps the subtraction below from wrapping. For 10 fragments in 3 groups the sizes are
    // 4, 3 and 3.
    if (groups == 0 || group >= data_fragments) return 0;
    const std::size_t rest = data_fragments - group;
    return rest / groups + (rest % groups != 0);
}

std::vector<ByteView> split_into_fragments(ByteView payload) {
    const std::size_t d = data_fragment_count(payload.size());
    std::vector<ByteView> slices;
    slices.reserve(d);
    for (std::size_t i = 0; i < d; ++i) {
        // Clamping both ends to the size makes the last slice short, and gives one empty slice for
        // an empty payload. The slices are views into payload.
        const std::size_t begin = std::min(i * MAX_FRAGMENT_PAYLOAD, payload.size());
        const std::size_t end = std::min((i + 1) * MAX_FRAGMENT_PAYLOAD, payload.size());
        slices.push_back(payload.subspan(begin, end - begin));
    }
    return slices;
}

std::vector<ByteView> gather_parity_group(std::span<const VideoFragment> data_fragments, std::size_t group,
                                          std::size_t groups) {
    std::vector<ByteView> members;
    if (groups == 0) return members;
    members.reserve(parity_group_size(data_fragments.size(), groups, group));
    // Group k holds fragments k, k + groups, k + 2 * groups and so on, so 3 groups over 10
    // fragments put 0, 3, 6 and 9 in group 0. Neighbouring fragments fall into different groups
    // when there is more than one, which lets a short run of losses hit each group at most once.
    for (std::size_t i = group; i < data_fragments.size(); i += groups) members.push_back(data_fragments[i].payload);
    return members;
}

void xor_bytes_into(std::span<std::uint8_t> dst, ByteView src) noexcept {
    std::uint8_t* d = dst.data();
    const std::uint8_t* s = src.data();
    // Only the common length is touched, so a shorter src acts as if padded with zeros and a
    // shorter dst clips it. Bytes go in blocks of 32, then 8, then singly: 45 bytes take one block
    // of 32, one of 8 and 5 single steps. The memcpy calls avoid any alignment requirement.
    const std::size_t n = std::min(dst.size(), src.size());
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        std::uint64_t a[4], b[4];
        std::memcpy(a, d + i, 32);
        std::memcpy(b, s + i, 32);
        for (int k = 0; k < 4; ++k) a[k] ^= b[k];
        std::memcpy(d + i, a, 32);
    }
    for (; i + 8 <= n; i += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, d + i, 8);
        std::memcpy(&b, s + i, 8);
        a ^= b;
        std::memcpy(d + i, &a, 8);
    }
    for (; i < n; ++i) d[i] ^= s[i];
}

Bytes xor_parity(std::span<const ByteView> members) {
    std::size_t longest = 0;
    for (const auto& m : members) longest = std::max(longest, m.size());
    // The block is two bytes holding the XOR of the member lengths, followed by the XOR of the
    // members padded with zeros to the longest. Sizes 1000 and 600 store 1000 ^ 600 = 432, from
    // which either length can be regained once the other is known.
    Bytes block(longest + 2, 0);
    std::uint16_t lengths = 0;
    const std::span<std::uint8_t> body(block.data() + 2, longest);
    for (const auto& m : members) {
        lengths ^= static_cast<std::uint16_t>(m.size());
        xor_bytes_into(body, m);
    }
    store_u16_be(block.data(), lengths);
    return block;
}

std::optional<Bytes> recover_missing_fragment(ByteView parity_block, std::span<const ByteView> present_members) {
    // Expects all members of the group but one. XORing their lengths out of the stored value
    // leaves the missing length: 432 ^ 1000 = 600. Parity alone cannot tell whether more than one
    // is missing.
    if (parity_block.size() < 2) return std::nullopt;
    const std::size_t body_size = parity_block.size() - 2;
    std::uint16_t length = load_u16_be(parity_block.data());
    for (const auto& m : present_members) {
        // The body is as long as the longest member, so a longer one cannot belong to this block.
        if (m.size() > body_size) return std::nullopt;
        length ^= static_cast<std::uint16_t>(m.size());
    }
    if (length > body_size) return std::nullopt;
    Bytes out(parity_block.begin() + 2, parity_block.begin() + 2 + length);
    // out already has the recovered length, so longer members are clipped to it and the padding
    // drops away.
    for (const auto& m : present_members) xor_bytes_into(out, m);
    return out;
}

std::optional<std::vector<VideoFragment>> packetize_frame(const DeliveredFrame& frame, std::uint64_t group_size) {
    auto payload = serialize_frame_payload(frame);
    if (!payload) return std::nullopt;
    const auto slices = split_into_fragments(*payload);
    const std::size_t d = slices.size();
    const std::size_t g = parity_group_count(d, group_size);

    VideoFragment proto;
    proto.frame_number = frame.frame_number;
    proto.count = static_cast<std::uint16_t>(d);
    proto.keyframe = frame.keyframe;
    proto.extra_flag = frame.extra_flag;
    proto.multi_part = frame.parts.has_value();
    proto.parity_groups = static_cast<std::uint8_t>(g);
    proto.timestamp = frame.timestamp_us;
    proto.extra = frame.extra;

    std::vector<VideoFragment> fragments;
    fragments.reserve(d + g);
    for (std::size_t i = 0; i < d; ++i) {
        VideoFragment f = proto;
        f.index = static_cast<std::uint16_t>(i);
        f.payload.assign(slices[i].begin(), slices[i].end());
        fragments.push_back(std::move(f));
    }
    const std::span<const VideoFragment> data(fragments.data(), d);
    std::vector<Bytes> blocks;
    blocks.reserve(g);
    // The gathered views point into the payloads of the data fragments, so all blocks are computed
    // before parity fragments join the vector. Parity fragments have their own index sequence from
    // 0 and keep count as the number of data fragments.
    for (std::size_t k = 0; k < g; ++k) blocks.push_back(xor_parity(gather_parity_group(data, k, g)));
    for (std::size_t k = 0; k < g; ++k) {
        VideoFragment f = proto;
        f.index = static_cast<std::uint16_t>(k);
        f.parity = true;
        f.payload = std::move(blocks[k]);
        fragments.push_back(std::move(f));
    }
    return fragments;
}

void encode_video_fragment(Bytes& out, const VideoFragment& f) {
    // Writes the fragment's fields without the four-byte message header that packetize_frame_into
    // puts in front. The order must match decode_video_fragment and write_head.
    put_u32_be(out, f.frame_number);
    put_u16_be(out, f.index);
    put_u16_be(out, f.count);
    std::uint8_t flags = 0;
    if (f.keyframe) flags |= FRAG_KEYFRAME;
    if (f.parity) flags |= FRAG_PARITY;
    if (f.retransmitted) flags |= FRAG_RETRANSMITTED;
    if (f.extra_flag) flags |= FRAG_EXTRA_FLAG;
    if (f.extra) flags |= FRAG_HAS_EXTRA;
    if (f.multi_part) flags |= FRAG_MULTI_PART;
    write_u8(out, flags);
    write_u8(out, f.parity_groups);
    put_u64_be(out, f.timestamp);
    if (f.extra) put_u32_be(out, *f.extra);
    put_bytes(out, f.payload);
}

std::optional<VideoFragment> decode_video_fragment(ByteReader& r) {
    auto frame_number = r.read_u32_be();
    auto index = r.read_u16_be();
    auto count = r.read_u16_be();
    auto flags = r.read_u8();
    auto groups = r.read_u8();
    auto timestamp = r.read_u64_be();
    // A failed read leaves the cursor in place, so later smaller reads may return bytes of another
    // field; no value is used until all six have succeeded.
    if (!frame_number || !index || !count || !flags || !groups || !timestamp) return std::nullopt;
    // Applies to parity as well, because the group count is never above the number of data
    // fragments. This also rejects a count of zero.
    if (*index >= *count) return std::nullopt;
    VideoFragment f;
    f.frame_number = *frame_number;
    f.index = *index;
    f.count = *count;
    f.keyframe = (*flags & FRAG_KEYFRAME) != 0;
    f.parity = (*flags & FRAG_PARITY) != 0;
    f.retransmitted = (*flags & FRAG_RETRANSMITTED) != 0;
    f.extra_flag = (*flags & FRAG_EXTRA_FLAG) != 0;
    f.multi_part = (*flags & FRAG_MULTI_PART) != 0;
    f.parity_groups = *groups;
    f.timestamp = *timestamp;
    if (f.parity && f.index >= f.parity_groups) return std::nullopt;
    if (*flags & FRAG_HAS_EXTRA) {
        // A keyframe carrying the extra field is rejected.
        if (f.keyframe) return std::nullopt;
        auto extra = r.read_u32_be();
        if (!extra) return std::nullopt;
        f.extra = *extra;
    }
    auto rest = r.read_rest();
    f.payload.assign(rest.begin(), rest.end());
    return f;
}

// ---- FragmentBatch ----

ByteView FragmentBatch::message(std::size_t i) const noexcept {
    // ends_ holds the end offset of each message, and a message starts where the previous one
    // ends, so messages must lie in storage_ without gaps.
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return ByteView(storage_.data() + begin, ends_[i] - begin);
}

ByteView FragmentBatch::payload(std::size_t i) const noexcept { return message(i).subspan(head_size_); }

void FragmentBatch::set_retransmitted(std::size_t i, bool on) noexcept {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    // Changes the flag in place. Parity covers payload bytes only, so no block has to be
    // recomputed.
    std::uint8_t& flags = storage_[begin + FRAGMENT_FLAGS_OFFSET];
    flags = on ? (flags | FRAG_RETRANSMITTED) : (flags & ~FRAG_RETRANSMITTED);
}

std::size_t FragmentBatch::wire_bytes() const noexcept {
    const std::size_t used = ends_.empty() ? 0 : ends_.back();
    // Counts FRAGMENT_OVERHEAD per message in place of the real head size, which leaves out the
    // optional four-byte extra field: three messages that carry it report 12 bytes fewer than they
    // occupy.
    return used - size() * head_size_ + size() * FRAGMENT_OVERHEAD;
}

VideoFragment FragmentBatch::fragment(std::size_t i) const {
    // Starts at 4 to pass the message header, which decode_video_fragment does not expect. A
    // message the decoder rejects yields a default VideoFragment.
    ByteReader r(message(i), 4);
    auto f = decode_video_fragment(r);
    return f ? std::move(*f) : VideoFragment{};
}

void FragmentBatch::clear() noexcept {
    // storage_ keeps its size and old bytes so that the next frame can reuse the memory; ends_
    // alone tells which bytes are in use.
    ends_.clear();
    data_count_ = 0;
    payload_size_ = 0;
    frame_number_ = 0;
    keyframe_ = false;
    has_extra_ = false;
}

bool packetize_frame_into(const DeliveredFrame& frame, std::uint64_t group_size, FragmentBatch& batch) {
    // Cleared before the check, so a rejected frame leaves an empty batch and not the previous
    // frame's messages.
    batch.clear();
    const auto size = frame_payload_size(frame);
    if (!size) return false;
    const std::size_t payload_size = *size;
    const std::size_t d = data_fragment_count(payload_size);
    const std::size_t g = parity_group_count(d, group_size);
    const std::size_t head = FRAGMENT_OVERHEAD + (frame.extra ? 4 : 0);
    const std::size_t stride = head + MAX_FRAGMENT_PAYLOAD;
    // With a fragment limit of 1000, a payload of 2500 has d = 3 and last_len = 2500 - 2000 = 500.
    const std::size_t last_len = payload_size - (d - 1) * MAX_FRAGMENT_PAYLOAD;
    auto member_len = [&](std::size_t i) { return i == d - 1 ? last_len : MAX_FRAGMENT_PAYLOAD; };

    // Only the last data fragment can be short, and when it opens a group it is the
    // group's only member, so a group's first member is always its longest.
    const std::size_t data_end = (d - 1) * stride + head + last_len;
    std::size_t total = data_end;
    for (std::size_t k = 0; k < g; ++k) total += head + member_len(k) + 2;
    // The storage only grows, so it may be larger than this frame needs. base is taken afterwards
    // because resizing can move the buffer.
    if (batch.storage_.size() < total) batch.storage_.resize(total);
    batch.ends_.reserve(d + g);

    std::uint8_t* const base = batch.storage_.data();
    const std::uint8_t flags = frame_flags(frame);
    auto write_head = [&](std::uint8_t* p, std::size_t index, std::uint8_t fl) {
        // The offsets follow encode_video_fragment after the four header bytes. The extra field
        // sits last, at 22, so the others stay put whether or not it is present.
        p[0] = MAGIC_0;
        p[1] = MAGIC_1;
        p[2] = PROTOCOL_VERSION;
        p[3] = VIDEO_FRAGMENT_CODE;
        store_u32_be(p + 4, frame.frame_number);
        store_u16_be(p + 8, static_cast<std::uint16_t>(index));
        store_u16_be(p + 10, static_cast<std::uint16_t>(d));
        p[12] = fl;
        p[13] = static_cast<std::uint8_t>(g);
        store_u64_be(p + 14, frame.timestamp_us);
        if (frame.extra) store_u32_be(p + 22, *frame.extra);
    };

    for (std::size_t i = 0; i < d; ++i) {
        write_head(base + i * stride, i, flags);
        // Fragments before the last are full, so their ends fall on multiples of stride and the
        // messages touch.
        batch.ends_.push_back(i * stride + head + member_len(i));
    }
    SlotWriter w{base, stride, head};
    // Must run before the parity loop, which reads the payload back from the slots.
    write_frame_payload(w, frame);

    std::size_t pos = data_end;
    for (std::size_t k = 0; k < g; ++k) {
        write_head(base + pos, k, flags | FRAG_PARITY);
        std::uint8_t* block = base + pos + head;
        const std::size_t longest = member_len(k);
        // The first member is copied rather than XORed because reused storage may still hold bytes
        // of an earlier frame. Being the longest, it overwrites the whole body.
        std::memcpy(block + 2, base + k * stride + head, longest);
        std::uint16_t lengths = static_cast<std::uint16_t>(longest);
        for (std::size_t i = k + g; i < d; i += g) {
            const std::size_t len = member_len(i);
            xor_bytes_into(std::span<std::uint8_t>(block + 2, longest), ByteView(base + i * stride + head, len));
            lengths ^= static_cast<std::uint16_t>(len);
        }
        // The two length bytes are stored last, once all members have been folded in. The result
        // matches xor_parity for the same group.
        store_u16_be(block, lengths);
        pos += head + longest + 2;
        batch.ends_.push_back(pos);
    }

    // payload and wire_bytes rely on head_size_, which varies with the extra field from frame to
    // frame.
    batch.head_size_ = head;
    batch.data_count_ = d;
    batch.payload_size_ = payload_size;
    batch.frame_number_ = frame.frame_number;
    batch.keyframe_ = frame.keyframe;
    batch.has_extra_ = frame.extra.has_value();
    return true;
}

}  // namespace sv::proto
