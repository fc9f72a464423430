/*
 * Turns a WireMessage into bytes and back, as a four-byte header (two magic bytes, a protocol
 * version, a message code) followed by a body whose layout depends on the code. On the way out,
 * encode_message_into writes the header and std::visit picks the encode_body overload for the
 * alternative held. On the way in, decode_message checks the header and uses the code to index
 * DECODERS, whose entry calls the matching decode_body. Field order is written out by hand in both
 * directions, so a change to a body has to be made in its encoder and its decoder together. A
 * short or invalid body gives nullopt, while optional trailing fields may be absent without
 * failing the message.
 */
#include "sv-proto/wire.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "sv-proto/overloaded.hpp"

namespace sv::proto {

namespace {

void put_bool(Bytes& out, bool v) { write_u8(out, v ? 1 : 0); }

// Any nonzero byte counts as true, although put_bool only writes 0 or 1. An empty result means the
// byte was missing, so callers must test the optional itself before its value.
std::optional<bool> read_bool(ByteReader& r) {
    auto b = r.read_u8();
    if (!b) return std::nullopt;
    return *b != 0;
}

// A body of one field: the message, or nothing when the field is missing.
template <class T, class V>
std::optional<T> single(std::optional<V> field) {
    // Tests for presence, not truth: an optional holding false or 0 still produces a message, and
    // only a field that could not be read gives nullopt.
    if (!field) return std::nullopt;
    return T{*field};
}

// Takes everything left in the reader, so it has to be the last read of a body. No length is
// stored on the wire for such data; if nothing remains the result is an empty Bytes, not a
// failure.
Bytes rest_bytes(ByteReader& r) {
    auto rest = r.read_rest();
    return Bytes(rest.begin(), rest.end());
}

// A text cut to at most `limit` bytes, even inside a UTF-8 sequence.
ByteView clipped(const std::string& s, std::size_t limit) {
    // The view points into `s` and copies nothing, so the string must outlive it. Callers take the
    // length prefix from the view's size, not from the string, which keeps prefix and bytes in
    // agreement after a cut.
    return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), std::min(s.size(), limit));
}

// ---- encoding ----

void encode_body(Bytes& out, const VideoFragment& m) { encode_video_fragment(out, m); }

void encode_body(Bytes& out, const StreamRequest& m) {
    put_u64_be(out, m.request_value);
    put_u16_be(out, m.screen_width);
    put_u16_be(out, m.screen_height);
    // Five booleans share one byte, and the decoder tests the same masks. For example,
    // wants_full_chroma with frame_extras gives 0x01 | 0x04 = 0x05.
    std::uint8_t flags = 0;
    if (m.wants_full_chroma) flags |= 0x01;
    if (m.client_draws_cursor) flags |= 0x02;
    if (m.frame_extras) flags |= 0x04;
    if (m.split_flag) flags |= 0x08;
    if (m.high_frame_rate) flags |= 0x10;
    write_u8(out, flags);
    put_u32_be(out, m.max_bitrate_kbps);
    // The extension has no presence marker in this body, so it must stay last. Without it the body
    // is 8 + 2 + 2 + 1 + 4 = 17 bytes.
    if (m.tail) encode_stream_request_ext(out, *m.tail);
}

void encode_body(Bytes& out, const StreamFormat& m) {
    put_u16_be(out, m.width);
    put_u16_be(out, m.height);
    write_u8(out, m.chroma_format);
    put_u32_be(out, m.bitrate_kbps);
    if (m.tail) encode_stream_format_ext(out, *m.tail);
}

