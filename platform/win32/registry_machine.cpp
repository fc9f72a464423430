// HKEY_LOCAL_MACHINE, read only.
#include <windows.h>

#include <map>
#include <mutex>
#include <string>

#include "sv-platform/registry.hpp"

namespace sv::platform {
namespace {

// RegKey ids stand for open HKEYs.
std::mutex g_mutex;
std::map<std::uint64_t, HKEY> g_keys;
// Counts up from 1 and is never set back, so 0 stands for no key and a closed id does not come to
// mean a later key.
std::uint64_t g_next = 1;

// Null for an id that was never given out or is closed. The lock covers the table only, not the
// use of the handle afterwards.
HKEY lookup(RegKey key) {
    std::lock_guard lock(g_mutex);
    const auto it = g_keys.find(key.id);
    return it == g_keys.end() ? nullptr : it->second;
}

std::wstring wide(std::u16string_view s) { return std::wstring(s.begin(), s.end()); }

}  // namespace

RegStatus machine_open_key(std::u16string_view sub_key, std::uint32_t access, RegKey* key) {
    HKEY h = nullptr;
    const LSTATUS s = RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide(sub_key).c_str(), 0, access, &h);
    // `key` is written only on success.
    if (s != ERROR_SUCCESS) return s;
    std::lock_guard lock(g_mutex);
    key->id = g_next++;
    g_keys[key->id] = h;
    return ERROR_SUCCESS;
}

RegStatus machine_enum_key(RegKey key, std::uint32_t index, char16_t* name, std::uint32_t* chars) {
    HKEY h = lookup(key);
    if (h == nullptr) return ERROR_INVALID_HANDLE;
    // In: room in characters, terminator included. Out: the length without it. With room for 256,
    // a subkey "abc" gives 3, so the caller must set the room again before each index.
    DWORD n = *chars;
    const LSTATUS s = RegEnumKeyExW(h, index, reinterpret_cast<LPWSTR>(name), &n, nullptr, nullptr, nullptr, nullptr);
    *chars = n;
    return s;
}

RegStatus machine_get_value(RegKey key, std::u16string_view sub_key, std::u16string_view value_name,
                            std::uint32_t flags, RegType* type, void* data, std::uint32_t* data_size) {
    HKEY h = lookup(key);
    if (h == nullptr) return ERROR_INVALID_HANDLE;
    const std::wstring sub = wide(sub_key);
    const std::wstring value = wide(value_name);
    DWORD t = 0;
    DWORD size = *data_size;
    // An empty sub_key becomes null, which reads the value from the open key itself.
    const LSTATUS s = RegGetValueW(h, sub.empty() ? nullptr : sub.c_str(), value.c_str(), flags, &t, data, &size);
    *data_size = size;
    if (type != nullptr) *type = static_cast<RegType>(t);
    return s;
}

RegStatus machine_close_key(RegKey key) {
    HKEY h = nullptr;
    {
        // The id is taken out under the lock before the handle is closed, so of two closes of one
        // id only the first reaches RegCloseKey; the other gets ERROR_INVALID_HANDLE.
        std::lock_guard lock(g_mutex);
        const auto it = g_keys.find(key.id);
        if (it == g_keys.end()) return ERROR_INVALID_HANDLE;
        h = it->second;
        g_keys.erase(it);
    }
    return RegCloseKey(h);
}

}  // namespace sv::platform
