/*
 * Keeps a user's registry in one text file and offers it through calls shaped like those of the
 * Windows registry, with status codes for results. No key or value is cached between calls: an
 * operation on them takes the object's mutex, locks and reads the whole file into a Hive, works on
 * that and, if it changed something, writes the whole file anew. A handle is only a number that
 * leads to a path and access bits in memory, so create_key has to come before set_value, which
 * looks the key up again. A damaged file reads as one without keys and stays as it is until
 * create_key replaces it.
 */
#include "sv-platform/registry.hpp"
#include "sv-platform/system_error.hpp"

#include "registry_names.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sv::platform {
namespace {

constexpr std::string_view HEADER = "sorvala-registry 1";

struct Value {
    // May be empty; the file then shows a lone hyphen in its place.
    std::u16string name;
    RegType type = RegType::None;
    // The bytes as the caller stored them. A missing string terminator is added by get_value to
    // its copy, not here.
    std::vector<std::uint8_t> data;
};

// Keys lie in a flat list under their full paths. The tree exists only in the backslashes, so a
// parent is an entry of its own.
struct Key {
    std::u16string path;
    std::vector<Value> values;
};

struct Hive {
    std::vector<Key> keys;
    // Set when the text cannot be parsed or is over the size limit. The list of keys is empty
    // then, so lookups just find nothing.
    bool corrupt = false;
};

using sim_registry::filter_bit;
using sim_registry::same_name;

// Key paths: non-empty components of at most 255 characters joined by backslashes.
bool valid_key_path(std::u16string_view path) {
    if (path.empty() || path.size() > 2048) return false;
    std::size_t component = 0;
    for (char16_t c : path) {
        if (c == u'\\') {
            // Nothing before the backslash means a leading or a doubled one.
            if (component == 0) return false;
            component = 0;
        } else if (++component > 255) {
            return false;
        }
    }
    // Zero here means a trailing backslash: "a\b" ends with 1 and passes, "a\" ends with 0 and
    // fails.
    return component != 0;
}

// The pointer leads into hive.keys and holds only until a key is added, since the vector may then
// move its elements.
Key* find_key(Hive& hive, std::u16string_view path) {
    for (auto& k : hive.keys) {
        if (same_name(k.path, path)) return &k;
    }
    return nullptr;
}

Value* find_value(Key& key, std::u16string_view name) {
    for (auto& v : key.values) {
        if (same_name(v.name, name)) return &v;
    }
    return nullptr;
}

// Writes two lowercase digits per byte, high half first: 0x4F becomes "4f". from_hex refuses
// capitals, so the two must keep the same digits.
std::string to_hex(const std::uint8_t* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2 + 1);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    if (out.empty()) out.push_back('-');  // keeps every field non-empty
    return out;
}