// The optional fields form a chain, because the decoder recognises them only by position and
// remaining length. An unset field ends the body, even if a later one is set: with delay_ms empty
// and rtt_ms set, neither is written. The body is 33 bytes without optional fields, 35 with
// delay_ms, 43 with bytes_received and 46 with rtt_ms.
void encode_body(Bytes& out, const ReceiverReport& m) {
    put_u64_be(out, m.client_time);
    put_u32_be(out, m.value_2);
    put_u32_be(out, m.value_3);
    put_u32_be(out, m.value_4);
    put_bool(out, m.needs_keyframe);
    put_u32_be(out, m.value_6);
    put_u32_be(out, m.fragments_expected);
    put_u32_be(out, m.fragments_lost);
    if (!m.delay_ms) return;
    put_u16_be(out, *m.delay_ms);
    if (!m.bytes_received) return;
    put_u64_be(out, *m.bytes_received);
    if (!m.rtt_ms) return;
    put_u16_be(out, *m.rtt_ms);
    // Travels only together with rtt_ms; when an earlier return is taken, the receiver keeps the
    // field's default.
    put_bool(out, m.needs_full_keyframe);
}

void encode_body(Bytes& out, const HostReport& m) {
    put_u64_be(out, m.echo_time);
    put_u64_be(out, m.host_time_ns);
    put_u32_be(out, m.bitrate_kbps);
    write_u8(out, m.frames_queued);
    put_u32_be(out, m.last_input_seq);
    put_bool(out, m.input_allowed);
}

// Messages without a body still need an overload, since std::visit must compile for each
// alternative. Their code in the header is the whole content.
void encode_body(Bytes&, const Goodbye&) {}
void encode_body(Bytes&, const Ping&) {}
void encode_body(Bytes&, const Pong&) {}
void encode_body(Bytes&, const InputDisplaySync&) {}

void encode_body(Bytes& out, const InputBatch& m) {
    put_u32_be(out, m.base_seq);
    // The count is a single byte, so at most 255 events go out. With 300 events the first 255 are
    // written and the rest are left out; the loop uses the same `n`, so count and contents match.
    const std::size_t n = std::min<std::size_t>(m.events.size(), 255);
    write_u8(out, static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) write_input_event(out, m.events[i]);
}

void encode_body(Bytes& out, const PairingDecision& m) { put_bool(out, m.accepted); }

void encode_body(Bytes& out, const ClipboardChunk& m) {
    put_u32_be(out, m.item_id);
    put_u16_be(out, m.chunk_index);
    put_u16_be(out, m.chunk_count);
    put_bytes(out, m.data);
}

void encode_body(Bytes& out, const ClipboardAck& m) { put_u32_be(out, m.item_id); }

void encode_body(Bytes& out, const DisplayList& m) {
    put_u32_be(out, m.current_display_id);
    // The cap keeps count and entries consistent, but MAX_LISTED_DISPLAYS must not exceed 255 or
    // the one-byte count would wrap. MAX_DISPLAY_NAME has the same bound for the name length
    // below.
    const std::size_t n = std::min(m.displays.size(), MAX_LISTED_DISPLAYS);
    write_u8(out, static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        const auto& d = m.displays[i];
        put_u32_be(out, d.id);
        // Clamping comes before the narrowing cast: a width of 70000 is sent as 65535, where the
        // cast alone would wrap it to 4464.
        put_u16_be(out, static_cast<std::uint16_t>(std::min<std::uint32_t>(d.width, 65535)));
        put_u16_be(out, static_cast<std::uint16_t>(std::min<std::uint32_t>(d.height, 65535)));
        const ByteView name = clipped(d.name, MAX_DISPLAY_NAME);
        write_u8(out, static_cast<std::uint8_t>(name.size()));
        put_bytes(out, name);
    }
}

void encode_body(Bytes& out, const SelectDisplay& m) { put_u32_be(out, m.display_id); }

void encode_body(Bytes& out, const AudioPacket& m) {
    put_u32_be(out, m.audio_seq);
    put_bytes(out, m.opus);
}

void encode_body(Bytes& out, const AudioEnable& m) { put_bool(out, m.enabled); }

