#include "shell.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "sv-platform/disk.hpp"
#include "sv-platform/known_folders.hpp"
#include "sv-platform/shell.hpp"
#include "text_utf.hpp"

namespace sorvala {
namespace {

namespace fs = std::filesystem;
namespace platform = sv::platform;

Error system_error(std::string_view what, const fs::path& path, int err) {
    return Error{std::string(what) + " " + path.string() + ": " + std::strerror(err)};
}

}  // namespace

fs::path data_folder() {
    const auto appdata = platform::environment_variable("APPDATA");
    const fs::path base = appdata && !appdata->empty() ? fs::path(*appdata) : platform::temp_folder();
    return base / "Sorvala";
}

fs::path downloads_folder() {
    if (auto known = platform::downloads_known_folder()) return *known;
    const auto profile = platform::environment_variable("USERPROFILE");
    if (!profile) return platform::temp_folder() / "Downloads";
    return fs::path(*profile) / "Downloads";
}

std::optional<std::uint64_t> disk_free_bytes(const fs::path& path) {
    fs::path at = path;
    while (!at.empty()) {
        if (platform::file_attributes(at)) return platform::disk_free_bytes_available(at);
        fs::path parent = at.parent_path();
        if (parent == at) break;
        at = std::move(parent);
    }
    return std::nullopt;
}

void shell_open(const fs::path& path) { platform::shell_execute_open(path); }

std::string explorer_argument(const fs::path& path) {
    const auto attributes = platform::file_attributes(path);
    const bool link_like = attributes && attributes->reparse_tag &&
                           (*attributes->reparse_tag & platform::REPARSE_TAG_NAME_SURROGATE) != 0;
    if (attributes && attributes->directory && !link_like) return path.string();
    return "/select," + path.string();
}

void reveal_in_explorer(const fs::path& path) { platform::start_explorer(explorer_argument(path)); }

std::vector<fs::path> parse_open_file_multiselect(std::span<const char16_t> buffer) {
    std::vector<std::string> strings;
    std::size_t start = 0;
    while (start < buffer.size()) {
        std::size_t end = start;
        while (end < buffer.size() && buffer[end] != u'\0') ++end;
        if (end == start) break;  // two zeros in a row end the list
        strings.push_back(utf16_to_utf8_lossy(std::u16string_view(buffer.data() + start, end - start)));
        start = end + 1;
    }
    std::vector<fs::path> paths;
    if (strings.size() == 1) {
        paths.emplace_back(strings.front());
    } else if (strings.size() > 1) {
        const fs::path folder(strings.front());
        for (std::size_t i = 1; i < strings.size(); ++i) paths.push_back(folder / strings[i]);
    }
    return paths;
}

bool attach_parent_console() { return platform::attach_parent_console(); }

void message_box(const std::string& caption, const std::string& body) { platform::message_box_warning(caption, body); }

MaybeError create_private_folders(const fs::path& folder) {
    if (folder.empty()) return std::nullopt;
    struct stat st{};
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return std::nullopt;
        return system_error("Can't create folder", folder, ENOTDIR);
    }
    const fs::path parent = folder.parent_path();
    if (parent != folder) {
        if (auto err = create_private_folders(parent)) return err;
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return system_error("Can't create folder", folder, errno);
    return std::nullopt;
}

FileContents read_whole_file(const fs::path& path) {
    FileContents result;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.error = errno;
        result.outcome = errno == ENOENT || errno == ENOTDIR ? FileContents::Outcome::Missing
                                                             : FileContents::Outcome::Failed;
        return result;
    }
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            result.error = errno;
            ::close(fd);
            result.bytes.clear();
            return result;
        }
        if (n == 0) break;
        result.bytes.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    result.outcome = FileContents::Outcome::Read;
    return result;
}

MaybeError replace_file(const fs::path& target, const fs::path& temp, std::string_view bytes, FileAccess access,
                        bool flush) {
    const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return system_error("Can't write", temp, errno);
    if (access == FileAccess::OwnerOnly && ::fchmod(fd, 0600) != 0) {
        const int err = errno;
        ::close(fd);
        return system_error("Can't write", temp, err);
    }
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return system_error("Can't write", temp, err);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (flush && ::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return system_error("Can't flush", temp, err);
    }
    if (::close(fd) != 0) return system_error("Can't write", temp, errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) return system_error("Can't replace", target, errno);
    return std::nullopt;
}

std::uint64_t unix_time_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

}  // namespace sorvala
