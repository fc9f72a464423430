// HKEY_CURRENT_USER through RegGetValueW, RegCreateKeyExW, RegSetValueExW, RegCloseKey and
// RegDeleteKeyValueW; the open key's HKEY is its id.
#include "sv-platform/registry.hpp"

#include "win32_text.hpp"

namespace sv::platform {
namespace {

// wchar_t and char16_t are both 16 bits wide on Windows. The owned copy also gives the null
// terminator that a string_view lacks and the registry calls need.
std::wstring wide(std::u16string_view text) { return win32::from_u16(text); }

// The reverse of the cast in create_key. An id is the handle's own value, so no table is kept and
// an id is good only until close_key.
HKEY hkey_of(RegKey key) { return reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(key.id)); }

}  // namespace

UserRegistry::UserRegistry() = default;
// The path is only remembered for file(); values are read and written in HKEY_CURRENT_USER
// whichever constructor was used.
UserRegistry::UserRegistry(std::filesystem::path file) : file_(std::move(file)) {}

UserRegistry& UserRegistry::current_user() {
    static UserRegistry registry;
    return registry;
}

// The registry is the system's own: there is no file.
std::filesystem::path UserRegistry::default_file() { return {}; }
std::filesystem::path UserRegistry::file() const { return file_.value_or(std::filesystem::path()); }

RegStatus UserRegistry::get_value(std::u16string_view sub_key, std::u16string_view value_name, std::uint32_t flags,
                                  RegType* type, void* data, std::uint32_t* data_size) {
    // These strings must outlive the call, as it gets pointers into them.
    const std::wstring key = wide(sub_key);
    const std::wstring name = wide(value_name);
    DWORD t = 0;
    // Sizes are in bytes, not characters. The system overwrites this with the size of the data, so
    // a null `data` asks for the size alone.
    DWORD size = data_size != nullptr ? *data_size : 0;
    const LSTATUS r = ::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), flags, &t, data,
                                     data_size != nullptr ? &size : nullptr);
    // Written on failure too: if the system set no type, the caller reads 0.
    if (type != nullptr) *type = static_cast<RegType>(t);
    if (data_size != nullptr) *data_size = size;
    return static_cast<RegStatus>(r);
}

RegStatus UserRegistry::create_key(std::u16string_view sub_key, std::uint32_t options, std::uint32_t access,
                                   RegKey* key, RegDisposition* disposition) {
    const std::wstring path = wide(sub_key);
    HKEY opened = nullptr;
    DWORD how = 0;
    const LSTATUS r =
        ::RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, options, access, nullptr, &opened, &how);
    // On failure neither output is touched, so the caller must check the status before using
    // `key`. A key that already exists is opened, and the disposition tells the two cases apart.
    if (r == ERROR_SUCCESS) {
        // A caller that only wants the key to exist passes null; the handle is then closed here,
        // since nobody else could.
        if (key != nullptr)
            key->id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(opened));
        else
            ::RegCloseKey(opened);
        if (disposition != nullptr) *disposition = static_cast<RegDisposition>(how);
    }
    return static_cast<RegStatus>(r);
}

// `size` counts bytes and, for string types, includes the terminator: "ab" takes 6. The key must
// have been opened with the right to set values.
RegStatus UserRegistry::set_value(RegKey key, std::u16string_view value_name, RegType type, const void* data,
                                  std::uint32_t size) {
    const std::wstring name = wide(value_name);
    return static_cast<RegStatus>(::RegSetValueExW(hkey_of(key), name.c_str(), 0, static_cast<DWORD>(type),
                                                   static_cast<const BYTE*>(data), size));
}

RegStatus UserRegistry::close_key(RegKey key) { return static_cast<RegStatus>(::RegCloseKey(hkey_of(key))); }

RegStatus UserRegistry::delete_key_value(std::u16string_view sub_key, std::u16string_view value_name) {
    const std::wstring key = wide(sub_key);
    const std::wstring name = wide(value_name);
    return static_cast<RegStatus>(::RegDeleteKeyValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str()));
}

std::string reg_error_message(RegStatus status) { return win32::system_message(static_cast<DWORD>(status)); }

}  // namespace sv::platform