void encode_body(Bytes& out, const HostFacts& m) {
    const std::size_t n = std::min(m.mac_addresses.size(), MAX_SENT_MAC_ADDRESSES);
    // The prefix counts bytes, not addresses: two addresses give 12. It has to fit one byte, so
    // MAX_SENT_MAC_ADDRESSES can be at most 42 (6 * 42 = 252).
    write_u8(out, static_cast<std::uint8_t>(6 * n));
    for (std::size_t i = 0; i < n; ++i) put_bytes(out, m.mac_addresses[i]);
    std::uint8_t flags = 0;
    if (m.wake_on_lan) flags |= 0x01;
    if (m.session_flag) flags |= 0x02;
    if (m.clipboard_sink) flags |= 0x04;
    write_u8(out, flags);
    if (m.tail) encode_host_facts_ext(out, *m.tail);
}

void encode_body(Bytes& out, const SessionFlag& m) { put_bool(out, m.value); }

void encode_body(Bytes& out, const FileOffer& m) {
    put_u32_be(out, m.transfer_id);
    write_u8(out, static_cast<std::uint8_t>(m.kind));
    put_u64_be(out, m.size);
    const ByteView name = clipped(m.name, MAX_FILE_NAME);
    // The name length takes two bytes here, unlike the one byte used for display names, so
    // MAX_FILE_NAME must stay within 65535.
    put_u16_be(out, static_cast<std::uint16_t>(name.size()));
    put_bytes(out, name);
}

void encode_body(Bytes& out, const FileChunk& m) {
    put_u32_be(out, m.transfer_id);
    put_u32_be(out, m.chunk_index);
    put_bytes(out, m.data);
}

void encode_body(Bytes& out, const FileStatus& m) {
    put_u32_be(out, m.transfer_id);
    put_u32_be(out, m.next_missing);
    put_u32_be(out, m.bitmap_base);
    put_u64_be(out, m.received_bitmap);
}

void encode_body(Bytes& out, const FileEnd& m) { put_u32_be(out, m.transfer_id); }

void encode_body(Bytes& out, const CursorUpdate& m) {
    put_u32_be(out, m.shape_id);
    put_u16_be(out, m.x);
    put_u16_be(out, m.y);
    put_bool(out, m.visible);
    // Both counters are written or neither is, which lets the decoder tell their presence from
    // eight remaining bytes.
    if (m.counters) {
        put_u32_be(out, m.counters->input_seq);
        put_u32_be(out, m.counters->update_counter);
    }
}

void encode_body(Bytes& out, const CursorShapeChunk& m) {
    put_u32_be(out, m.shape_id);
    put_u16_be(out, m.hotspot_x);
    put_u16_be(out, m.hotspot_y);
    write_u8(out, m.chunk_index);
    write_u8(out, m.chunk_count);
    put_bytes(out, m.png);
}

void encode_body(Bytes& out, const CursorShapeRequest& m) { put_u32_be(out, m.shape_id); }

void encode_body(Bytes& out, const MissingFragments& m) {
    put_u32_be(out, m.frame_number);
    // The decoder rejects a count above MAX_MISSING_FRAGMENTS, so a longer list is cut here to
    // keep the message acceptable. Indices past the limit are not sent.
    const std::size_t n = std::min(m.indices.size(), MAX_MISSING_FRAGMENTS);
    put_u16_be(out, static_cast<std::uint16_t>(n));
    for (std::size_t i = 0; i < n; ++i) put_u16_be(out, m.indices[i]);
}

void encode_body(Bytes& out, const InputActivity& m) { write_u8(out, m.activity); }

void encode_body(Bytes& out, const IgnoredMessage& m) {
    write_u8(out, m.value);
    // No word count is written; both ends loop over m.words, so its size is part of the wire
    // format.
    for (auto w : m.words) put_u16_be(out, w);
}

void encode_body(Bytes& out, const FrameFeedback& m) { put_u32_be(out, m.value); }

// ---- decoding ----

template <class T>
using Tag = std::in_place_type_t<T>;

