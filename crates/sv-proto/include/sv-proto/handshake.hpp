// The unsealed datagrams that open a connection, and the sealed-packet kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "sv-proto/bytes.hpp"

namespace sv::proto {

inline constexpr std::uint8_t KIND_CLIENT_HELLO = 0x20;
inline constexpr std::uint8_t KIND_HOST_HELLO = 0x21;
inline constexpr std::uint8_t KIND_CLIENT_NONCE = 0x22;
inline constexpr std::uint8_t KIND_HOST_NONCE = 0x23;
inline constexpr std::uint8_t KIND_HANDSHAKE_BYTE = 0x24;
// At most this many bytes of the device name are sent.
inline constexpr std::size_t MAX_DEVICE_NAME = 64;

struct ClientHello {
    Array32 client_identity_key{};
    Array32 client_ephemeral_key{};
    std::string device_name;

    friend bool operator==(const ClientHello&, const ClientHello&) = default;
};

struct HostHello {
    Array32 host_identity_key{};
    Array32 host_ephemeral_key{};
    bool already_paired = false;
    Array32 commitment{};

    friend bool operator==(const HostHello&, const HostHello&) = default;
};

struct ClientNonce {
    Array16 client_nonce{};

    friend bool operator==(const ClientNonce&, const ClientNonce&) = default;
};

struct HostNonce {
    Array16 host_nonce{};

    friend bool operator==(const HostNonce&, const HostNonce&) = default;
};

// A kind that decodes but means nothing to the host.
struct HandshakeByte {
    std::uint8_t value = 0;

    friend bool operator==(const HandshakeByte&, const HandshakeByte&) = default;
};

// The bytes after the header of a sealed datagram, as received.
struct SealedPacket {
    Bytes body;

    friend bool operator==(const SealedPacket&, const SealedPacket&) = default;
};

// Variant index i is datagram kind 0x20 + i, except SealedPacket (index 5) = 0x30.
using HandshakeMessage = std::variant<ClientHello, HostHello, ClientNonce, HostNonce, HandshakeByte, SealedPacket>;

std::uint8_t handshake_kind(const HandshakeMessage& message) noexcept;

// The datagram bytes, header included. A device name longer than MAX_DEVICE_NAME
// bytes is cut at that byte count.
Bytes encode_handshake(const HandshakeMessage& message);

// The message, or nothing for a malformed datagram. Bytes after the body are ignored.
std::optional<HandshakeMessage> decode_handshake(ByteView datagram);

}  // namespace sv::proto
