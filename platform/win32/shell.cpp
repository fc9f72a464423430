// ShellExecuteW, CreateProcessW of "explorer.exe", AttachConsole and MessageBoxW.
#include "sv-platform/shell.hpp"

#include "win32_text.hpp"

#include <shellapi.h>

#include <cstdio>
#include <string_view>

namespace sv::platform {

bool shell_execute_open(const std::filesystem::path& path) {
    const std::wstring file = path.wstring();
    const HINSTANCE r = ::ShellExecuteW(nullptr, L"open", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return reinterpret_cast<INT_PTR>(r) > 32;
}

bool start_explorer(const std::string& argument) {
    // The one argument is quoted so that a path with blanks stays one argument. After
    // "/select," only the path is quoted: Explorer splits an unquoted one at its commas, and
    // received file names may hold commas.
    constexpr std::string_view SELECT_PREFIX = "/select,";
    std::wstring command =
        argument.starts_with(SELECT_PREFIX)
            ? L"explorer.exe /select,\"" + win32::widen(argument.substr(SELECT_PREFIX.size())) + L"\""
            : L"explorer.exe \"" + win32::widen(argument) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return true;
}

namespace {

// A program of the GUI subsystem starts without standard handles unless its starter handed
// some over (a redirection, a pipe): those it keeps; the others now go to the console.
void reopen_unset_standard_streams() {
    const auto unset = [](DWORD which) {
        const HANDLE h = ::GetStdHandle(which);
        return h == nullptr || h == INVALID_HANDLE_VALUE;
    };
    if (unset(STD_INPUT_HANDLE)) (void)std::freopen("CONIN$", "r", stdin);
    if (unset(STD_OUTPUT_HANDLE)) (void)std::freopen("CONOUT$", "wb", stdout);
    if (unset(STD_ERROR_HANDLE)) (void)std::freopen("CONOUT$", "wb", stderr);
}

}  // namespace

bool attach_parent_console() {
    if (::AttachConsole(ATTACH_PARENT_PROCESS)) {
        reopen_unset_standard_streams();
        // The program's texts are UTF-8; the code page set before (prepare_process_output)
        // found no console yet.
        (void)::SetConsoleOutputCP(CP_UTF8);
        return true;
    }
    (void)::GetLastError();  // read and dropped
    return false;
}

void message_box_warning(const std::string& caption, const std::string& body) {
    const std::wstring title = win32::widen(caption);
    const std::wstring text = win32::widen(body);
    ::MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_ICONWARNING | MB_OK);
}

}  // namespace sv::platform