std::optional<VideoFragment> decode_body(ByteReader& r, Tag<VideoFragment>) { return decode_video_fragment(r); }

std::optional<StreamRequest> decode_body(ByteReader& r, Tag<StreamRequest>) {
    auto value = r.read_u64_be();
    auto width = r.read_u16_be();
    auto height = r.read_u16_be();
    auto flags = r.read_u8();
    auto bitrate = r.read_u32_be();
    if (!value || !width || !height || !flags || !bitrate) return std::nullopt;
    StreamRequest m;
    m.request_value = *value;
    m.screen_width = *width;
    m.screen_height = *height;
    m.wants_full_chroma = (*flags & 0x01) != 0;
    m.client_draws_cursor = (*flags & 0x02) != 0;
    m.frame_extras = (*flags & 0x04) != 0;
    m.split_flag = (*flags & 0x08) != 0;
    m.high_frame_rate = (*flags & 0x10) != 0;
    m.max_bitrate_kbps = *bitrate;
    // Read after the required fields have been checked. An empty result leaves the tail unset and
    // the request is still accepted.
    m.tail = decode_stream_request_ext(r);
    return m;
}

std::optional<StreamFormat> decode_body(ByteReader& r, Tag<StreamFormat>) {
    auto width = r.read_u16_be();
    auto height = r.read_u16_be();
    auto chroma = r.read_u8();
    auto bitrate = r.read_u32_be();
    if (!width || !height || !chroma || !bitrate) return std::nullopt;
    // The encoder writes chroma_format unchecked, so a value other than these two constants
    // survives encoding but makes the whole message fail here.
    if (*chroma != CHROMA_FORMAT_420 && *chroma != CHROMA_FORMAT_444) return std::nullopt;
    StreamFormat m{*width, *height, *chroma, *bitrate, std::nullopt};
    m.tail = decode_stream_format_ext(r);
    return m;
}

// Only the first 25 bytes are required (8 + 3 * 4 + 1 + 4). A body that ends there decodes with
// zero for both fragment counts and the optional fields empty, so a reader cannot tell missing
// counts from counts of zero.
std::optional<ReceiverReport> decode_body(ByteReader& r, Tag<ReceiverReport>) {
    auto client_time = r.read_u64_be();
    auto v2 = r.read_u32_be();
    auto v3 = r.read_u32_be();
    auto v4 = r.read_u32_be();
    auto keyframe = read_bool(r);
    auto v6 = r.read_u32_be();
    if (!client_time || !v2 || !v3 || !v4 || !keyframe || !v6) return std::nullopt;
    ReceiverReport m;
    m.client_time = *client_time;
    m.value_2 = *v2;
    m.value_3 = *v3;
    m.value_4 = *v4;
    m.needs_keyframe = *keyframe;
    m.value_6 = *v6;
    // Each later field is present when enough bytes remain for it.
    m.fragments_expected = r.read_u32_be().value_or(0);
    m.fragments_lost = r.read_u32_be().value_or(0);
    m.delay_ms = r.read_u16_be();
    m.bytes_received = r.read_u64_be();
    m.rtt_ms = r.read_u16_be();
    // Only bit 0 is looked at, unlike read_bool: a byte of 2 gives false here. The byte is read
    // only when rtt_ms was present, matching the order in which the encoder writes them.
    if (m.rtt_ms) m.needs_full_keyframe = (r.read_u8().value_or(0) & 0x01) != 0;
    return m;
}

std::optional<HostReport> decode_body(ByteReader& r, Tag<HostReport>) {
    auto echo = r.read_u64_be();
    auto host_time = r.read_u64_be();
    auto bitrate = r.read_u32_be();
    auto queued = r.read_u8();
    if (!echo || !host_time || !bitrate || !queued) return std::nullopt;
    HostReport m;
    m.echo_time = *echo;
    m.host_time_ns = *host_time;
    m.bitrate_kbps = *bitrate;
    m.frames_queued = *queued;
    // The last two fields may be absent: a 21-byte body is enough, and then the sequence is 0 and
    // input counts as not allowed. The encoder always writes both.
    m.last_input_seq = r.read_u32_be().value_or(0);
    m.input_allowed = read_bool(r).value_or(false);
    return m;
}

