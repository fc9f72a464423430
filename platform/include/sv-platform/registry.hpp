// The per-user registry (HKEY_CURRENT_USER), shaped after the calls the host makes:
// RegGetValueW with a type filter, RegCreateKeyExW, RegSetValueExW, RegCloseKey,
// RegDeleteKeyValueW and FormatMessageW for error texts. Results are Win32 error codes.
//
// Here the registry is a file of its own per user: $SORVALA_REGISTRY_FILE if set, else
// "registry.txt" in the folder "sorvala" of $XDG_CONFIG_HOME (or $HOME/.config). Every
// call reads the file afresh, so changes made by another process are seen at once, and
// every change replaces it safely (temporary file in the same folder, fsync, rename;
// mode 0600) under an advisory lock. Key paths and value names compare without regard to
// ASCII letter case, as on Windows.
//
// A file that cannot be parsed reads as an empty registry; the first change after that
// moves it aside as "<file>.broken-<unix seconds>" and starts a new one, so nothing is
// lost silently and the registry is usable again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace sv::platform {

using RegStatus = std::int32_t;

inline constexpr RegStatus kErrorSuccess = 0;
inline constexpr RegStatus kErrorFileNotFound = 2;
inline constexpr RegStatus kErrorPathNotFound = 3;
inline constexpr RegStatus kErrorAccessDenied = 5;
inline constexpr RegStatus kErrorInvalidHandle = 6;
inline constexpr RegStatus kErrorInvalidParameter = 87;
inline constexpr RegStatus kErrorDiskFull = 112;
inline constexpr RegStatus kErrorMoreData = 234;
inline constexpr RegStatus kErrorBadDb = 1009;
inline constexpr RegStatus kErrorCantWrite = 1013;
inline constexpr RegStatus kErrorKeyDeleted = 1018;
inline constexpr RegStatus kErrorUnsupportedType = 1630;

enum class RegType : std::uint32_t {
    None = 0,
    Sz = 1,
    ExpandSz = 2,
    Binary = 3,
    Dword = 4,
    MultiSz = 7,
    Qword = 11,
};

// RegGetValueW type filters (RRF_RT_*).
inline constexpr std::uint32_t kRrfRtRegNone = 0x00000001;
inline constexpr std::uint32_t kRrfRtRegSz = 0x00000002;
inline constexpr std::uint32_t kRrfRtRegExpandSz = 0x00000004;
inline constexpr std::uint32_t kRrfRtRegBinary = 0x00000008;
inline constexpr std::uint32_t kRrfRtRegDword = 0x00000010;
inline constexpr std::uint32_t kRrfRtRegMultiSz = 0x00000020;
inline constexpr std::uint32_t kRrfRtRegQword = 0x00000040;
inline constexpr std::uint32_t kRrfRtAny = 0x0000FFFF;

// Access rights and options of RegCreateKeyExW.
inline constexpr std::uint32_t kKeyQueryValue = 0x0001;
inline constexpr std::uint32_t kKeySetValue = 0x0002;
inline constexpr std::uint32_t kKeyCreateSubKey = 0x0004;
inline constexpr std::uint32_t kKeyRead = 0x20019;
inline constexpr std::uint32_t kRegOptionNonVolatile = 0;

enum class RegDisposition : std::uint32_t { CreatedNewKey = 1, OpenedExistingKey = 2 };

// An open key, valid until close_key.
struct RegKey {
    std::uint64_t id = 0;
};

// The largest value the port stores, and the largest file it reads.
inline constexpr std::uint32_t MAX_REG_VALUE_BYTES = 1u << 20;
inline constexpr std::uintmax_t MAX_REG_FILE_BYTES = 8u << 20;

class UserRegistry {
public:
    // The user's own registry file, found from the environment at each call.
    UserRegistry();
    // A registry kept in `file` (tests use this).
    explicit UserRegistry(std::filesystem::path file);

    // The process-wide registry of the current user.
    static UserRegistry& current_user();
    // Where the current user's registry lives: $SORVALA_REGISTRY_FILE, else
    // $XDG_CONFIG_HOME/sorvala/registry.txt, else ~/.config/sorvala/registry.txt; empty when
    // no home folder is known.
    static std::filesystem::path default_file();

    // RegGetValueW: with `data` null, `*data_size` receives the size needed; with a buffer
    // too small, kErrorMoreData and the size needed. String types come back terminated by
    // a NUL character even when stored without one. A type outside `flags` gives
    // kErrorUnsupportedType; a missing key or value kErrorFileNotFound.
    RegStatus get_value(std::u16string_view sub_key, std::u16string_view value_name, std::uint32_t flags, RegType* type,
                        void* data, std::uint32_t* data_size);

    // RegCreateKeyExW: opens the key or creates it with every missing parent.
    RegStatus create_key(std::u16string_view sub_key, std::uint32_t options, std::uint32_t access, RegKey* key,
                         RegDisposition* disposition);
    // RegSetValueExW: needs kKeySetValue on the key.
    RegStatus set_value(RegKey key, std::u16string_view value_name, RegType type, const void* data, std::uint32_t size);
    RegStatus close_key(RegKey key);
    // RegDeleteKeyValueW: kErrorFileNotFound when the key or the value does not exist.
    RegStatus delete_key_value(std::u16string_view sub_key, std::u16string_view value_name);

    std::filesystem::path file() const;

private:
    struct OpenKey {
        std::u16string path;
        std::uint32_t access = 0;
    };
    std::optional<std::filesystem::path> file_;
    std::mutex mutex_;
    std::map<std::uint64_t, OpenKey> open_;
    std::uint64_t next_id_ = 1;
};

// FormatMessageW for a Win32 error code: the system's message text.
std::string reg_error_message(RegStatus status);

}  // namespace sv::platform

// ---- HKEY_LOCAL_MACHINE, read only: RegOpenKeyExW, RegEnumKeyExW, RegGetValueW, RegCloseKey.
// Here the machine's keys come from fixtures (machine_registry_sim.hpp); without any every
// open fails with kErrorFileNotFound.
namespace sv::platform {

inline constexpr RegStatus kErrorNoMoreItems = 259;

// RegOpenKeyExW(HKEY_LOCAL_MACHINE, sub_key, 0, access, &key).
RegStatus machine_open_key(std::u16string_view sub_key, std::uint32_t access, RegKey* key);
// RegEnumKeyExW(key, index, name, &chars, ...): `*chars` holds the buffer's size in UTF-16
// units including the NUL and receives the name's length without it; kErrorMoreData when
// the name does not fit, kErrorNoMoreItems past the last subkey.
RegStatus machine_enum_key(RegKey key, std::uint32_t index, char16_t* name, std::uint32_t* chars);
// RegGetValueW(key, sub_key, value_name, flags, &type, data, &size) under an open key.
RegStatus machine_get_value(RegKey key, std::u16string_view sub_key, std::u16string_view value_name,
                            std::uint32_t flags, RegType* type, void* data, std::uint32_t* data_size);
RegStatus machine_close_key(RegKey key);

}  // namespace sv::platform