// Puts the low byte of each unit first, whatever the host's byte order: "A" (0x0041) becomes
// "4100". As hex, blanks and line breaks in names cannot be mistaken for the ends of fields or
// lines.
std::string u16_to_hex(std::u16string_view s) {
    std::vector<std::uint8_t> bytes;
    for (char16_t c : s) {
        bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return to_hex(bytes.data(), bytes.size());
}

// After a false result, out may still hold the bytes decoded before the bad digit.
bool from_hex(const std::string& s, std::vector<std::uint8_t>& out) {
    out.clear();
    // Must come before the length test, which would refuse a single character as odd.
    if (s == "-") return true;
    if (s.size() % 2 != 0) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < s.size(); i += 2) {
        const int hi = nibble(s[i]);
        const int lo = nibble(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return true;
}

// Undoes u16_to_hex: "4100" gives the bytes 0x41 and 0x00, then the unit 0x0041. An odd number of
// bytes would leave half a unit and is refused.
bool hex_to_u16(const std::string& s, std::u16string& out) {
    std::vector<std::uint8_t> bytes;
    if (!from_hex(s, bytes) || bytes.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        out.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    return true;
}

// A number that matches no enumerator falls through to false. A type added to RegType has to be
// listed here too, or set_value refuses it and parse calls a file that holds it corrupt.
bool known_type(std::uint32_t t) {
    switch (static_cast<RegType>(t)) {
        case RegType::None:
        case RegType::Sz:
        case RegType::ExpandSz:
        case RegType::Binary:
        case RegType::Dword:
        case RegType::MultiSz:
        case RegType::Qword:
            return true;
    }
    return false;
}

bool is_string_type(RegType t) { return t == RegType::Sz || t == RegType::ExpandSz || t == RegType::MultiSz; }

// Parses the file's text. Any line that is not exactly one of the known forms makes the
// whole file corrupt: guessing at half a registry could switch things on or off unasked.
Hive parse(const std::string& text) {
    Hive hive;
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != HEADER) {
        // Empty text is a new registry, not a damaged one. Other text without the exact header is
        // corrupt.
        hive.corrupt = !text.empty();
        return hive;
    }
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::istringstream fields(line);
        std::string tag;
        fields >> tag;
        if (tag == "K") {
            std::string path_hex;
            std::string extra;
            std::u16string path;
            // Reading a further field has to fail, or the line has something extra at its end. A
            // path seen before, even in other letter case, is refused because find_key would reach
            // only the first of the two.
            if (!(fields >> path_hex) || (fields >> extra) || !hex_to_u16(path_hex, path) || !valid_key_path(path) ||
                find_key(hive, path) != nullptr) {
                return Hive{{}, true};
            }
            hive.keys.push_back({path, {}});
        } else if (tag == "V") {
            std::string path_hex, name_hex, type_text, data_hex, extra;
            std::u16string path, name;
            std::vector<std::uint8_t> data;
            // The type must consist of digits alone, since stoul would also take a sign or quietly
            // stop at a letter.
            if (!(fields >> path_hex >> name_hex >> type_text >> data_hex) || (fields >> extra) ||
                !hex_to_u16(path_hex, path) || !hex_to_u16(name_hex, name) || !from_hex(data_hex, data) ||
                type_text.empty() || type_text.size() > 10 ||
                type_text.find_first_not_of("0123456789") != std::string::npos) {
                return Hive{{}, true};
            }
            const unsigned long type = std::stoul(type_text);
            // The key must already have had its own K line, which is why serialize writes all K
            // lines before the first V line.
            Key* key = find_key(hive, path);
            if (!known_type(static_cast<std::uint32_t>(type)) || key == nullptr || find_value(*key, name) != nullptr ||
                data.size() > MAX_REG_VALUE_BYTES) {
                return Hive{{}, true};
            }
            key->values.push_back({name, static_cast<RegType>(type), std::move(data)});
        } else {
            return Hive{{}, true};
        }
    }
    return hive;
}

// A key "A" with a value "B" holding the bytes 1, 0, 0, 0 gives the line "K 4100" and a V line
// with 4100, 4200, the type's number and 01000000. parse must accept whatever is written here.
std::string serialize(const Hive& hive) {
    std::string out(HEADER);
    out += '\n';
    for (const auto& k : hive.keys) out += "K " + u16_to_hex(k.path) + "\n";
    for (const auto& k : hive.keys) {
        for (const auto& v : k.values) {
            out += "V " + u16_to_hex(k.path) + " " + u16_to_hex(v.name) + " " +
                   std::to_string(static_cast<std::uint32_t>(v.type)) + " " + to_hex(v.data.data(), v.data.size()) +
                   "\n";
        }
    }
    return out;
}

RegStatus status_from_errno(int e) {
    switch (e) {
        case EACCES:
        case EPERM:
        case EROFS:
            return kErrorAccessDenied;
        case ENOSPC:
        case EDQUOT:
            return kErrorDiskFull;
        case ENOENT:
        case ENOTDIR:
            return kErrorPathNotFound;
        default:
            return kErrorCantWrite;
    }
}

// One operation on the file: an exclusive advisory lock on "<file>.lock" for its length,
// so that two processes never interleave a read and a rewrite.
class FileSession {
public:
    // Does not touch the disk. open has to succeed before hive and save are of use.
    explicit FileSession(std::filesystem::path file) : file_(std::move(file)) {}
    ~FileSession() {
        if (lock_fd_ >= 0) ::close(lock_fd_);  // closing releases the lock
    }

    // Locks and reads. On failure the status tells why.
    RegStatus open(bool for_writing) {
        // The path is empty when default_file finds no base folder: a reader then has nothing to
        // find and a writer nowhere to write.
        if (file_.empty()) return for_writing ? kErrorPathNotFound : kErrorFileNotFound;
        std::error_code ec;
        const auto dir = file_.parent_path();
        // A read leaves a missing folder missing, and read() then reports an empty registry. The
        // chmod reaches only the last folder of the path, and only if it was missing before.
        if (for_writing && !dir.empty() && !std::filesystem::exists(dir, ec)) {
            std::filesystem::create_directories(dir, ec);
            if (ec) return status_from_errno(ec.value());
            ::chmod(dir.c_str(), 0700);
        }
        const std::string lock_path = file_.string() + ".lock";
        // The lock has a file of its own because save replaces the data file by a rename, and a
        // lock on the old file would not hold back anyone who opens the new one.
        lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        // Without for_writing, work goes on unlocked if the lock file cannot be opened, as in a
        // read-only folder. Since save swaps in a finished file, such a read gets the old text or
        // the new, not a mixture.
        if (lock_fd_ >= 0) {
            while (::flock(lock_fd_, LOCK_EX) != 0 && errno == EINTR) {}
        } else if (for_writing) {
            return status_from_errno(errno);
        }
        return read();
    }

    // Filled by open. Changes to it stay in memory until save.
    Hive& hive() { return hive_; }

    // Writes a complete new file beside the old one and renames it into place, so a failed write
    // leaves the previous text readable. A corrupt file has by then already been moved aside.
    RegStatus save() {
        if (hive_.corrupt) {
            // Keep the unreadable file for whoever wants to look at it, then start afresh.
            const std::string aside = file_.string() + ".broken-" + std::to_string(std::time(nullptr));
            // If the file has vanished meanwhile there is nothing to keep, so ENOENT is no
            // failure.
            if (::rename(file_.c_str(), aside.c_str()) != 0 && errno != ENOENT) return status_from_errno(errno);
            hive_.corrupt = false;
        }
        const std::string text = serialize(hive_);
        // In the same folder as the target, because a rename replaces a file in one step only
        // within one file system.
        const std::string tmp = file_.string() + ".tmp";
        // O_TRUNC empties a leftover of an interrupted save. The mode given here counts only for a
        // newly created file, so fchmod sets it for a leftover too.
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return status_from_errno(errno);
        ::fchmod(fd, 0600);
        std::size_t done = 0;
        // write may take fewer bytes than offered, so each round goes on from done.
        while (done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Kept first, because close and unlink may overwrite errno.
                const int e = errno;
                ::close(fd);
                ::unlink(tmp.c_str());
                return status_from_errno(e);
            }
            done += static_cast<std::size_t>(n);
        }
        // The text has to reach the disk before the rename, or a crash could leave the final name
        // on an incomplete file.
        if (::fsync(fd) != 0 || ::close(fd) != 0) {
            const int e = errno;
            ::unlink(tmp.c_str());
            return status_from_errno(e);
        }
        if (::rename(tmp.c_str(), file_.c_str()) != 0) {
            const int e = errno;
            ::unlink(tmp.c_str());
            return status_from_errno(e);
        }
        const auto dir = file_.parent_path().empty() ? std::filesystem::path(".") : file_.parent_path();
        // The rename is recorded in the folder, so the folder is synced as well. A failure here
        // does not change the result, as the new file is already in place.
        const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
        return kErrorSuccess;
    }

private:
    // Content that makes no sense counts as success with corrupt set. A failure status means that
    // the file could not be read at all.
    RegStatus read() {
        const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            // No file (or no folder) yet: an empty registry.
            if (errno == ENOENT || errno == ENOTDIR) return kErrorSuccess;
            return status_from_errno(errno);
        }
        struct stat st {};
        // A folder can be opened for reading without an error, so the kind of file is tested here.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return kErrorAccessDenied;
        }
        if (static_cast<std::uintmax_t>(st.st_size) > MAX_REG_FILE_BYTES) {
            ::close(fd);
            hive_.corrupt = true;
            return kErrorSuccess;
        }
        std::string text;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                const int e = errno;
                ::close(fd);
                return status_from_errno(e);
            }
            if (n == 0) break;
            text.append(buf, static_cast<std::size_t>(n));
            // The file may have grown since fstat, so the limit is tested again, and at most one
            // buffer is read beyond it.
            if (text.size() > MAX_REG_FILE_BYTES) break;
        }
        ::close(fd);
        hive_ = text.size() > MAX_REG_FILE_BYTES ? Hive{{}, true} : parse(text);
        return kErrorSuccess;
    }

    std::filesystem::path file_;
    // Stays -1 until open gets the lock file, which tells the destructor whether there is anything
    // to close.
    int lock_fd_ = -1;
    Hive hive_;
};

}  // namespace

