// Encoded video frames on the wire: the frame payload byte form, its cutting into
// fragments, XOR parity over interleaved groups, the fragment body, and the
// receiver-side inverses (parity recovery, payload parsing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sv-proto/bytes.hpp"

namespace sv::proto {

// Largest slice of a frame payload carried by one data fragment.
inline constexpr std::size_t MAX_FRAGMENT_PAYLOAD = 1144;
// A parity block is the longest member plus its 2-byte length word.
inline constexpr std::size_t MAX_PARITY_PAYLOAD = MAX_FRAGMENT_PAYLOAD + 2;
// The data fragment count travels as a u16.
inline constexpr std::size_t MAX_DATA_FRAGMENTS = 65535;
inline constexpr std::size_t MAX_FRAME_PAYLOAD = MAX_DATA_FRAGMENTS * MAX_FRAGMENT_PAYLOAD;
inline constexpr std::size_t MAX_PARITY_GROUPS = 255;
// Message header plus the fixed fragment fields; 4 more bytes when `extra` is present.
// Payload length + FRAGMENT_OVERHEAD is the "wire bytes" unit of the sender's accounting.
inline constexpr std::size_t FRAGMENT_OVERHEAD = 22;
inline constexpr std::uint8_t VIDEO_FRAGMENT_CODE = 1;

// Flag bits of a fragment.
inline constexpr std::uint8_t FRAG_KEYFRAME = 0x01;
inline constexpr std::uint8_t FRAG_PARITY = 0x02;
inline constexpr std::uint8_t FRAG_RETRANSMITTED = 0x04;
inline constexpr std::uint8_t FRAG_EXTRA_FLAG = 0x08;
inline constexpr std::uint8_t FRAG_HAS_EXTRA = 0x10;
inline constexpr std::uint8_t FRAG_MULTI_PART = 0x20;

// Offset of the flags byte inside a fragment's complete encoded message.
inline constexpr std::size_t FRAGMENT_FLAGS_OFFSET = 4 + 8;

// One part of a frame in the multi-part form.
struct FramePart {
    std::uint8_t part_byte = 0;
    std::vector<Bytes> parameter_sets;
    Bytes data;

    friend bool operator==(const FramePart&, const FramePart&) = default;
};

// One encoded frame as an encoder worker hands it back.
struct DeliveredFrame {
    // Single form: parameter sets (keyframes only) and the NAL units, each already
    // preceded by its 4-byte big-endian length.
    std::vector<Bytes> parameter_sets;
    Bytes payload;
    std::uint64_t timestamp_us = 0;
    std::optional<std::uint32_t> extra;
    std::uint32_t frame_number = 0;
    bool keyframe = false;
    bool extra_flag = false;
    std::uint64_t generation = 0;
    // Present: the frame is in the multi-part form and `parameter_sets`/`payload` are unused.
    std::optional<std::vector<FramePart>> parts;

    friend bool operator==(const DeliveredFrame&, const DeliveredFrame&) = default;
};

// Message code 1: one piece of an encoded frame, data or parity.
struct VideoFragment {
    std::uint32_t frame_number = 0;
    std::uint16_t index = 0;  // data: position in the frame; parity: group
    std::uint16_t count = 0;  // data fragments of the frame
    bool keyframe = false;
    bool parity = false;
    bool retransmitted = false;
    bool extra_flag = false;
    bool multi_part = false;
    std::uint8_t parity_groups = 0;
    std::uint64_t timestamp = 0;
    std::optional<std::uint32_t> extra;
    Bytes payload;

    friend bool operator==(const VideoFragment&, const VideoFragment&) = default;
};

// The content of a frame payload read back by a receiver.
struct FrameContent {
    std::vector<Bytes> parameter_sets;
    Bytes data;
    std::optional<std::vector<FramePart>> parts;  // present for the multi-part form

