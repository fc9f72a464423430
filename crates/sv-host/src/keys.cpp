/*
 * Draws handshake key pairs and nonces from the crypto layer, retrying without limit, so a caller
 * never has to handle a failed draw.
 */
#include "sv-crypto/secret.hpp"
#include "sv-host/interfaces.hpp"

namespace sv::host {

crypto::KeyPair SystemKeyProvider::new_ephemeral_pair() {
    for (;;) {
        crypto::KeyPair pair = crypto::generate_key_pair();
        if (!pair.failed) return pair;
    }
}

Array16 SystemKeyProvider::random_nonce() {
    Array16 nonce{};
    while (!crypto::fill_random(nonce)) {}
    return nonce;
}

}  // namespace sv::host