UserRegistry::UserRegistry() = default;

UserRegistry::UserRegistry(std::filesystem::path file) : file_(std::move(file)) {}

UserRegistry& UserRegistry::current_user() {
    static UserRegistry registry;
    return registry;
}

// Tries the override variable, XDG_CONFIG_HOME, HOME and the account's home folder, in that order.
// Apart from the override, a path that is not absolute is passed over, as it would shift with the
// working directory. HOME=/home/u gives /home/u/.config/sorvala/registry.txt.
std::filesystem::path UserRegistry::default_file() {
    if (const char* f = std::getenv("SORVALA_REGISTRY_FILE"); f != nullptr && *f != '\0') return f;
    std::filesystem::path base;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') {
        base = x;
    } else if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
        base = std::filesystem::path(h) / ".config";
    } else if (const passwd* pw = ::getpwuid(::getuid());
               pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
        base = std::filesystem::path(pw->pw_dir) / ".config";
    } else {
        return {};
    }
    return base / "sorvala" / "registry.txt";
}

// Without a fixed file the environment is read again for each operation, so a changed variable
// also redirects handles that are already open.
std::filesystem::path UserRegistry::file() const { return file_ ? *file_ : default_file(); }

// With data null, only the type and the needed size are reported. A buffer that is too small gets
// kErrorMoreData and the needed size, and no bytes are copied.
RegStatus UserRegistry::get_value(std::u16string_view sub_key, std::u16string_view value_name, std::uint32_t flags,
                                  RegType* type, void* data, std::uint32_t* data_size) {
    if (!valid_key_path(sub_key) || (data != nullptr && data_size == nullptr)) return kErrorInvalidParameter;
    std::lock_guard lock(mutex_);
    FileSession session(file());
    if (const RegStatus s = session.open(false); s != kErrorSuccess) return s;
    Key* key = find_key(session.hive(), sub_key);
    if (key == nullptr) return kErrorFileNotFound;
    const Value* v = find_value(*key, value_name);
    if (v == nullptr) return kErrorFileNotFound;
    // Tested before any output is written, so a refused type leaves the caller's variables alone.
    if ((flags & filter_bit(v->type)) == 0) return kErrorUnsupportedType;
    std::vector<std::uint8_t> out = v->data;
    if (is_string_type(v->type)) {
        // The bytes 41 00 42 are first padded to 41 00 42 00, then get 00 00, so 6 bytes are
        // needed. Empty data becomes the terminator alone.
        if (out.size() % 2 != 0) out.push_back(0);
        const bool terminated = out.size() >= 2 && out[out.size() - 1] == 0 && out[out.size() - 2] == 0;
        if (!terminated) out.insert(out.end(), {0, 0});
    }
    if (type != nullptr) *type = v->type;
    const auto needed = static_cast<std::uint32_t>(out.size());
    if (data == nullptr) {
        if (data_size != nullptr) *data_size = needed;
        return kErrorSuccess;
    }
    if (*data_size < needed) {
        *data_size = needed;
        return kErrorMoreData;
    }
    std::memcpy(data, out.data(), out.size());
    *data_size = needed;
    return kErrorSuccess;
}

