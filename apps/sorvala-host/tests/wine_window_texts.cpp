// A Windows test program for the Wine end-to-end tests: prints what another program's windows
// say, which no X tool can read (a task dialog's instruction and content are drawn by Wine into
// one X window).
//
//   sv-wine-window-texts TITLE
//   sv-wine-window-texts class=CLASS
//
// For every visible top-level window titled TITLE (or of the window class CLASS): a line
// "window", then one line per child window, "CLASS<tab>TEXT" in UTF-8 (line feeds inside a text
// become "\n"). Exit code 0 when such a window was found, 1 when none was.
#include <windows.h>

#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring window_text(HWND window) {
    // WM_GETTEXT rather than GetWindowTextW, which does not ask another process's controls.
    const LRESULT length = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
    std::wstring text(static_cast<std::size_t>(length > 0 ? length : 0) + 1, L'\0');
    const LRESULT got = SendMessageW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<std::size_t>(got > 0 ? got : 0));
    return text;
}

std::wstring class_name(HWND window) {
    wchar_t name[256] = {};
    const int n = GetClassNameW(window, name, 256);
    return std::wstring(name, static_cast<std::size_t>(n > 0 ? n : 0));
}

struct Search {
    std::wstring title;
    bool by_class = false;
    std::vector<HWND> found;
};

BOOL CALLBACK on_top_level(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<Search*>(param);
    if (!IsWindowVisible(window)) return TRUE;
    if ((search->by_class ? class_name(window) : window_text(window)) == search->title) search->found.push_back(window);
    return TRUE;
}

BOOL CALLBACK on_child(HWND window, LPARAM param) {
    auto* out = reinterpret_cast<std::string*>(param);
    std::string text;
    for (char c : utf8(window_text(window))) {
        if (c == '\n')
            text += "\\n";
        else if (c != '\r')
            text += c;
    }
    *out += utf8(class_name(window)) + "\t" + text + "\n";
    return TRUE;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc != 2) {
        const char usage[] = "usage: sv-wine-window-texts TITLE\n";
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), usage, sizeof usage - 1, &written, nullptr);
        return 2;
    }
    Search search{argv[1], false, {}};
    if (search.title.starts_with(L"class=")) {
        search.title.erase(0, 6);
        search.by_class = true;
    }
    EnumWindows(on_top_level, reinterpret_cast<LPARAM>(&search));
    std::string out;
    for (HWND window : search.found) {
        out += "window\n";
        EnumChildWindows(window, on_child, reinterpret_cast<LPARAM>(&out));
    }
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
    return search.found.empty() ? 1 : 0;
}
