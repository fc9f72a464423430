// DPAPI: CryptProtectData and CryptUnprotectData for the signed-in user, with no description,
// no prompt (CRYPTPROTECT_UI_FORBIDDEN) and the caller's entropy.
#include "sv-platform/data_protection.hpp"

#include "win32_text.hpp"

#include <dpapi.h>
#include <wincrypt.h>

namespace sv::platform {
namespace {

// Points at the caller's bytes without copying them, so they have to outlive the call. The const
// is cast away only because DATA_BLOB has no const form; DPAPI reads its inputs and does not write
// them.
DATA_BLOB blob_of(std::span<const std::uint8_t> bytes) {
    return DATA_BLOB{static_cast<DWORD>(bytes.size()), const_cast<BYTE*>(bytes.data())};
}

// Copies the result first, then wipes and frees the system's buffer, since after an unprotect it
// holds the plain bytes.
DataBlobResult taken(DATA_BLOB& out) {
    std::vector<std::uint8_t> data(out.pbData, out.pbData + out.cbData);
    ::SecureZeroMemory(out.pbData, out.cbData);
    ::LocalFree(out.pbData);
    return data;
}

// Has to run directly after the failing call, before another one replaces the thread's last error.
DataBlobResult failed() { return sv::unexpected(SystemFailure{win32::system_message(::GetLastError())}); }

}  // namespace

// The user's key is the system's own on Windows: the path is kept only for the interface.
UserDataProtection::UserDataProtection(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

std::filesystem::path UserDataProtection::default_key_file() { return {}; }

UserDataProtection UserDataProtection::for_current_user() { return UserDataProtection(default_key_file()); }

// Empty entropy is passed as null, meaning none. Whatever is given here has to be given again to
// unprotect.
DataBlobResult UserDataProtection::protect(std::span<const std::uint8_t> plain,
                                           std::span<const std::uint8_t> entropy) const {
    DATA_BLOB in = blob_of(plain);
    DATA_BLOB extra = blob_of(entropy);
    DATA_BLOB out{};
    if (!::CryptProtectData(&in, nullptr, entropy.empty() ? nullptr : &extra, nullptr, nullptr,
                            CRYPTPROTECT_UI_FORBIDDEN, &out))
        return failed();
    return taken(out);
}

// Fails when the entropy differs from the one used to protect, when the bytes were altered, or
// when the user's key cannot open them.
DataBlobResult UserDataProtection::unprotect(std::span<const std::uint8_t> sealed,
                                             std::span<const std::uint8_t> entropy) const {
    DATA_BLOB in = blob_of(sealed);
    DATA_BLOB extra = blob_of(entropy);
    DATA_BLOB out{};
    if (!::CryptUnprotectData(&in, nullptr, entropy.empty() ? nullptr : &extra, nullptr, nullptr,
                              CRYPTPROTECT_UI_FORBIDDEN, &out))
        return failed();
    return taken(out);
}

}  // namespace sv::platform