RegStatus UserRegistry::create_key(std::u16string_view sub_key, std::uint32_t options, std::uint32_t access,
                                   RegKey* key, RegDisposition* disposition) {
    if (!valid_key_path(sub_key) || key == nullptr || options != kRegOptionNonVolatile) return kErrorInvalidParameter;
    std::lock_guard lock(mutex_);
    FileSession session(file());
    if (const RegStatus s = session.open(true); s != kErrorSuccess) return s;
    Hive& hive = session.hive();
    // In a corrupt file no key counts as existing, so creating one goes on to save, which sets the
    // old file aside.
    const bool existed = !hive.corrupt && find_key(hive, sub_key) != nullptr;
    if (!existed) {
        if (hive.corrupt) hive.keys.clear();
        // Every missing parent is created too.
        for (std::size_t i = 0; i <= sub_key.size(); ++i) {
            // The end of the path counts as a separator: "a\b" gives the prefix "a" at 1 and "a\b"
            // at 3.
            if (i == sub_key.size() || sub_key[i] == u'\\') {
                const std::u16string_view prefix = sub_key.substr(0, i);
                if (find_key(hive, prefix) == nullptr) hive.keys.push_back({std::u16string(prefix), {}});
            }
        }
        if (const RegStatus s = session.save(); s != kErrorSuccess) return s;
    }
    // Reached only after a successful save, so a failure leaves no handle behind. A path opened
    // twice gets two ids, and each needs its own close_key.
    const std::uint64_t id = next_id_++;
    open_[id] = OpenKey{std::u16string(sub_key), access};
    key->id = id;
    if (disposition != nullptr)
        *disposition = existed ? RegDisposition::OpenedExistingKey : RegDisposition::CreatedNewKey;
    return kErrorSuccess;
}

