#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>

namespace hlv {

// Checks a plain Ed25519 signature (the one crypto_sign_detached makes) over a message that is
// fed piece by piece, so an archive of any size is verified without being held in memory. It
// accepts exactly what crypto_sign_verify_detached accepts for our keys: the challenge hash
// H(R | A | M) is the only pass over the message, and [S]B - [k]A must encode as R.
class Ed25519Verifier {
public:
    // `signature` and `publicKey` are copied; a signature or key of the wrong size never verifies.
    Ed25519Verifier(const unsigned char* signature, std::size_t signatureSize, const unsigned char* publicKey,
                    std::size_t publicKeySize);

    void update(const unsigned char* data, std::size_t size);
    // True when the signature holds over everything fed. Call once.
    bool verify();

private:
    bool m_usable = false;
    std::array<unsigned char, crypto_sign_BYTES> m_signature{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> m_publicKey{};
    crypto_hash_sha512_state m_state{};
};

} // namespace hlv
