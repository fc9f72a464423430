// The named mutex: CreateMutexW(no security attributes, initial owner, name) and GetLastError.
#include "sv-platform/single_instance.hpp"

#include "win32_text.hpp"

namespace sv::platform {

void SingleInstanceMutex::close() noexcept {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, -1)));
}

CreateMutexResult create_named_mutex(std::string_view name) {
    CreateMutexResult result;
    const std::wstring wide = win32::widen(name);
    const HANDLE handle = ::CreateMutexW(nullptr, TRUE, wide.c_str());
    const DWORD error = ::GetLastError();
    if (handle == nullptr) {
        result.outcome = CreateMutexResult::Outcome::Failed;
        result.error = win32::system_message(error);
        return result;
    }
    if (error == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(handle);
        result.outcome = CreateMutexResult::Outcome::AlreadyExists;
        return result;
    }
    result.outcome = CreateMutexResult::Outcome::Created;
    result.handle = SingleInstanceMutex(reinterpret_cast<std::intptr_t>(handle));
    return result;
}

// There are no lock files on Windows: the names below only mirror the interface.
std::filesystem::path runtime_folder() { return {}; }

std::filesystem::path named_mutex_path(std::string_view name) { return std::filesystem::path(win32::widen(name)); }

}  // namespace sv::platform
