/*
 * Converts handshake messages between a variant and datagrams that start with a four-byte header:
 * two magic bytes, the version and the kind. Encoding derives the kind from the variant's active
 * alternative and appends that alternative's fields; decoding checks the header, then switches on
 * the kind and reads the fields in the same order. A bad header, an unknown kind or a short body
 * gives nullopt.
 */
#include "sv-proto/handshake.hpp"

#include <algorithm>
#include <type_traits>

namespace sv::proto {

namespace {

// Each length test comes before the byte it guards, and kind is written only on success.
bool read_header(ByteView d, std::uint8_t& kind) noexcept {
    if (d.size() < 2 || d[0] != MAGIC_0 || d[1] != MAGIC_1) return false;
    if (d.size() < 3 || d[2] != PROTOCOL_VERSION) return false;
    if (d.size() < 4) return false;
    kind = d[3];
    return true;
}

}  // namespace

std::uint8_t handshake_kind(const HandshakeMessage& message) noexcept {
    // Alternatives 0 to 4 take consecutive codes from KIND_CLIENT_HELLO, so their order in the
    // variant is part of the wire format; reordering them would change the codes sent. Index 5 has
    // a code of its own.
    return message.index() == 5 ? KIND_SEALED : static_cast<std::uint8_t>(KIND_CLIENT_HELLO + message.index());
}

Bytes encode_handshake(const HandshakeMessage& message) {
    Bytes out;
    out.reserve(104);
    out.insert(out.end(), {MAGIC_0, MAGIC_1, PROTOCOL_VERSION, handshake_kind(message)});
    std::visit(
        [&out](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, ClientHello>) {
                put_bytes(out, m.client_identity_key);
                put_bytes(out, m.client_ephemeral_key);
                // The length travels in one byte ahead of the name, so a name longer than
                // MAX_DEVICE_NAME is cut to that many bytes.
                const std::size_t n = std::min(m.device_name.size(), MAX_DEVICE_NAME);
                write_u8(out, static_cast<std::uint8_t>(n));
                out.insert(out.end(), m.device_name.begin(), m.device_name.begin() + static_cast<std::ptrdiff_t>(n));
            } else if constexpr (std::is_same_v<T, HostHello>) {
                put_bytes(out, m.host_identity_key);
                put_bytes(out, m.host_ephemeral_key);
                write_u8(out, m.already_paired ? 1 : 0);
                put_bytes(out, m.commitment);
            } else if constexpr (std::is_same_v<T, ClientNonce>) {
                put_bytes(out, m.client_nonce);
            } else if constexpr (std::is_same_v<T, HostNonce>) {
                put_bytes(out, m.host_nonce);
            } else if constexpr (std::is_same_v<T, HandshakeByte>) {
                write_u8(out, m.value);
            } else {
                // The body has no length field; the decoder takes everything up to the end of the
                // datagram.
                put_bytes(out, m.body);
            }
        },
        message);
    return out;
}

std::optional<HandshakeMessage> decode_handshake(ByteView datagram) {
    std::uint8_t kind = 0;
    if (!read_header(datagram, kind)) return std::nullopt;
    ByteReader r(datagram, 4);
    switch (kind) {
        case KIND_CLIENT_HELLO: {
            auto identity = r.read_array32();
            auto ephemeral = r.read_array32();
            if (!identity || !ephemeral) return std::nullopt;
            auto n = r.read_u8();
            if (!n) return std::nullopt;
            auto name = r.read_bytes(*n);
            if (!name) return std::nullopt;
            return ClientHello{*identity, *ephemeral, read_lossy_string(*name)};
        }
        case KIND_HOST_HELLO: {
            auto identity = r.read_array32();
            auto ephemeral = r.read_array32();
            auto paired = r.read_u8();
            auto commitment = r.read_array32();
            // A failed read does not move the cursor, so a later, smaller read may still succeed
            // on bytes of the wrong field: with 20 bytes left both keys fail but read_u8 returns a
            // value. Testing all four together discards it.
            if (!identity || !ephemeral || !paired || !commitment) return std::nullopt;
            return HostHello{*identity, *ephemeral, *paired != 0, *commitment};
        }
        case KIND_CLIENT_NONCE: {
            auto nonce = r.read_array16();
            if (!nonce) return std::nullopt;
            return ClientNonce{*nonce};
        }
        case KIND_HOST_NONCE: {
            auto nonce = r.read_array16();
            if (!nonce) return std::nullopt;
            return HostNonce{*nonce};
        }
        case KIND_HANDSHAKE_BYTE: {
            auto b = r.read_u8();
            if (!b) return std::nullopt;
            return HandshakeByte{*b};
        }
        case KIND_SEALED: {
            auto rest = r.read_rest();
            // Copies the bytes, so the message does not depend on the datagram's buffer. An empty
            // body is accepted.
            return SealedPacket{Bytes(rest.begin(), rest.end())};
        }
        default:
            return std::nullopt;
    }
}

}  // namespace sv::proto