    friend bool operator==(const FrameContent&, const FrameContent&) = default;
};

// Length of the frame's payload, or nothing when a count or length field would
// overflow (more than 255 parameter sets or parts, a parameter set over 65,535
// bytes, a part's data over 2^32 - 1 bytes, more than MAX_DATA_FRAGMENTS fragments).
std::optional<std::size_t> frame_payload_size(const DeliveredFrame& frame) noexcept;

// The frame payload bytes; nothing when the frame cannot be represented (see above).
std::optional<Bytes> serialize_frame_payload(const DeliveredFrame& frame);

// Reads a frame payload back; nothing when it is malformed. Bytes after the last
// part of the multi-part form are ignored.
std::optional<FrameContent> parse_frame_payload(ByteView payload, bool multi_part);

// Data fragment count for a payload of `payload_size` bytes (at least 1).
std::size_t data_fragment_count(std::size_t payload_size) noexcept;
// Parity group count: 0 without parity, else ceil(D / s) capped at 255.
std::size_t parity_group_count(std::size_t data_fragments, std::uint64_t group_size) noexcept;
// Member count of group g: the data fragments g, g + G, g + 2G, ... below D.
std::size_t parity_group_size(std::size_t data_fragments, std::size_t groups, std::size_t group) noexcept;

// The payload slices of the data fragments, in index order (views into `payload`).
std::vector<ByteView> split_into_fragments(ByteView payload);
// The payloads of the members of parity group `group` (views into the fragments).
std::vector<ByteView> gather_parity_group(std::span<const VideoFragment> data_fragments, std::size_t group,
                                          std::size_t groups);
// Parity block: u16 XOR of the member lengths, then the bytewise XOR of the members
// (each zero-extended to the longest).
Bytes xor_parity(std::span<const ByteView> members);
// The inverse for a receiver holding a parity block and every member but one:
// the missing member's bytes, or nothing when the lengths are inconsistent.
std::optional<Bytes> recover_missing_fragment(ByteView parity_block, std::span<const ByteView> present_members);

// XORs `src` over the first src.size() bytes of `dst` (which must be at least as long),
// a machine word at a time.
void xor_bytes_into(std::span<std::uint8_t> dst, ByteView src) noexcept;

// The fragments of one frame, data in index order then parity in group order;
// nothing when the frame is not sendable (the caller drops it and asks for a keyframe).
std::optional<std::vector<VideoFragment>> packetize_frame(const DeliveredFrame& frame, std::uint64_t group_size);

// Appends the code-1 body (after the message header) / reads it from the reader to its end.
void encode_video_fragment(Bytes& out, const VideoFragment& fragment);
std::optional<VideoFragment> decode_video_fragment(ByteReader& reader);

// The fragments of one frame as complete encoded messages ("TL", 2, 1, body), in
// storage that is kept across frames: once it has held a frame of a given size,
// packetizing another frame of at most that size allocates nothing.
class FragmentBatch {
public:
    FragmentBatch() = default;

    // Fragments in order: data 0..D-1, then parity 0..G-1.
    std::size_t size() const noexcept { return ends_.size(); }
    bool empty() const noexcept { return ends_.empty(); }
    std::size_t data_count() const noexcept { return data_count_; }
    std::size_t parity_count() const noexcept { return ends_.size() - data_count_; }

    std::uint32_t frame_number() const noexcept { return frame_number_; }
    bool keyframe() const noexcept { return keyframe_; }
    bool has_extra() const noexcept { return has_extra_; }

    // Complete encoded WireMessage of fragment i, ready to be sealed.
    ByteView message(std::size_t i) const noexcept;
    // The fragment's payload (the slice of the frame payload, or the parity block).
    ByteView payload(std::size_t i) const noexcept;
    bool is_parity(std::size_t i) const noexcept { return i >= data_count_; }

    // Sets or clears the retransmitted bit in fragment i's stored bytes.
    void set_retransmitted(std::size_t i, bool on) noexcept;

    // Length of the frame payload (the sum of the data fragments' payloads).
    std::size_t data_payload_bytes() const noexcept { return payload_size_; }
    // Sum over every fragment, parity included, of payload length + FRAGMENT_OVERHEAD.
    std::size_t wire_bytes() const noexcept;

    // Decoded copy of fragment i (allocates; for tests and slow paths).
    VideoFragment fragment(std::size_t i) const;

    // Forgets the frame, keeping the storage.
    void clear() noexcept;
    // Bytes of storage held (for the owner's memory accounting).
    std::size_t storage_capacity() const noexcept { return storage_.size(); }

private:
    friend bool packetize_frame_into(const DeliveredFrame& frame, std::uint64_t group_size, FragmentBatch& batch);

    Bytes storage_;                  // grown, never shrunk; only [0, used_) is meaningful
    std::vector<std::size_t> ends_;  // end offset of each fragment's message
    std::size_t head_size_ = FRAGMENT_OVERHEAD;
    std::size_t data_count_ = 0;
    std::size_t payload_size_ = 0;
    std::uint32_t frame_number_ = 0;
    bool keyframe_ = false;
    bool has_extra_ = false;
};

// Fills `batch` with the fragments of `frame` (the same bytes packetize_frame's
// fragments encode to). False, with the batch empty, when the frame is not sendable.
bool packetize_frame_into(const DeliveredFrame& frame, std::uint64_t group_size, FragmentBatch& batch);

}  // namespace sv::proto
