// GetEnvironmentVariableW, GetTempPath2W (GetTempPathW where it is missing),
// SHGetKnownFolderPath(FOLDERID_Downloads) and GetUserDefaultUILanguage with LCIDToLocaleName.
#include "sv-platform/known_folders.hpp"

#include "win32_text.hpp"

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <vector>

namespace sv::platform {

std::optional<std::string> environment_variable(const std::string& name) {
    const std::wstring wide = win32::widen(name);
    std::vector<wchar_t> buffer(256);
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(wide.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
        // Zero stands for both a missing variable and an empty value; only the last error tells
        // them apart, which is why it is cleared before each call.
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();  // set to an empty text
        }
        // On success n leaves out the terminating zero, otherwise it is the size required with it.
        // A value of 300 characters first gives 301, then 300 in the resized buffer. The loop
        // covers a value that grows in between.
        if (n < buffer.size()) return win32::narrow(std::wstring_view(buffer.data(), n));
        buffer.resize(n);
    }
}

std::filesystem::path temp_folder() {
    using GetTempPath2WFn = DWORD(WINAPI*)(DWORD, LPWSTR);
    // Looked up once at run time, because a direct import would keep the program from loading on
    // systems without this export.
    static const auto get_temp_path2 = reinterpret_cast<GetTempPath2WFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
    wchar_t buffer[MAX_PATH + 2] = {};
    const DWORD n =
        get_temp_path2 != nullptr ? get_temp_path2(MAX_PATH + 1, buffer) : ::GetTempPathW(MAX_PATH + 1, buffer);
    if (n == 0 || n > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
    return std::filesystem::path(std::wstring(buffer, n));
}

std::optional<std::filesystem::path> downloads_known_folder() {
    PWSTR path = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &path);
    std::optional<std::filesystem::path> out;
    // The path is copied before the shell's buffer is freed; the free also runs after a failure,
    // where a null pointer is harmless.
    if (SUCCEEDED(hr) && path != nullptr) out = std::filesystem::path(std::wstring(path));
    ::CoTaskMemFree(path);
    return out;
}

std::optional<std::string> user_ui_locale_name() {
    const LANGID language = ::GetUserDefaultUILanguage();
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    const int n = ::LCIDToLocaleName(MAKELCID(language, SORT_DEFAULT), name, LOCALE_NAME_MAX_LENGTH, 0);
    // n counts the terminating zero, so "en-US" gives 6 and 5 are kept; 0 is a failure and 1 an
    // empty name.
    if (n <= 1) return std::nullopt;
    return win32::narrow(std::wstring_view(name, static_cast<std::size_t>(n - 1)));
}

}  // namespace sv::platform