// Serves the message types that have no data members. The constraint makes a type with fields but
// no decoder of its own a compile error, instead of letting it decode to a default value.
template <class Empty>
    requires std::is_empty_v<Empty> std::optional<Empty> decode_body(ByteReader&, Tag<Empty>) { return Empty{}; }

std::optional<InputBatch> decode_body(ByteReader& r, Tag<InputBatch>) {
    auto base = r.read_u32_be();
    auto n = r.read_u8();
    if (!base || !n) return std::nullopt;
    InputBatch m;
    m.base_seq = *base;
    // The count comes from the message, so the reservation is also bounded by what the bytes can
    // hold. The smallest event, a scroll, takes 5 bytes (tag plus two 16-bit values): a count of
    // 255 with 20 bytes left reserves room for 4.
    m.events.reserve(std::min<std::size_t>(*n, r.remaining() / 5));
    for (unsigned i = 0; i < *n; ++i) {
        auto e = read_input_event(r);
        // One unreadable event discards the whole batch, including the events already decoded.
        if (!e) return std::nullopt;
        m.events.push_back(*e);
    }
    return m;
}

std::optional<PairingDecision> decode_body(ByteReader& r, Tag<PairingDecision>) {
    return single<PairingDecision>(read_bool(r));
}

std::optional<ClipboardChunk> decode_body(ByteReader& r, Tag<ClipboardChunk>) {
    auto item = r.read_u32_be();
    auto index = r.read_u16_be();
    auto count = r.read_u16_be();
    // The index check also rejects a count of 0, since no index is below it. Senders must number
    // chunks from 0 to count - 1.
    if (!item || !index || !count || *index >= *count) return std::nullopt;
    return ClipboardChunk{*item, *index, *count, rest_bytes(r)};
}

std::optional<ClipboardAck> decode_body(ByteReader& r, Tag<ClipboardAck>) {
    return single<ClipboardAck>(r.read_u32_be());
}

std::optional<DisplayList> decode_body(ByteReader& r, Tag<DisplayList>) {
    auto current = r.read_u32_be();
    auto n = r.read_u8();
    if (!current || !n) return std::nullopt;
    DisplayList m;
    m.current_display_id = *current;
    // An entry needs at least 9 bytes (4 + 2 + 2 + 1, with an empty name), which bounds the
    // reservation for a large count in a short body.
    m.displays.reserve(std::min<std::size_t>(*n, r.remaining() / 9));
    for (unsigned i = 0; i < *n; ++i) {
        auto id = r.read_u32_be();
        auto width = r.read_u16_be();
        auto height = r.read_u16_be();
        auto len = r.read_u8();
        if (!id || !width || !height || !len) return std::nullopt;
        auto name = r.read_bytes(*len);
        if (!name) return std::nullopt;
        // The initializer follows the member order of DisplayInfo, with the name first, while on
        // the wire the name comes last.
        m.displays.push_back(DisplayInfo{read_lossy_string(*name), *id, *width, *height});
    }
    return m;
}

std::optional<SelectDisplay> decode_body(ByteReader& r, Tag<SelectDisplay>) {
    return single<SelectDisplay>(r.read_u32_be());
}

std::optional<AudioPacket> decode_body(ByteReader& r, Tag<AudioPacket>) {
    auto seq = r.read_u32_be();
    if (!seq) return std::nullopt;
    return AudioPacket{*seq, rest_bytes(r)};
}

std::optional<AudioEnable> decode_body(ByteReader& r, Tag<AudioEnable>) { return single<AudioEnable>(read_bool(r)); }

