/*
 * Seals small pieces of data for one user with XChaCha20-Poly1305 and a random key kept in a file.
 * protect loads that key, creating it on first use, and returns a blob of header, nonce,
 * ciphertext and tag. unprotect checks the header, loads the key and decrypts, but doesn't create
 * a key. The entropy is authenticated without being stored in the blob, so the caller must pass
 * the same bytes to both.
 */
#include "sv-platform/data_protection.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "sv-platform/files_sim.hpp"

namespace sv::platform {
namespace {

// unprotect compares all five bytes, so changing any of them makes existing blobs count as invalid
// data.
constexpr std::array<std::uint8_t, 5> BLOB_HEADER{'S', 'V', 'D', 'P', 1};
constexpr std::size_t NONCE_BYTES = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t TAG_BYTES = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t KEY_BYTES = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
// load_key accepts only a file of exactly KEY_BYTES, so another size would make existing key files
// count as damaged.
static_assert(KEY_BYTES == 32);

// The texts Windows gives for the same failures of CryptUnprotectData.
constexpr std::string_view INVALID_DATA = "The data is invalid.";
constexpr std::string_view NO_KEY = "Key not valid for use in specified state.";

// The user's key, wiped when it goes out of scope.
struct UserKey {
    std::array<std::uint8_t, KEY_BYTES> bytes{};
    // sodium_memzero is not optimised away, as a plain memset on an object about to die may be.
    ~UserKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

// missing is kept apart from failed because only a missing key may be created. Replacing a damaged
// or unreadable one would make every blob sealed with it impossible to open.
enum class KeyState { loaded, missing, failed };

std::string errno_text(int err) { return std::strerror(err); }

DataBlobResult failure(std::string text) { return sv::unexpected(SystemFailure{std::move(text)}); }

// write may take fewer bytes than asked, so the loop goes on from where it stopped. On false,
// errno still holds the reason, which create_key reports.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// mkdir of every missing folder on the way, each one readable by the user alone.
bool create_private_folders(const std::filesystem::path& folder, std::string& error) {
    // Ends the recursion for relative paths: the parent of "a/b" is "a", and the parent of "a" is
    // empty.
    if (folder.empty()) return true;
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        error = "The folder of the user's data-protection key " + folder.string() + " is not a folder";
        return false;
    }
    const auto parent = folder.parent_path();
    // Parents come first, since mkdir makes one level only. The root is its own parent, and the
    // comparison stops the recursion there.
    if (parent != folder && !create_private_folders(parent, error)) return false;
    // EEXIST is accepted because another process may have made the folder after the stat above.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "Can't create " + folder.string() + ": " + errno_text(errno);
        return false;
    }
    return true;
}

KeyState load_key(const std::filesystem::path& file, UserKey& key, std::string& error) {
    // With O_NOFOLLOW a symbolic link in the key's place makes open fail with something other than
    // ENOENT, so it counts as failed and no new key is made.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return KeyState::missing;
        error = "The user's data-protection key " + file.string() + " can't be read: " + errno_text(errno);
        return KeyState::failed;
    }
    struct stat st {};
    bool good = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(KEY_BYTES);
    std::size_t got = 0;
    // read may return less than asked. A return of 0 means the file ended before 32 bytes were in,
    // which counts as damaged.
    while (good && got < KEY_BYTES) {
        const ssize_t n = ::read(fd, key.bytes.data() + got, KEY_BYTES - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            good = false;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (!good) {
        error = "The user's data-protection key " + file.string() + " is damaged";
        return KeyState::failed;
    }
    return KeyState::loaded;
}

// Makes a new key and puts it in place atomically: written to a private temporary file,
// then linked to its name, so that two processes sealing at once agree on one key.
KeyState create_key(const std::filesystem::path& file, UserKey& key, std::string& error) {
    if (!create_private_folders(file.parent_path(), error)) return KeyState::failed;
    constexpr std::size_t TAG_LEN = 8;
    std::array<std::uint8_t, TAG_LEN> tag{};
    randombytes_buf(tag.data(), tag.size());
    // Eight random bytes become 16 hex digits, plus one place for the closing zero. The temporary
    // file sits beside the key because a hard link can't cross file systems.
    std::array<char, 2 * TAG_LEN + 1> tag_hex{};
    sodium_bin2hex(tag_hex.data(), tag_hex.size(), tag.data(), tag.size());
    auto temp = file;
    temp += std::string(".new-") + tag_hex.data();

    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "Can't create the user's data-protection key " + file.string() + ": " + errno_text(errno);
        return KeyState::failed;
    }
    randombytes_buf(key.bytes.data(), key.bytes.size());
    // fsync comes before the link, so the key's final name doesn't appear until its bytes have
    // been flushed.
    const bool written = write_all(fd, key.bytes.data(), key.bytes.size()) && ::fsync(fd) == 0;
    // Saved at once, because close and unlink may overwrite errno.
    const int write_err = errno;
    ::close(fd);
    if (!written) {
        ::unlink(temp.c_str());
        error = "Can't write the user's data-protection key " + file.string() + ": " + errno_text(write_err);
        return KeyState::failed;
    }
    // link fails if the name exists, where rename would replace the other process's key and leave
    // the blobs sealed with it unreadable.
    const int linked = ::link(temp.c_str(), file.c_str());
    const int link_err = errno;
    ::unlink(temp.c_str());
    if (linked != 0) {
        // load_key overwrites the bytes generated here with the winner's, so the caller seals with
        // the key that is on disk.
        if (link_err == EEXIST) return load_key(file, key, error);  // another process won the race
        error = "Can't create the user's data-protection key " + file.string() + ": " + errno_text(link_err);
        return KeyState::failed;
    }
    return KeyState::loaded;
}

std::filesystem::path from_env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::filesystem::path(value) : std::filesystem::path();
}

}  // namespace

