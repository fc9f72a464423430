// Helpers shared by the sources of this library only.
#pragma once

#include <string_view>

#include "sv-crypto/secret.hpp"

namespace sv::crypto::detail {

// An internal error that must never happen: prints the message and aborts.
[[noreturn]] void fatal(const char* message) noexcept;

inline ByteView text_bytes(std::string_view text) noexcept {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace sv::crypto::detail
