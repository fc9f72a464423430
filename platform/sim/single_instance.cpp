#include "sv-platform/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <utility>

namespace sv::platform {

namespace {

std::string system_text(int error) { return std::strerror(error); }

// The part of the name that names the file.
std::string file_name_for(std::string_view name) {
    for (std::string_view prefix : {std::string_view("Local\\"), std::string_view("Global\\")}) {
        if (name.substr(0, prefix.size()) == prefix) {
            name.remove_prefix(prefix.size());
            break;
        }
    }
    std::string out;
    out.reserve(name.size() + 5);
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_';
        out.push_back(plain ? c : '_');
    }
    // "." and ".." must not name the folder itself or its parent.
    if (out.empty() || out == "." || out == "..") out.insert(0, "mutex");
    out += ".lock";
    return out;
}

// Opens the runtime folder, making it (0700) when missing; refuses a folder that another
// user owns or that others may write into, since a lock file there could be taken away.
int open_runtime_folder(const std::filesystem::path& folder, std::string& error) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = folder.string() + ": " + system_text(errno);
        return -1;
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = folder.string() + ": " + system_text(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = folder.string() + ": " + system_text(errno);
        ::close(fd);
        return -1;
    }
    if (st.st_uid != ::getuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = folder.string() + ": not a private folder of this user (" +
                (st.st_uid != ::getuid() ? std::string("it belongs to another user") : std::string("others may write to it")) +
                ", mode " + mode + ")";
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

void SingleInstanceMutex::close() noexcept {
    if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

std::filesystem::path runtime_folder() {
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && dir[0] == '/') return dir;
    return std::filesystem::path("/tmp") / ("sorvala-" + std::to_string(::getuid()));
}

std::filesystem::path named_mutex_path(std::string_view name) { return runtime_folder() / file_name_for(name); }

CreateMutexResult create_named_mutex(std::string_view name) {
    CreateMutexResult result;
    // A lock that cannot be taken here says nothing of another host: only a lock held is one.
    result.outcome = CreateMutexResult::Outcome::Unusable;
    const std::filesystem::path folder = runtime_folder();
    const int dir = open_runtime_folder(folder, result.error);
    if (dir < 0) return result;
    const std::string file = file_name_for(name);
    const int fd = ::openat(dir, file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    const int open_error = errno;
    ::close(dir);
    if (fd < 0) {
        result.error = (folder / file).string() + ": " + system_text(open_error);
        return result;
    }
    // The lock belongs to the open file description, so a descriptor inherited by a child
    // could keep it alive; O_CLOEXEC above keeps it from being inherited.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int lock_error = errno;
        ::close(fd);
        if (lock_error == EWOULDBLOCK) {
            result.outcome = CreateMutexResult::Outcome::AlreadyExists;
        } else {
            result.error = (folder / file).string() + ": " + system_text(lock_error);
        }
        return result;
    }
    result.outcome = CreateMutexResult::Outcome::Created;
    result.handle = SingleInstanceMutex(fd);
    return result;
}

}  // namespace sv::platform
