// The host's long-term X25519 key pair, kept as the identity secret of the paired-device
// store and made on the first start.
#pragma once

#include "result.hpp"
#include "store.hpp"
#include "sv-crypto/keys.hpp"
#include "sv-crypto/secret.hpp"

namespace sorvala {

struct HostIdentity {
    sv::crypto::SecretKey secret;     // as stored; wiped when released
    sv::proto::Array32 public_key{};  // X25519 of the clamped secret with the base point
};

// The store's identity, or a new one: drawn from `random`, put into the store (where it
// stays even when saving fails) and saved. Errors: "no randomness" when the random source
// fails, else the error of the save. Start-up turns an error into "identity: {}" and ends.
std::expected<HostIdentity, Error> host_identity(PairedDeviceStore& store,
                                                 sv::crypto::RandomFill random = &sv::crypto::fill_random);

}  // namespace sorvala
