/*
 * Returns the stored secret with its public key computed anew, or generates, stores and saves a
 * pair when there is none.
 */
#include "identity.hpp"

namespace sorvala {

std::expected<HostIdentity, Error> host_identity(PairedDeviceStore& store, sv::crypto::RandomFill random) {
    if (store.identity_secret) {
        HostIdentity identity{*store.identity_secret, sv::crypto::x25519_public_key(*store.identity_secret)};
        return identity;
    }
    sv::crypto::KeyPair pair = sv::crypto::generate_key_pair(random);
    if (pair.failed) return std::unexpected(Error{"no randomness"});
    // Set before the save, which writes the store as it stands.
    store.identity_secret = pair.secret;
    if (auto saved = save_host_store(store); !saved) return std::unexpected(saved.error());
    return HostIdentity{pair.secret, pair.public_key};
}

}  // namespace sorvala
