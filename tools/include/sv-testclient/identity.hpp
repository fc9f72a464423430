// The client's long-term identity: a 32-byte X25519 secret kept in a file so that a host
// recognises the device again after pairing.
#pragma once

#include <optional>
#include <string>

#include "sv-crypto/keys.hpp"
#include "sv-crypto/secret.hpp"

namespace sv::testclient {

struct ClientIdentity {
    crypto::SecretKey secret;
    crypto::Array32 public_key{};

    // A fresh identity from the system random source; none when the source fails.
    static std::optional<ClientIdentity> generate();
    static ClientIdentity from_secret(const crypto::SecretKey& secret);
};

// Reads the identity from `path`, or creates it there (mode 0600, exactly the 32 secret
// bytes) when the file does not exist. A file of another size is refused, never
// overwritten. Two processes creating the same file at once end with the same key.
std::optional<ClientIdentity> load_or_create_identity(const std::string& path, std::string* error = nullptr);

}  // namespace sv::testclient
