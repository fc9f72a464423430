// Sealing data for the signed-in user, as CryptProtectData and CryptUnprotectData do on
// Windows with CRYPTPROTECT_UI_FORBIDDEN, no description and an optional-entropy blob.
//
// Here the user's secret is a 32-byte key in a file of the user's own configuration folder
// (mode 0600, in a folder of mode 0700), made on the first seal. A sealed blob is
// "SVDP", a version byte 1, a random 24-byte nonce and the XChaCha20-Poly1305 ciphertext
// with its tag; the entropy is bound in as associated data, so unsealing with another
// entropy, another user's key or a changed blob fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sv-platform/expected.hpp"
#include "sv-platform/system_error.hpp"

namespace sv::platform {

// The output blob, or the system's message for the failure.
using DataBlobResult = sv::expected<std::vector<std::uint8_t>, SystemFailure>;

class UserDataProtection {
public:
    // Seals and unseals with the key kept in `key_file`.
    explicit UserDataProtection(std::filesystem::path key_file);

    // The key of the current user: the file named by SORVALA_DATA_PROTECTION_KEY when that
    // is set and not empty, else "sorvala/data-protection.key" under $XDG_CONFIG_HOME (when
    // absolute), else under $HOME/.config. Empty when none of them is known.
    static std::filesystem::path default_key_file();
    static UserDataProtection for_current_user();

    // CryptProtectData: makes the user's key when there is none yet.
    DataBlobResult protect(std::span<const std::uint8_t> plain, std::span<const std::uint8_t> entropy) const;
    // CryptUnprotectData: never makes a key; a missing key is a failure.
    DataBlobResult unprotect(std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> entropy) const;

    const std::filesystem::path& key_file() const noexcept { return key_file_; }

private:
    std::filesystem::path key_file_;
};

}  // namespace sv::platform
