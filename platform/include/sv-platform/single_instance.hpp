// The named mutex that keeps one host per logon session: CreateMutexW with no security
// attributes and the initial owner true, then GetLastError for ERROR_ALREADY_EXISTS. The
// first instance keeps its handle open until the process ends.
//
// Here the mutex is a lock file in the user's runtime folder ($XDG_RUNTIME_DIR when it is
// an absolute path, else /tmp/sorvala-<uid>, made 0700 and used only when it is a real
// folder owned by the user and closed to everybody else), held with flock. The lock goes
// with the process: it is released when the handle is closed or the process ends in any
// way, so a crashed host never blocks the next start. Only the part of the name after
// "Local\" or "Global\" names the file; characters outside letters, digits, '.', '-' and '_'
// become '_'.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sv::platform {

// An owned mutex handle; closing it releases the mutex.
class SingleInstanceMutex {
public:
    SingleInstanceMutex() = default;
    // The lock file's descriptor (Linux) or the mutex HANDLE (Windows).
    explicit SingleInstanceMutex(std::intptr_t handle) noexcept : handle_(handle) {}
    SingleInstanceMutex(SingleInstanceMutex&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
    SingleInstanceMutex& operator=(SingleInstanceMutex&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, -1);
        }
        return *this;
    }
    SingleInstanceMutex(const SingleInstanceMutex&) = delete;
    SingleInstanceMutex& operator=(const SingleInstanceMutex&) = delete;
    ~SingleInstanceMutex() { close(); }

    bool valid() const noexcept { return handle_ != -1; }
    // CloseHandle.
    void close() noexcept;

private:
    std::intptr_t handle_ = -1;
};

struct CreateMutexResult {
    enum class Outcome {
        Created,        // this process owns the mutex now
        AlreadyExists,  // ERROR_ALREADY_EXISTS: another process holds it
        Failed,         // no valid handle (Windows: CreateMutexW failed, as for a mutex of another
                        // user's or an elevated host; taken as a host that runs)
        Unusable,       // Linux: the runtime folder or the lock file cannot be used, so whether a host
                        // runs is unknown; `error` names the place and why
    };
    Outcome outcome = Outcome::Failed;
    SingleInstanceMutex handle;  // valid only when Created
    std::string error;           // the system's reason when Failed or Unusable
};

// CreateMutexW(no security attributes, initial owner true, name).
CreateMutexResult create_named_mutex(std::string_view name);

// The folder that holds the lock files: $XDG_RUNTIME_DIR when absolute, else
// /tmp/sorvala-<uid>. Not created here.
std::filesystem::path runtime_folder();

// The lock file that stands for a mutex name.
std::filesystem::path named_mutex_path(std::string_view name);

}  // namespace sv::platform
