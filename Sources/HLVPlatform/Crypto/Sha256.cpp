/*
 * Computes SHA-256 digests with an OpenSSL context that the object owns for its whole life. Data
 * goes in through any number of add() calls and finish() returns the digest; the static helpers do
 * both for a single array.
 */
#include "HLVPlatform/Crypto/Sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace hlv::crypto {

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const {
    EVP_MD_CTX_free(ctx);
}

Sha256::Sha256() : m_ctx(EVP_MD_CTX_new()) {
    // Only allocation can fail here; there is nothing sensible to continue with then.
    if (!m_ctx || EVP_DigestInit_ex(m_ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

Sha256::~Sha256() = default;

void Sha256::add(const char* data, qsizetype size) {
    if (size > 0)
        EVP_DigestUpdate(m_ctx.get(), data, static_cast<size_t>(size));
}

QByteArray Sha256::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_ctx.get(), digest, &length);
    // Finalising ends the context's use until it is initialised again, so this makes the next
    // add() begin a new message.
    EVP_DigestInit_ex(m_ctx.get(), EVP_sha256(), nullptr);
    return QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length));
}

QByteArray Sha256::hash(const QByteArray& data) {
    Sha256 hasher;
    hasher.add(data);
    return hasher.finish();
}

QString Sha256::hexHash(const QByteArray& data) {
    return QString::fromLatin1(hash(data).toHex());
}

} // namespace hlv::crypto
