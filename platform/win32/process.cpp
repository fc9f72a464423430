#include "sv-platform/process.hpp"

#include "win32_text.hpp"

#include <fcntl.h>
#include <io.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <vector>

namespace sv::platform {

std::vector<std::string> program_arguments(int /*argc*/, char** /*argv*/) {
    // The narrow argv is in the ANSI code page: the wide command line is the real one.
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> out;
    if (wide == nullptr) return out;
    for (int i = 1; i < count; ++i) out.push_back(win32::narrow(wide[i]));
    ::LocalFree(wide);
    return out;
}

void prepare_process_output() noexcept {
    ::SetConsoleOutputCP(CP_UTF8);
    // The program's texts are UTF-8 with line feeds, written as they are: the same bytes as on
    // Linux, whether they go to a console, a pipe or a file.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
}

sv::expected<std::string, SystemFailure> executable_path() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (int attempt = 0; attempt < 8; ++attempt) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return sv::unexpected(SystemFailure{win32::system_message(::GetLastError())});
        if (n < buffer.size()) return win32::narrow(std::wstring_view(buffer.data(), n));
        buffer.resize(buffer.size() * 2);  // cut: ERROR_INSUFFICIENT_BUFFER
    }
    return sv::unexpected(SystemFailure{win32::system_message(ERROR_INSUFFICIENT_BUFFER)});
}

std::uint32_t process_id() noexcept { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

std::optional<std::string> computer_dns_host_name() {
    DWORD size = 0;
    ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
    if (size == 0) return std::nullopt;
    std::vector<wchar_t> buffer(size + 1);
    DWORD got = static_cast<DWORD>(buffer.size());
    if (!::GetComputerNameExW(ComputerNameDnsHostname, buffer.data(), &got)) return std::nullopt;
    return win32::narrow(std::wstring_view(buffer.data(), got));
}

void park_thread_forever() noexcept {
    for (;;) ::Sleep(INFINITE);
}

}  // namespace sv::platform