std::optional<HostFacts> decode_body(ByteReader& r, Tag<HostFacts>) {
    auto len = r.read_u8();
    if (!len) return std::nullopt;
    // The whole block is consumed even if it ends in a partial address, so that the flags byte is
    // found after it. A length of 14 yields two addresses and skips two bytes.
    auto block = r.read_bytes(*len);
    auto flags = r.read_u8();
    if (!block || !flags) return std::nullopt;
    HostFacts m;
    const std::size_t n = block->size() / 6;  // the bytes of an incomplete address are ignored
    m.mac_addresses.resize(n);
    for (std::size_t i = 0; i < n; ++i) std::copy_n(block->data() + 6 * i, 6, m.mac_addresses[i].begin());
    m.wake_on_lan = (*flags & 0x01) != 0;
    m.session_flag = (*flags & 0x02) != 0;
    m.clipboard_sink = (*flags & 0x04) != 0;
    m.tail = decode_host_facts_ext(r);
    return m;
}

std::optional<SessionFlag> decode_body(ByteReader& r, Tag<SessionFlag>) { return single<SessionFlag>(read_bool(r)); }

std::optional<FileOffer> decode_body(ByteReader& r, Tag<FileOffer>) {
    auto id = r.read_u32_be();
    auto kind = r.read_u8();
    auto size = r.read_u64_be();
    auto len = r.read_u16_be();
    if (!id || !kind || !size || !len) return std::nullopt;
    // Checked before the cast below, so that a FileOffer never holds a kind outside the two named
    // values.
    if (*kind != static_cast<std::uint8_t>(FileOfferKind::File) &&
        *kind != static_cast<std::uint8_t>(FileOfferKind::InMemory))
        return std::nullopt;
    auto name = r.read_bytes(*len);
    if (!name) return std::nullopt;
    return FileOffer{*id, static_cast<FileOfferKind>(*kind), *size, read_lossy_string(*name)};
}

std::optional<FileChunk> decode_body(ByteReader& r, Tag<FileChunk>) {
    auto id = r.read_u32_be();
    auto index = r.read_u32_be();
    if (!id || !index) return std::nullopt;
    return FileChunk{*id, *index, rest_bytes(r)};
}

std::optional<FileStatus> decode_body(ByteReader& r, Tag<FileStatus>) {
    auto id = r.read_u32_be();
    auto next = r.read_u32_be();
    auto base = r.read_u32_be();
    auto bitmap = r.read_u64_be();
    if (!id || !next || !base || !bitmap) return std::nullopt;
    return FileStatus{*id, *next, *base, *bitmap};
}

std::optional<FileEnd> decode_body(ByteReader& r, Tag<FileEnd>) { return single<FileEnd>(r.read_u32_be()); }

std::optional<CursorUpdate> decode_body(ByteReader& r, Tag<CursorUpdate>) {
    auto shape = r.read_u32_be();
    auto x = r.read_u16_be();
    auto y = r.read_u16_be();
    auto visible = read_bool(r);
    if (!shape || !x || !y || !visible) return std::nullopt;
    CursorUpdate m{*shape, *x, *y, *visible, std::nullopt};
    // The size test makes both dereferences valid. Braced initialization evaluates left to right,
    // so input_seq is read before update_counter; a plain function call would not guarantee that
    // order. With 1 to 7 bytes left over, the counters stay empty and the update is still
    // accepted.
    if (r.remaining() >= 8) m.counters = CursorCounters{*r.read_u32_be(), *r.read_u32_be()};
    return m;
}

std::optional<CursorShapeChunk> decode_body(ByteReader& r, Tag<CursorShapeChunk>) {
    auto shape = r.read_u32_be();
    auto hx = r.read_u16_be();
    auto hy = r.read_u16_be();
    auto index = r.read_u8();
    auto count = r.read_u8();
    if (!shape || !hx || !hy || !index || !count || *index >= *count) return std::nullopt;
    return CursorShapeChunk{*shape, *hx, *hy, *index, *count, rest_bytes(r)};
}

