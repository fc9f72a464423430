// A Windows test program for the Wine end-to-end tests: prints what another program's windows
// say, which no X tool can read (a task dialog's instruction and content are drawn by Wine into
// one X window).
//
//   sv-wine-window-texts TITLE
//   sv-wine-window-texts class=CLASS
//   sv-wine-window-texts end-session CLASS logoff|shutdown [terminate]
//
// For every visible top-level window titled TITLE (or of the window class CLASS): a line
// "window", then one line per child window, "CLASS<tab>TEXT" in UTF-8 (line feeds inside a text
// become "\n"). Exit code 0 when such a window was found, 1 when none was.
//
// end-session sends the top-level window of the class (hidden ones too) what Windows sends
// when the user signs out or it shuts down: WM_QUERYENDSESSION, then WM_ENDSESSION with TRUE,
// both with ENDSESSION_LOGOFF for logoff, and prints "query N" with the first's answer. Each
// waits for the window's answer, as Windows does, at most 30 s. With "terminate", the window's
// process is then ended at once, as Windows may end it once WM_ENDSESSION is answered. Exit
// code 0 once both were answered (and the process ended), 1 when there is no such window or
// one was not.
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

int end_session(const wchar_t* window_class, bool logoff, bool terminate) {
    const HWND window = FindWindowW(window_class, nullptr);
    if (window == nullptr) return 1;
    DWORD process_id = 0;
    GetWindowThreadProcessId(window, &process_id);
    const HANDLE process = terminate ? OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, process_id) : nullptr;
    if (terminate && process == nullptr) return 1;
    const LPARAM why = logoff ? static_cast<LPARAM>(ENDSESSION_LOGOFF) : 0;
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, why, SMTO_NORMAL, 30000, &answer)) return 1;
    const std::string line = "query " + std::to_string(answer) + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    DWORD_PTR ended = 0;
    if (!SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, why, SMTO_NORMAL, 30000, &ended)) return 1;
    if (!terminate) return 0;
    const bool gone = TerminateProcess(process, 1) && WaitForSingleObject(process, 30000) == WAIT_OBJECT_0;
    CloseHandle(process);
    return gone ? 0 : 1;
}

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv != nullptr && (argc == 4 || (argc == 5 && std::wstring(argv[4]) == L"terminate")) &&
        std::wstring(argv[1]) == L"end-session")
        return end_session(argv[2], std::wstring(argv[3]) == L"logoff", argc == 5);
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
