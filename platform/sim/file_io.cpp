// Linux has the facility: POSIX files as they are.
#include "sv-platform/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "sv-platform/file_io_sim.hpp"
#include "sv-platform/files_sim.hpp"

namespace sv::platform {
namespace {

// Reads errno, so it has to come straight after the failed call, before anything else can change
// it.
std::error_code last_error() { return {errno, std::system_category()}; }

// Mode 0600 for an open file, unless its volume keeps no permissions (which refuses fchmod, as
// vfat does) or the system refuses (a file of another owner): then it stays as it is.
Privacy make_private(int fd, const std::filesystem::path& path) {
    if (!file_io_sim::volume_keeps_permissions(path)) return Privacy::NotPossible;
    return ::fchmod(fd, 0600) == 0 ? Privacy::Private : Privacy::NotPossible;
}

}  // namespace

sv::expected<LocalFile, std::error_code> LocalFile::open_for_reading(const std::filesystem::path& path) {
    // Non-blocking for the open alone, so that a named pipe cannot hang it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return sv::unexpected(last_error());
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    LocalFile f;
    f.handle_ = fd;
    return f;
}

sv::expected<LocalFile, std::error_code> LocalFile::open_for_writing(const std::filesystem::path& path, Write how,
                                                                     bool owner_only) {
    // A volume that keeps no permissions gives every file the same mode, whatever is asked.
    const mode_t mode = owner_only && file_io_sim::volume_keeps_permissions(path) ? 0600 : 0666;
    // Truncate empties the file in the open itself and fails if the last name is a symbolic link.
    // The other mode puts each write at the current end of the file.
    const int flags = how == Write::Truncate ? (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW)
                                             : (O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC);
    // The mode counts only when the file is created, and the umask can still take bits away from
    // it.
    const int fd = ::open(path.c_str(), flags, mode);
    if (fd < 0) return sv::unexpected(last_error());
    LocalFile f;
    f.handle_ = fd;
    // A file that existed before is made private as well: an earlier build may have made it
    // for everyone to read.
    if (owner_only) f.privacy_ = make_private(fd, path);
    return f;
}

// Asks the open descriptor, not the path, so a rename in the meantime does not change which file
// is described.
sv::expected<LocalFileFacts, std::error_code> LocalFile::facts() const {
    struct stat st {};
    if (::fstat(static_cast<int>(handle_), &st) != 0) return sv::unexpected(last_error());
    return LocalFileFacts{static_cast<std::uint64_t>(st.st_size), S_ISREG(st.st_mode)};
}

// Returns what one read gives, which can be less than the buffer; 0 for a non-empty buffer is the
// end of the file. A signal that interrupts it only causes another try.
sv::expected<std::size_t, std::error_code> LocalFile::read(std::span<std::uint8_t> buffer) const {
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(handle_), buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return sv::unexpected(last_error());
    }
}

// Leaves the file position alone, so it can be mixed with read without shifting where that
// continues.
sv::expected<std::size_t, std::error_code> LocalFile::read_at(std::uint64_t offset,
                                                              std::span<std::uint8_t> buffer) const {
    for (;;) {
        const ssize_t n = ::pread(static_cast<int>(handle_), buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return sv::unexpected(last_error());
    }
}

// After an error, part of the bytes may already be in the file.
std::error_code LocalFile::write_all(std::span<const std::uint8_t> bytes) const {
    files_sim::take_hold("own-write");
    while (!bytes.empty()) {
        const ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        // A write may take only part: of 100 bytes with 60 taken, the next round offers the
        // remaining 40.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// write_all only hands the bytes to the system; this waits until they are written out to the
// device.
std::error_code LocalFile::flush_to_disk() const {
    if (::fsync(static_cast<int>(handle_)) != 0) return last_error();
    return {};
}

std::error_code LocalFile::close() noexcept {
    if (handle_ == -1) return {};
    // The handle is cleared before the close, even if that fails, so a second call cannot close a
    // descriptor number that was given out again meanwhile.
    if (::close(static_cast<int>(std::exchange(handle_, -1))) != 0) return last_error();
    return {};
}

// Makes only the last folder of the path; a missing parent is an error, and so is an existing
// folder, which is_already_exists recognises.
std::error_code create_folder(const std::filesystem::path& folder, bool owner_only) {
    if (::mkdir(folder.c_str(), owner_only ? 0700 : 0777) != 0) return last_error();
    return {};
}

// The rename is atomic: whoever opens the target name finds the old file or the new one, never a
// mixture. Both paths must be on the same file system.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    files_sim::take_hold("replace");
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
}

// An error means the file could not be opened; a mode that could not be changed is a normal
// result, NotPossible.
sv::expected<Privacy, std::error_code> make_file_private(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return sv::unexpected(last_error());
    const Privacy privacy = make_private(fd, path);
    ::close(fd);
    return privacy;
}

bool folder_open_to_others(const std::filesystem::path& folder) {
    if (!file_io_sim::volume_keeps_permissions(folder)) return false;
    struct stat st {};
    // False is also the answer when the folder is missing or cannot be examined.
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Only read and write bits of group and others count: 0755 gives true, 0711 gives false.
    return (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0;
}

std::error_code not_a_folder_error() noexcept { return {ENOTDIR, std::system_category()}; }

// ENOTDIR counts too: a path that leads through a plain file cannot exist. not_a_folder_error
// therefore also passes this test.
bool is_not_found(const std::error_code& error) noexcept { return error.value() == ENOENT || error.value() == ENOTDIR; }

bool is_already_exists(const std::error_code& error) noexcept { return error.value() == EEXIST; }

std::string file_error_text(const std::error_code& error) { return std::strerror(error.value()); }

}  // namespace sv::platform