std::optional<CursorShapeRequest> decode_body(ByteReader& r, Tag<CursorShapeRequest>) {
    return single<CursorShapeRequest>(r.read_u32_be());
}

std::optional<MissingFragments> decode_body(ByteReader& r, Tag<MissingFragments>) {
    auto frame = r.read_u32_be();
    auto n = r.read_u16_be();
    if (!frame || !n || *n > MAX_MISSING_FRAGMENTS) return std::nullopt;
    // Reads the full list as one block, so a short body fails before the vector is sized and the
    // loop needs no checks. A count of 5 needs 10 bytes; 8 remaining gives nullopt.
    auto list = r.read_bytes(std::size_t{*n} * 2);
    if (!list) return std::nullopt;
    MissingFragments m{*frame, {}};
    m.indices.resize(*n);
    for (std::size_t i = 0; i < *n; ++i) m.indices[i] = load_u16_be(list->data() + 2 * i);
    return m;
}

std::optional<InputActivity> decode_body(ByteReader& r, Tag<InputActivity>) {
    return single<InputActivity>(r.read_u8());
}

std::optional<IgnoredMessage> decode_body(ByteReader& r, Tag<IgnoredMessage>) {
    auto v = r.read_u8();
    if (!v) return std::nullopt;
    IgnoredMessage m{*v, {}};
    for (auto& w : m.words) {
        auto x = r.read_u16_be();
        if (!x) return std::nullopt;
        w = *x;
    }
    return m;
}

std::optional<FrameFeedback> decode_body(ByteReader& r, Tag<FrameFeedback>) {
    return single<FrameFeedback>(r.read_u32_be());
}

using Decoder = std::optional<WireMessage> (*)(ByteReader&);

template <std::size_t I>
std::optional<WireMessage> decode_as(ByteReader& r) {
    using T = std::variant_alternative_t<I, WireMessage>;
    auto body = decode_body(r, Tag<T>{});
    if (!body) return std::nullopt;
    return WireMessage(std::in_place_index<I>, std::move(*body));
}

template <std::size_t... I>
constexpr std::array<Decoder, sizeof...(I)> make_decoders(std::index_sequence<I...>) {
    return {&decode_as<I>...};
}

// Slot N serves message code N + 1, so the order of alternatives in WireMessage is part of the
// protocol, and message_code must follow it. Inserting or reordering alternatives changes the
// codes of those behind. If MESSAGE_CODE_COUNT exceeded the number of alternatives, this would not
// compile.
constexpr auto DECODERS = make_decoders(std::make_index_sequence<MESSAGE_CODE_COUNT>{});

}  // namespace

