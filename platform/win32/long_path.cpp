/*
 * Rewrites a path into its prefixed absolute form. Empty and already prefixed paths leave
 * long_path early; the rest are resolved by full_path, and the shape of the result decides which
 * prefix it gets. long_folder_path adds the closing backslash to that result.
 */
#include "long_path.hpp"

#include <windows.h>

#include <string_view>

namespace sv::platform::win32 {

namespace {

constexpr std::wstring_view VERBATIM = L"\\\\?\\";
constexpr std::wstring_view DEVICE = L"\\\\.\\";
constexpr std::wstring_view VERBATIM_UNC = L"\\\\?\\UNC\\";

bool is_drive_absolute(std::wstring_view p) {
    return p.size() >= 3 && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z')) && p[1] == L':' &&
           p[2] == L'\\';
}

std::wstring full_path(const std::wstring& path) {
    std::wstring out(path.size() + MAX_PATH, L'\0');
    // The current folder can change between two calls and lengthen the result, so the size is
    // asked for again, but at most four times. Giving up returns empty, which long_path treats
    // like a refusal and answers with the original path.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD n = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
        if (n == 0) return {};
        if (n < out.size()) {
            out.resize(n);
            return out;
        }
        out.assign(n, L'\0');  // n counts the terminating zero here
    }
    return {};
}

}  // namespace

std::wstring long_path(const std::filesystem::path& path) {
    const std::wstring& native = path.native();
    if (native.empty()) return native;
    const std::wstring_view view = native;
    if (view.starts_with(VERBATIM) || view.starts_with(DEVICE)) return native;
    const std::wstring full = full_path(native);
    if (full.empty()) return native;
    const std::wstring_view f = full;
    if (is_drive_absolute(f)) return std::wstring(VERBATIM) + full;
    // VERBATIM_UNC ends in its own backslash, so the share's two leading ones are dropped.
    if (f.starts_with(L"\\\\") && !f.starts_with(VERBATIM) && !f.starts_with(DEVICE))
        return std::wstring(VERBATIM_UNC) + full.substr(2);
    return full;  // already a device or verbatim form (a reserved device name, for one)
}

std::wstring long_folder_path(const std::filesystem::path& folder) {
    std::wstring out = long_path(folder);
    if (!out.empty() && out.back() != L'\\') out += L'\\';
    return out;
}

}  // namespace sv::platform::win32
