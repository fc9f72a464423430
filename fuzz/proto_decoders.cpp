// Feeds one input to every protocol decoder. Decoders must not crash or read out of
// bounds; whatever decodes must encode to bytes that decode again, to an equal value
// wherever the encoders' clamps leave the value as it is.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "sv-proto/handshake.hpp"
#include "sv-proto/video.hpp"
#include "sv-proto/wire.hpp"

using namespace sv::proto;

namespace {

// A trap ends the process whatever the build settings, so the fuzzer reports the input as a crash;
// an assert would vanish under NDEBUG.
void check(bool ok) {
    if (!ok) __builtin_trap();
}

// True for no tail or for one with at least one field set. A tail that is present but wholly empty
// is not expected to come back equal.
bool tail_survives(const std::optional<StreamRequestTail>& t) {
    return !t || t->choices || t->client_limit || t->tag3_value;
}
bool tail_survives(const std::optional<StreamFormatTail>& t) { return !t || t->choice; }
bool tail_survives(const std::optional<HostFactsTail>& t) { return !t || t->tag3_value || t->capability_flags; }

// Whether encoding keeps every field of a decoded message.
bool within_clamps(const WireMessage& message) {
    return std::visit(
        [](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            // The branches are constexpr because each reads members that only its own message
            // types have.
            if constexpr (std::is_same_v<T, StreamRequest> || std::is_same_v<T, StreamFormat>) {
                return tail_survives(m.tail);
            } else if constexpr (std::is_same_v<T, HostFacts>) {
                return m.mac_addresses.size() <= MAX_SENT_MAC_ADDRESSES && tail_survives(m.tail);
            } else if constexpr (std::is_same_v<T, DisplayList>) {
                if (m.displays.size() > MAX_LISTED_DISPLAYS) return false;
                for (const auto& d : m.displays)
                    if (d.name.size() > MAX_DISPLAY_NAME) return false;
                return true;
            } else if constexpr (std::is_same_v<T, FileOffer>) {
                return m.name.size() <= MAX_FILE_NAME;
            } else if constexpr (std::is_same_v<T, ReceiverReport>) {
                // The optional fields form a chain: rtt_ms needs bytes_received, which needs
                // delay_ms. A report with rtt_ms but no bytes_received gives false.
                return (!m.bytes_received || m.delay_ms) && (!m.rtt_ms || m.bytes_received);
            } else {
                // A message type whose encoder drops or shortens something needs its own branch
                // above, or fuzz_message will trap on valid input.
                return true;
            }
        },
        message);
}

void fuzz_handshake(ByteView in) {
    auto h = decode_handshake(in);
    if (!h) return;
    auto again = decode_handshake(encode_handshake(*h));
    check(again.has_value());
    const auto* hello = std::get_if<ClientHello>(&*h);
    // Only a ClientHello with an overlong device name skips the comparison; its encoding must
    // still decode.
    if (!hello || hello->device_name.size() <= MAX_DEVICE_NAME) check(*again == *h);
}

void fuzz_fragment(const VideoFragment& f) {
    // The results are ignored: these calls only look for crashes on arbitrary payloads. Recovery
    // is tried with no other fragments, then with one empty one.
    parse_frame_payload(f.payload, f.multi_part);
    const ByteView none[1] = {};
    recover_missing_fragment(f.payload, std::span(none, 0));
    recover_missing_fragment(f.payload, none);
}

void fuzz_message(ByteView in) {
    auto m = decode_message(in);
    if (!m) return;
    const Bytes encoded = encode_message(*m);
    auto again = decode_message(encoded);
    check(again.has_value());
    if (within_clamps(*m)) check(*again == *m);
    if (const auto* f = std::get_if<VideoFragment>(&*m)) fuzz_fragment(*f);
}

// The input as a frame payload: what parses must packetize, survive the loss of
// one fragment per parity group, and parse back to the same content.
void fuzz_frame_payload(ByteView in) {
    if (in.empty()) return;
    // Bit 0 picks the multi-part layout and the upper seven bits give a group size of 0 to 127, so
    // 0x07 means multi-part with groups of 3.
    const bool multi = (in[0] & 1) != 0;
    const std::uint64_t group_size = in[0] >> 1;
    auto content = parse_frame_payload(in.subspan(1), multi);
    if (!content) return;
    DeliveredFrame frame;
    frame.parameter_sets = content->parameter_sets;
    frame.payload = content->data;
    frame.parts = content->parts;
    auto fragments = packetize_frame(frame, group_size);
    check(fragments.has_value());
    FragmentBatch batch;
    // Both packetizers get the same frame and must agree on the fragment count and, below, on the
    // bytes of each data message.
    check(packetize_frame_into(frame, group_size, batch));
    check(batch.size() == fragments->size());
    const std::size_t d = batch.data_count();
    const std::size_t g = batch.parity_count();
    Bytes payload;
    for (std::size_t i = 0; i < d; ++i) {
        const ByteView message = batch.message(i);
        const Bytes expected = encode_message((*fragments)[i]);
        check(std::equal(message.begin(), message.end(), expected.begin(), expected.end()));
        std::vector<ByteView> others;
        // Without parity there is nothing to rebuild from, and i % g would divide by zero.
        if (g > 0) {
            // Groups are interleaved: fragment i belongs with every g-th index from i % g, and its
            // parity sits at d + i % g. With d = 5, g = 2 and i = 3, the group is 1 and 3, and the
            // parity is at 6.
            for (std::size_t j = i % g; j < d; j += g)
                if (j != i) others.push_back(batch.payload(j));
            auto rebuilt = recover_missing_fragment(batch.payload(d + i % g), others);
            check(rebuilt &&
                  std::equal(rebuilt->begin(), rebuilt->end(), batch.payload(i).begin(), batch.payload(i).end()));
        }
        payload.insert(payload.end(), batch.payload(i).begin(), batch.payload(i).end());
    }
    // Data payloads joined in index order, without parity, must form the serialized frame again.
    auto back = parse_frame_payload(payload, multi);
    check(back && *back == *content);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView in(data, size);
    fuzz_handshake(in);
    fuzz_message(in);
    fuzz_frame_payload(in);
    return 0;
}
