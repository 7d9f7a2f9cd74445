#include "HLVDirectUpdater/Ed25519Verifier.h"

#include <cstring>

namespace hlv {

namespace {

// S must be a reduced scalar (below the group order), as libsodium demands: otherwise the same
// signature would have a second, malleable form.
bool isCanonicalScalar(const unsigned char scalar[32]) {
    unsigned char wide[64] = {};
    std::memcpy(wide, scalar, 32);
    unsigned char reduced[32];
    crypto_core_ed25519_scalar_reduce(reduced, wide);
    return sodium_memcmp(reduced, scalar, 32) == 0;
}

} // namespace

Ed25519Verifier::Ed25519Verifier(const unsigned char* signature, std::size_t signatureSize,
                                 const unsigned char* publicKey, std::size_t publicKeySize) {
    m_usable =
        sodium_init() >= 0 && signatureSize == m_signature.size() && publicKeySize == m_publicKey.size();
    if (m_usable) {
        std::memcpy(m_signature.data(), signature, signatureSize);
        std::memcpy(m_publicKey.data(), publicKey, publicKeySize);
    }
    // k = H(R | A | M): R and A lead, the message follows through update().
    crypto_hash_sha512_init(&m_state);
    crypto_hash_sha512_update(&m_state, m_signature.data(), 32);
    crypto_hash_sha512_update(&m_state, m_publicKey.data(), m_publicKey.size());
}

void Ed25519Verifier::update(const unsigned char* data, std::size_t size) {
    crypto_hash_sha512_update(&m_state, data, size);
}

bool Ed25519Verifier::verify() {
    unsigned char digest[crypto_hash_sha512_BYTES];
    crypto_hash_sha512_final(&m_state, digest);
    if (!m_usable)
        return false;
    const unsigned char* r = m_signature.data();
    const unsigned char* s = m_signature.data() + 32;
    // The key and R: canonical points of the main subgroup, not of small order.
    if (!isCanonicalScalar(s) || crypto_core_ed25519_is_valid_point(m_publicKey.data()) != 1 ||
        crypto_core_ed25519_is_valid_point(r) != 1)
        return false;
    unsigned char k[32];
    crypto_core_ed25519_scalar_reduce(k, digest);
    unsigned char sB[32], kA[32], expected[32];
    // Both products refuse to yield the identity; a valid signature never needs it.
    if (crypto_scalarmult_ed25519_base_noclamp(sB, s) != 0 ||
        crypto_scalarmult_ed25519_noclamp(kA, k, m_publicKey.data()) != 0 ||
        crypto_core_ed25519_sub(expected, sB, kA) != 0)
        return false;
    return sodium_memcmp(expected, r, 32) == 0;
}

} // namespace hlv