UserDataProtection::UserDataProtection(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

// The override is taken as it is, XDG_CONFIG_HOME only when absolute, then HOME. With none of them
// the path is empty, and protect and unprotect answer with NO_KEY.
std::filesystem::path UserDataProtection::default_key_file() {
    if (auto over = from_env("SORVALA_DATA_PROTECTION_KEY"); !over.empty()) return over;
    const std::filesystem::path tail = std::filesystem::path("sorvala") / "data-protection.key";
    if (auto config = from_env("XDG_CONFIG_HOME"); config.is_absolute()) return config / tail;
    if (auto home = from_env("HOME"); !home.empty()) return home / ".config" / tail;
    return {};
}

UserDataProtection UserDataProtection::for_current_user() { return UserDataProtection(default_key_file()); }

DataBlobResult UserDataProtection::protect(std::span<const std::uint8_t> plain,
                                           std::span<const std::uint8_t> entropy) const {
    sv::platform::files_sim::take_hold("protect");
    // sodium_init returns 1 when it has already run, so only a negative result is a failure.
    if (sodium_init() < 0) return failure("The cryptographic library can't start");
    if (key_file_.empty()) return failure(std::string(NO_KEY));
    UserKey key;
    std::string error;
    KeyState state = load_key(key_file_, key, error);
    if (state == KeyState::missing) state = create_key(key_file_, key, error);
    if (state != KeyState::loaded) return failure(std::move(error));

    // 100 bytes of plain text need 5 + 24 + 100 + 16 = 145: header, nonce, ciphertext of the same
    // length, and tag.
    std::vector<std::uint8_t> blob(BLOB_HEADER.size() + NONCE_BYTES + plain.size() + TAG_BYTES);
    std::copy(BLOB_HEADER.begin(), BLOB_HEADER.end(), blob.begin());
    std::uint8_t* nonce = blob.data() + BLOB_HEADER.size();
    // A new nonce for each call, because one must not repeat under the same key. The same text
    // sealed twice therefore gives different blobs.
    randombytes_buf(nonce, NONCE_BYTES);
    unsigned long long sealed_len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + NONCE_BYTES, &sealed_len, plain.data(), plain.size(),
                                               entropy.data(), entropy.size(), nullptr, nonce, key.bytes.data());
    blob.resize(BLOB_HEADER.size() + NONCE_BYTES + static_cast<std::size_t>(sealed_len));
    return blob;
}

DataBlobResult UserDataProtection::unprotect(std::span<const std::uint8_t> sealed,
                                             std::span<const std::uint8_t> entropy) const {
    if (sodium_init() < 0) return failure("The cryptographic library can't start");
    const std::size_t overhead = BLOB_HEADER.size() + NONCE_BYTES + TAG_BYTES;
    // The length is tested first, so the header comparison stays inside the input and the
    // subtractions below can't wrap.
    if (sealed.size() < overhead || !std::equal(BLOB_HEADER.begin(), BLOB_HEADER.end(), sealed.begin()))
        return failure(std::string(INVALID_DATA));
    if (key_file_.empty()) return failure(std::string(NO_KEY));
    UserKey key;
    std::string error;
    const KeyState state = load_key(key_file_, key, error);
    // A new key couldn't open a blob sealed with an old one, so none is made here.
    if (state == KeyState::missing) return failure(std::string(NO_KEY));
    if (state != KeyState::loaded) return failure(std::move(error));

    const std::uint8_t* nonce = sealed.data() + BLOB_HEADER.size();
    const std::uint8_t* cipher = nonce + NONCE_BYTES;
    const std::size_t cipher_len = sealed.size() - BLOB_HEADER.size() - NONCE_BYTES;
    // For a blob of 145 bytes cipher_len is 116, and without the 16-byte tag 100 bytes of plain
    // text remain.
    std::vector<std::uint8_t> plain(cipher_len - TAG_BYTES);
    unsigned long long plain_len = 0;
    // Fails when the key or entropy differs or when the nonce, ciphertext or tag was changed. The
    // cases can't be told apart, so they share one message.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr, cipher, cipher_len,
                                                   entropy.data(), entropy.size(), nonce, key.bytes.data()) != 0)
        return failure(std::string(INVALID_DATA));
    plain.resize(static_cast<std::size_t>(plain_len));
    return plain;
}

}  // namespace sv::platform
