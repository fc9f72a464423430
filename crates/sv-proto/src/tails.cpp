// Tag-length-value tails. A receiver skips tags it does not know, ignores entries
// too short for it and the repeats of a tag, and never rejects a message because of
// its tail; a tail whose first entry does not fit is absent as a whole.
#include <algorithm>
#include <array>

#include "sv-proto/wire.hpp"

namespace sv::proto {

namespace {

// Reads the entries to the end of the reader, handing each first occurrence of a
// tag to `handle(tail, tag, value)`. Nothing when no tail is present.
template <class Tail, class Handle>
std::optional<Tail> read_entries(ByteReader& r, Handle&& handle) {
    Tail tail;
    std::array<bool, 256> seen{};
    bool present = false;
    while (r.remaining() >= 2) {
        const std::uint8_t tag = *r.read_u8();
        const std::uint8_t length = *r.read_u8();
        auto value = r.read_bytes(length);
        if (!value) break;  // a first entry that runs past the end leaves the tail absent
        present = true;
        if (seen[tag]) continue;
        seen[tag] = true;
        handle(tail, tag, *value);
    }
    r.read_rest();
    if (!present) return std::nullopt;
    return tail;
}

void put_entry(Bytes& out, std::uint8_t tag, ByteView value) {
    write_u8(out, tag);
    write_u8(out, static_cast<std::uint8_t>(value.size()));
    put_bytes(out, value);
}

void put_byte_entry(Bytes& out, std::uint8_t tag, std::uint8_t value) { put_entry(out, tag, ByteView(&value, 1)); }

}  // namespace

void encode_stream_request_ext(Bytes& out, const StreamRequestTail& tail) {
    if (tail.choices && !tail.choices->empty()) {
        const std::size_t n = std::min<std::size_t>(tail.choices->size(), 255);
        write_u8(out, 1);
        write_u8(out, static_cast<std::uint8_t>(n));
        for (std::size_t i = 0; i < n; ++i) write_u8(out, (*tail.choices)[i].to_byte());
    }
    if (tail.client_limit) {
        std::uint8_t v[5];
        store_u16_be(v, tail.client_limit->max_width);
        store_u16_be(v + 2, tail.client_limit->max_height);
        v[4] = tail.client_limit->max_fps;
        put_entry(out, 2, v);
    }
    if (tail.tag3_value) put_byte_entry(out, 3, tail.tag3_value->to_byte());
}

std::optional<StreamRequestTail> decode_stream_request_ext(ByteReader& reader) {
    return read_entries<StreamRequestTail>(reader, [](StreamRequestTail& tail, std::uint8_t tag, ByteView v) {
        if (tag == 1 && !v.empty()) {
            std::vector<Choice> choices;
            choices.reserve(v.size());
            for (auto b : v) choices.push_back(Choice::from_byte(b));
            tail.choices = std::move(choices);
        } else if (tag == 2 && v.size() >= 5) {
            tail.client_limit = ClientLimit{load_u16_be(v.data()), load_u16_be(v.data() + 2), v[4]};
        } else if (tag == 3 && !v.empty()) {
            tail.tag3_value = Tag3Value::from_byte(v[0]);
        }
    });
}

void encode_stream_format_ext(Bytes& out, const StreamFormatTail& tail) {
    if (tail.choice) put_byte_entry(out, 1, tail.choice->to_byte());
}

std::optional<StreamFormatTail> decode_stream_format_ext(ByteReader& reader) {
    return read_entries<StreamFormatTail>(reader, [](StreamFormatTail& tail, std::uint8_t tag, ByteView v) {
        if (tag == 1 && !v.empty()) tail.choice = Choice::from_byte(v[0]);
    });
}

void encode_host_facts_ext(Bytes& out, const HostFactsTail& tail) {
    if (tail.tag3_value) put_byte_entry(out, 3, tail.tag3_value->to_byte());
    if (tail.capability_flags) {
        std::uint8_t v[2];
        store_u16_be(v, *tail.capability_flags);
        put_entry(out, 4, v);
    }
}

std::optional<HostFactsTail> decode_host_facts_ext(ByteReader& reader) {
    return read_entries<HostFactsTail>(reader, [](HostFactsTail& tail, std::uint8_t tag, ByteView v) {
        if (tag == 3 && !v.empty()) {
            tail.tag3_value = Tag3Value::from_byte(v[0]);
        } else if (tag == 4 && v.size() >= 2) {
            tail.capability_flags = load_u16_be(v.data());
        }
    });
}

}  // namespace sv::proto