std::optional<InputEvent> read_input_event(ByteReader& reader) {
    // Parsing runs on a copy, so when an event is truncated, unknown or out of range the caller's
    // reader stays where it was.
    ByteReader r = reader;
    // Commits the reader only for a whole, valid event.
    auto take = [&](InputEvent event) -> std::optional<InputEvent> {
        reader = r;
        return event;
    };
    auto tag = r.read_u8();
    if (!tag) return std::nullopt;
    switch (*tag) {
        case 1: {
            auto x = r.read_u16_be();
            auto y = r.read_u16_be();
            auto buttons = r.read_u8();
            if (x && y && buttons) return take(input::Pointer{*x, *y, *buttons});
            return std::nullopt;
        }
        case 2: {
            auto h = r.read_u16_be();
            auto v = r.read_u16_be();
            // Signed amounts travel as their 16-bit two's complement pattern: -120 is sent as
            // 65416 and the cast turns it back into -120.
            if (h && v) return take(input::Scroll{static_cast<std::int16_t>(*h), static_cast<std::int16_t>(*v)});
            return std::nullopt;
        }
        case 3: {
            auto keysym = r.read_u32_be();
            auto down = r.read_u8();
            if (keysym && down) return take(input::Key{*keysym, *down != 0});
            return std::nullopt;
        }
        case 4: {
            auto dx = r.read_u16_be();
            auto dy = r.read_u16_be();
            auto phase = r.read_u8();
            if (dx && dy && phase && *phase <= input::MAX_SMOOTH_SCROLL_PHASE)
                return take(
                    input::SmoothScroll{static_cast<std::int16_t>(*dx), static_cast<std::int16_t>(*dy), *phase});
            return std::nullopt;
        }
        case 5: {
            auto source = r.read_u8();
            auto item = r.read_u32_be();
            if (source && item && *source <= input::MAX_PASTE_SOURCE) return take(input::Paste{*source, *item});
            return std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

void write_input_event(Bytes& out, const InputEvent& event) {
    // The tag is the variant index plus one, so the alternatives of InputEvent must keep the order
    // of the cases in read_input_event: Pointer 1, Scroll 2, Key 3, SmoothScroll 4, Paste 5. A new
    // event type needs a lambda here and a case there.
    write_u8(out, static_cast<std::uint8_t>(event.index() + 1));
    std::visit(Overloaded{
                   [&](const input::Pointer& e) {
                       put_u16_be(out, e.x);
                       put_u16_be(out, e.y);
                       write_u8(out, e.buttons);
                   },
                   [&](const input::Scroll& e) {
                       put_u16_be(out, static_cast<std::uint16_t>(e.horizontal));
                       put_u16_be(out, static_cast<std::uint16_t>(e.vertical));
                   },
                   [&](const input::Key& e) {
                       put_u32_be(out, e.keysym);
                       put_bool(out, e.down);
                   },
                   [&](const input::SmoothScroll& e) {
                       put_u16_be(out, static_cast<std::uint16_t>(e.dx));
                       put_u16_be(out, static_cast<std::uint16_t>(e.dy));
                       write_u8(out, e.phase);
                   },
                   [&](const input::Paste& e) {
                       write_u8(out, e.source);
                       put_u32_be(out, e.item_id);
                   },
               },
               event);
}

void encode_message_into(Bytes& out, const WireMessage& message) {
    // Drops earlier contents but keeps the capacity, so a caller that reuses one buffer avoids a
    // heap allocation once it is large enough.
    out.clear();
    out.insert(out.end(), {MAGIC_0, MAGIC_1, PROTOCOL_VERSION, message_code(message)});
    std::visit([&out](const auto& m) { encode_body(out, m); }, message);
}

Bytes encode_message(const WireMessage& message) {
    Bytes out;
    // Covers short messages with one allocation: a HostReport takes 4 + 26 = 30 bytes. Longer ones
    // make the vector grow.
    out.reserve(64);
    encode_message_into(out, message);
    return out;
}

// Wrong magic, version, code or body all give the same nullopt, so the caller cannot tell them
// apart. Bytes left over after the body are not checked here and do not cause a failure.
std::optional<WireMessage> decode_message(ByteView plaintext) {
    // Each size test stands before the index it protects and relies on short-circuit evaluation,
    // so input of any length, even empty, can be passed.
    if (plaintext.size() < 2 || plaintext[0] != MAGIC_0 || plaintext[1] != MAGIC_1) return std::nullopt;
    if (plaintext.size() < 3 || plaintext[2] != PROTOCOL_VERSION) return std::nullopt;
    if (plaintext.size() < 4) return std::nullopt;
    const std::uint8_t code = plaintext[3];
    // Code 0 has to be excluded because the lookup subtracts one: code 1 uses slot 0, and the
    // highest code, MESSAGE_CODE_COUNT, uses the last slot.
    if (code == 0 || code > MESSAGE_CODE_COUNT) return std::nullopt;
    ByteReader r(plaintext, 4);
    return DECODERS[code - 1](r);
}

}  // namespace sv::proto