RegStatus UserRegistry::set_value(RegKey key, std::u16string_view value_name, RegType type, const void* data,
                                  std::uint32_t size) {
    if (!known_type(static_cast<std::uint32_t>(type)) || size > MAX_REG_VALUE_BYTES || (data == nullptr && size != 0) ||
        value_name.size() > 16383) {
        return kErrorInvalidParameter;
    }
    std::lock_guard lock(mutex_);
    // The handle and its access are checked before the file session, so a bad handle creates
    // neither folder nor lock file.
    const auto it = open_.find(key.id);
    if (it == open_.end()) return kErrorInvalidHandle;
    if ((it->second.access & kKeySetValue) == 0) return kErrorAccessDenied;
    FileSession session(file());
    if (const RegStatus s = session.open(true); s != kErrorSuccess) return s;
    Hive& hive = session.hive();
    Key* k = hive.corrupt ? nullptr : find_key(hive, it->second.path);
    if (k == nullptr) return kErrorKeyDeleted;  // removed (or lost) since it was opened
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // A null data pointer comes with size 0 here, which makes an empty range.
    std::vector<std::uint8_t> stored(bytes, bytes + size);
    // The stored name keeps its letter case: setting "ABC" over "abc" changes only type and data.
    if (Value* v = find_value(*k, value_name)) {
        v->type = type;
        v->data = std::move(stored);
    } else {
        k->values.push_back({std::u16string(value_name), type, std::move(stored)});
    }
    return session.save();
}

RegStatus UserRegistry::close_key(RegKey key) {
    std::lock_guard lock(mutex_);
    return open_.erase(key.id) != 0 ? kErrorSuccess : kErrorInvalidHandle;
}

// Goes by path, so no handle or access bit is involved. A missing key and a missing value give the
// same status, and neither causes a rewrite.
RegStatus UserRegistry::delete_key_value(std::u16string_view sub_key, std::u16string_view value_name) {
    if (!valid_key_path(sub_key)) return kErrorInvalidParameter;
    std::lock_guard lock(mutex_);
    FileSession session(file());
    if (const RegStatus s = session.open(false); s != kErrorSuccess) return s;
    Hive& hive = session.hive();
    Key* k = find_key(hive, sub_key);
    if (k == nullptr) return kErrorFileNotFound;
    const auto it =
        std::find_if(k->values.begin(), k->values.end(), [&](const Value& v) { return same_name(v.name, value_name); });
    if (it == k->values.end()) return kErrorFileNotFound;
    k->values.erase(it);
    return session.save();
}

// If no text is known for the status, its number is shown, as in "Unknown error 99999."
std::string reg_error_message(RegStatus status) {
    std::string message = system_error_message(static_cast<std::uint32_t>(status));
    return message.empty() ? "Unknown error " + std::to_string(status) + "." : message;
}

}  // namespace sv::platform
