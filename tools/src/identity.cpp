/*
 * Supplies an X25519 key pair from a file of 32 raw secret bytes, creating that file on first use.
 * load_or_create_identity reads an existing path back; for a missing one it generates a key,
 * writes and syncs it, and links it into place. Both ways end in from_secret, which derives the
 * public half again, so only the secret is stored. Failures come back as nullopt, with a text if
 * the caller passed an error string.
 */
#include "sv-testclient/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sv::testclient {

std::optional<ClientIdentity> ClientIdentity::generate() {
    crypto::Array32 bytes{};
    if (!crypto::fill_random(bytes)) return std::nullopt;
    // SecretKey must be built before the wipe below, which clears the local copy of the secret.
    ClientIdentity id = from_secret(crypto::SecretKey(bytes));
    crypto::wipe(bytes);
    return id;
}

ClientIdentity ClientIdentity::from_secret(const crypto::SecretKey& secret) {
    ClientIdentity id;
    id.secret = secret;
    id.public_key = crypto::x25519_public_key(secret);
    return id;
}

namespace {

void set_error(std::string* error, const std::string& text) {
    if (error) *error = text;
}

// Reads exactly 32 bytes and checks that nothing follows.
std::optional<ClientIdentity> read_identity(const std::string& path, std::string* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        set_error(error, "cannot open " + path + ": " + std::strerror(errno));
        return std::nullopt;
    }
    crypto::Array32 bytes{};
    std::uint8_t extra = 0;
    std::size_t got = 0;
    while (got < bytes.size()) {
        auto n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // The extra byte is read only once 32 have arrived. A 33-byte file gives got == 32 and one
    // more byte, so it is refused; a 31-byte file leaves the loop with got == 31 and fails the
    // size test instead.
    bool trailing = got == bytes.size() && ::read(fd, &extra, 1) > 0;
    ::close(fd);
    if (got != bytes.size() || trailing) {
        crypto::wipe(bytes);
        set_error(error, path + " is not an identity file (it must hold exactly 32 bytes)");
        return std::nullopt;
    }
    ClientIdentity id = ClientIdentity::from_secret(crypto::SecretKey(bytes));
    crypto::wipe(bytes);
    return id;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        auto n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<ClientIdentity> load_or_create_identity(const std::string& path, std::string* error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return read_identity(path, error);
    if (errno != ENOENT) {
        set_error(error, "cannot read " + path + ": " + std::strerror(errno));
        return std::nullopt;
    }
    auto fresh = ClientIdentity::generate();
    if (!fresh) {
        set_error(error, "the system random source failed");
        return std::nullopt;
    }
    // Write the whole key under a temporary name first, then link it into place: the file
    // at `path` is either absent or complete, and a concurrent creator's key wins intact.
    std::string tmp = path + ".tmp." + std::to_string(::getpid());
    // O_EXCL refuses a name that already exists, and mode 0600 keeps the secret from other users
    // from the moment the file appears.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        set_error(error, "cannot create " + tmp + ": " + std::strerror(errno));
        return std::nullopt;
    }
    bool ok = write_all(fd, fresh->secret.data(), fresh->secret.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        ::unlink(tmp.c_str());
        set_error(error, "cannot write " + tmp);
        return std::nullopt;
    }
    // link fails with EEXIST when the target exists, where rename would replace another process's
    // key.
    int linked = ::link(tmp.c_str(), path.c_str());
    // Saved at once because the unlink below may change errno.
    int link_errno = errno;
    ::unlink(tmp.c_str());
    if (linked != 0) {
        // Another process created the file after the stat above. Its key is loaded and the fresh
        // one dropped, so both processes use the same identity.
        if (link_errno == EEXIST) return read_identity(path, error);
        set_error(error, "cannot create " + path + ": " + std::strerror(link_errno));
        return std::nullopt;
    }
    return fresh;
}

}  // namespace sv::testclient
