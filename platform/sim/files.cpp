// The real file system: these are the calls of Linux that do what the Windows ones do.
#include "sv-platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "sv-platform/files_sim.hpp"

namespace sv::platform {

namespace files_sim {

namespace {

// Milliseconds for each call of flush and move, and for each MiB of write and read. They are
// atomic so that set_slow_disk can change them while other threads do file work.
struct Delays {
    std::atomic<long long> flush{0}, move{0}, write{0}, read{0};

    // Text that does not parse leaves all four at zero, which means no delay.
    Delays() {
        if (const char* text = std::getenv("SORVALA_SLOW_DISK"))
            if (auto disk = parse_slow_disk(text)) store(*disk);
    }
    // The fields are stored one by one, so a call running at the same time can see some new values
    // beside old ones.
    void store(const SlowDisk& d) {
        flush = d.flush.count();
        move = d.move.count();
        write = d.write.count();
        read = d.read.count();
    }
};

Delays& delays() {
    static Delays d;
    return d;
}

}  // namespace

// The first use of delays() reads the environment before store runs, so the value set here wins
// over the variable.
void set_slow_disk(const SlowDisk& disk) { delays().store(disk); }

namespace {

// The mutex guards dir; set is a separate atomic so that file calls can skip the lock while no
// hold is configured.
struct Hold {
    std::mutex mutex;
    std::string dir;
    std::atomic<bool> set{false};
    Hold() {
        if (const char* d = std::getenv("SORVALA_DISK_HOLD"); d != nullptr && *d != '\0') {
            dir = d;
            set = true;
        }
    }
};

Hold& hold() {
    static Hold h;
    return h;
}

}  // namespace

// An empty path switches holding off for later calls. A call already waiting keeps the directory
// it started with and still waits for its file to go.
void set_disk_hold(const std::filesystem::path& dir) {
    Hold& h = hold();
    std::lock_guard lock(h.mutex);
    h.dir = dir.string();
    h.set = !h.dir.empty();
}

std::string disk_hold() {
    Hold& h = hold();
    // The quick test for the usual case; the string itself is copied under the lock, as
    // set_disk_hold may replace it.
    if (!h.set) return {};
    std::lock_guard lock(h.mutex);
    return h.dir;
}

// SORVALA_DISK_HOLD=DIR (or files_sim::set_disk_hold): a call of a kind ("write", "flush" of a
// file or a folder, "read", "move"; "own-write", "replace" and "protect" of the program's own
// files) that finds the file DIR/<kind> takes it, renaming it to DIR/<kind>.held, and does not
// return until that file is gone: one call that never returns until the test lets it, as a disk
// that went away leaves a call. Only the call that took the file waits.
void take_hold(const char* kind) {
    // Works on a copy, so the wait below holds no lock and other file calls go on.
    const std::string dir = disk_hold();
    if (dir.empty()) return;
    const std::string control = dir + "/" + kind, held = control + ".held";
    // The rename is atomic, so of several calls arriving together one takes the file; for the
    // others it fails and they carry on at once.
    if (::rename(control.c_str(), held.c_str()) != 0) return;
    while (::access(held.c_str(), F_OK) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

SlowDisk slow_disk() {
    const Delays& d = delays();
    return SlowDisk{std::chrono::milliseconds(d.flush.load()), std::chrono::milliseconds(d.move.load()),
                    std::chrono::milliseconds(d.write.load()), std::chrono::milliseconds(d.read.load())};
}

// Reads a list such as "flush=200,write=5"; kinds not named stay at zero. One bad item rejects the
// whole text, so no partial setting is returned.
std::optional<SlowDisk> parse_slow_disk(std::string_view text) {
    SlowDisk disk;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        // A comma at the very end leaves empty text and is accepted, while an empty item between
        // two commas has no equals sign and is refused.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        const std::string_view name = item.substr(0, equals), value = item.substr(equals + 1);
        long long ms = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ms);
        // The whole value must be digits: for "5ms" the parse stops before the end, and the text
        // is refused.
        if (error != std::errc{} || end != value.data() + value.size() || ms < 0) return std::nullopt;
        // A kind named twice keeps its last value.
        std::chrono::milliseconds* field = name == "flush"   ? &disk.flush
                                           : name == "move"  ? &disk.move
                                           : name == "write" ? &disk.write
                                           : name == "read"  ? &disk.read
                                                             : nullptr;
        if (!field) return std::nullopt;
        *field = std::chrono::milliseconds(ms);
    }
    return disk;
}

}  // namespace files_sim

namespace {

// The simulated disk's time for one call of a kind, or for `bytes` of one at `ms` per MiB.
void take_disk_time(const std::atomic<long long>& ms) {
    if (const long long wait = ms.load(); wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
}
// Charges by size: 8 ms per MiB for 512 KiB is 8 * 1000 * 524288 / 2^20 = 4000 microseconds.
// Counting in microseconds keeps the cost of small blocks from vanishing.
void take_disk_time(const std::atomic<long long>& ms, std::size_t bytes) {
    if (const long long per_mib = ms.load(); per_mib > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(per_mib * 1000 * static_cast<long long>(bytes) >> 20));
}

// The text joins the system's message and the code in hexadecimal, as in "No such file or
// directory (0x00000002)". Only ENOENT sets not_found here; ENOTDIR does not.
FileError error_of(int code) {
    char text[256];
    std::snprintf(text, sizeof text, "%s (0x%08X)", std::strerror(code), static_cast<unsigned>(code));
    FileError e{static_cast<std::uint32_t>(code), text};
    e.already_exists = code == EEXIST;
    e.not_found = code == ENOENT;
    return e;
}

// Must directly follow the failed call, as a later one may overwrite errno.
sv::unexpected<FileError> last_error() { return sv::unexpected(error_of(errno)); }

int fd_of(const File& file) { return static_cast<int>(file.native()); }

}  // namespace

void File::close() noexcept {
    // The member is set to INVALID as its old value is taken, so closing again does nothing.
    if (native_ != INVALID) ::close(static_cast<int>(std::exchange(native_, INVALID)));
}

FileResult<File> open_file_for_reading(const std::filesystem::path& path) {
    // Non-blocking, so that a named pipe does not wait for a writer in open (or in a read).
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0 && errno == ELOOP) {
        // A symbolic link: opened as itself, as a reparse point is. It reads as a link.
        fd = ::open(path.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW);
    }
    // A descriptor opened with O_PATH serves open_file_facts, which reports the link tag, but
    // read_file_at fails on it.
    if (fd < 0) return last_error();
    return File(fd);
}

FileResult<File> create_new_file(const std::filesystem::path& path) {
    // O_EXCL makes the check and the creation one step: an existing name fails with already_exists
    // set, and its content is not touched.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return last_error();
    return File(fd);
}

// Keeps reading until the span is full, so a count below its size means that the file ended there.
FileResult<std::size_t> read_file_at(File& file, std::uint64_t offset, std::span<std::uint8_t> out) {
    files_sim::take_hold("read");
    // The delay is charged for the size asked for, even if the file turns out shorter.
    take_disk_time(files_sim::delays().read, out.size());
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd_of(file), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Succeeds only when every byte was written; after an error, part of them may be in the file.
FileResult<void> write_file_at(File& file, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    files_sim::take_hold("write");
    take_disk_time(files_sim::delays().write, bytes.size());
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::pwrite(fd_of(file), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        // Without this a write that makes no progress would repeat for ever; it is reported as a
        // full disk.
        if (n == 0) return sv::unexpected(error_of(ENOSPC));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

FileResult<OpenFileFacts> open_file_facts(File& file) {
    struct stat st {};
    if (::fstat(fd_of(file), &st) != 0) return last_error();
    OpenFileFacts facts;
    // Only a regular file has a size here; folders, pipes and links report 0.
    facts.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    facts.directory = S_ISDIR(st.st_mode);
    facts.regular = S_ISREG(st.st_mode);
    if (S_ISLNK(st.st_mode)) facts.reparse_tag = REPARSE_TAG_SYMLINK;
    return facts;
}

FileResult<void> flush_file(File& file) {
    files_sim::take_hold("flush");
    take_disk_time(files_sim::delays().flush);
    if (::fsync(fd_of(file)) != 0) return last_error();
    return {};
}

// Syncing the folder makes its entries durable, such as a name just created or moved there, which
// flushing the file alone does not promise. It shares the "flush" hold and delay with flush_file.
FileResult<void> flush_folder(const std::filesystem::path& path) {
    files_sim::take_hold("flush");
    take_disk_time(files_sim::delays().flush);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    const int flushed = ::fsync(fd);
    // Saved before the close, which may change errno.
    const int error = errno;
    ::close(fd);
    if (flushed != 0) return sv::unexpected(error_of(error));
    return {};
}

FileResult<void> move_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    files_sim::take_hold("move");
    take_disk_time(files_sim::delays().move);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // Only these two codes mean that the flag is not supported. Others, such as EEXIST for a
    // target that exists, are the final answer.
    if (errno != EINVAL && errno != ENOSYS) return last_error();
    // A file system without the flag: a hard link never replaces, then the old name goes.
    if (::link(from.c_str(), to.c_str()) != 0) return last_error();
    ::unlink(from.c_str());
    return {};
}

// Removes a file or a symbolic link itself, not what it points to; a folder is refused.
FileResult<void> delete_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return last_error();
    return {};
}

FileResult<void> create_folders(const std::filesystem::path& path) {
    if (path.empty()) return sv::unexpected(error_of(ENOENT));
    std::filesystem::path built;
    // Creates one level after another: "/a/b" tries "/", "/a" and "/a/b". Levels made before a
    // failure stay.
    for (const auto& part : path) {
        built /= part;
        if (::mkdir(built.c_str(), 0777) == 0 || errno == EEXIST) continue;
        return last_error();
    }
    struct stat st {};
    // mkdir also says EEXIST when the name belongs to a plain file, so only this check proves that
    // the path ends in a folder.
    if (::stat(path.c_str(), &st) != 0) return last_error();
    if (!S_ISDIR(st.st_mode)) return sv::unexpected(error_of(ENOTDIR));
    return {};
}

FileResult<std::vector<std::string>> list_folder(const std::filesystem::path& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return last_error();
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    const int error = errno;
    ::closedir(dir);
    // A listing that broke off is an error, not a shorter list. A complete one is in the file
    // system's order, not sorted.
    if (error != 0) return sv::unexpected(error_of(error));
    return names;
}

}  // namespace sv::platform
