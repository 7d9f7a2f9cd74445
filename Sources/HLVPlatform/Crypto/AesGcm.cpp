/*
 * Seals and opens byte arrays with AES-256-GCM through OpenSSL's EVP interface. Sealing draws a
 * fresh nonce for each call and writes nonce, ciphertext and tag into one box; opening cuts the
 * box at the same fixed offsets and releases the plaintext only once the tag has verified. Both
 * check sizes before they touch the library, and both report problems through AesGcmResult. The
 * cipher context is freed on every return path by its smart pointer.
 */
#include "HLVPlatform/Crypto/AesGcm.h"

#include "HLVPlatform/Crypto/SecureRandom.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace hlv::crypto {

namespace {

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Adds the oldest entry of OpenSSL's per-thread error queue, if there is one, to the text. The
// rest is then cleared so that it does not show up in the message of a later, unrelated failure.
AesGcmResult failure(AesGcmResult::Status status, const char* what) {
    QString text = QString::fromLatin1(what);
    if (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += QStringLiteral(": ") + QString::fromLatin1(buffer);
    }
    ERR_clear_error();
    return {status, {}, text};
}

const unsigned char* bytes(const QByteArray& data) {
    return reinterpret_cast<const unsigned char*>(data.constData());
}
unsigned char* bytes(QByteArray& data) {
    return reinterpret_cast<unsigned char*>(data.data());
}

} // namespace

AesGcmResult aesGcmSeal(const QByteArray& key, const QByteArray& plaintext) {
    if (key.size() != aesGcmKeyBytes)
        return {AesGcmResult::Status::invalidKeySize, {}, QStringLiteral("the key is not 32 bytes")};
    // OpenSSL takes lengths as int. Subtracting the 28 bytes of overhead keeps the whole box
    // within INT_MAX, the limit aesGcmOpen() sets.
    if (plaintext.size() > INT_MAX - aesGcmBoxOverhead)
        return {AesGcmResult::Status::failed, {}, QStringLiteral("plaintext too large")};
    const std::optional<QByteArray> nonce = secureRandomBytes(aesGcmNonceBytes);
    if (!nonce)
        return failure(AesGcmResult::Status::failed, "random nonce");

    CipherContext ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return failure(AesGcmResult::Status::failed, "cipher context");
    // For 5 bytes of plaintext the box has 33: nonce at 0 to 11, ciphertext at 12 to 16, tag at 17
    // to 32.
    QByteArray box(aesGcmBoxOverhead + plaintext.size(), Qt::Uninitialized);
    std::copy(nonce->begin(), nonce->end(), box.begin());
    unsigned char* out = bytes(box) + aesGcmNonceBytes;
    int written = 0;
    int finalWritten = 0;
    // Set up in two steps: the cipher has to be chosen before the nonce length can be set, and the
    // length has to be set before the nonce is passed in.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(aesGcmNonceBytes), nullptr) !=
            1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(*nonce)) != 1)
        return failure(AesGcmResult::Status::failed, "seal setup");
    if (!plaintext.isEmpty() && EVP_EncryptUpdate(ctx.get(), out, &written, bytes(plaintext),
                                                  static_cast<int>(plaintext.size())) != 1)
        return failure(AesGcmResult::Status::failed, "seal");
    // GCM adds no padding, so the final step yields no more bytes and the total must equal the
    // plaintext size. The step is still needed because it completes the tag, which can only be
    // fetched afterwards.
    if (EVP_EncryptFinal_ex(ctx.get(), out + written, &finalWritten) != 1 ||
        written + finalWritten != plaintext.size())
        return failure(AesGcmResult::Status::failed, "seal final");
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(aesGcmTagBytes),
                            out + plaintext.size()) != 1)
        return failure(AesGcmResult::Status::failed, "seal tag");
    return {AesGcmResult::Status::ok, std::move(box), {}};
}

AesGcmResult aesGcmOpen(const QByteArray& key, const QByteArray& combinedBox) {
    if (key.size() != aesGcmKeyBytes)
        return {AesGcmResult::Status::invalidKeySize, {}, QStringLiteral("the key is not 32 bytes")};
    if (combinedBox.size() < aesGcmBoxOverhead)
        return {AesGcmResult::Status::boxTooShort,
                {},
                QStringLiteral("sealed box of %1 bytes is shorter than %2")
                    .arg(combinedBox.size())
                    .arg(aesGcmBoxOverhead)};
    if (combinedBox.size() > INT_MAX)
        return {AesGcmResult::Status::failed, {}, QStringLiteral("sealed box too large")};
    // May be zero: a box of exactly 28 bytes is a sealed empty plaintext, for which the update is
    // skipped and only the tag is checked.
    const qsizetype cipherLength = combinedBox.size() - aesGcmBoxOverhead;
    const unsigned char* nonce = bytes(combinedBox);
    const unsigned char* cipher = nonce + aesGcmNonceBytes;
    // OpenSSL takes the expected tag through a non-const pointer; it is only read.
    QByteArray tag = combinedBox.right(aesGcmTagBytes);

    CipherContext ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return failure(AesGcmResult::Status::failed, "cipher context");
    QByteArray plaintext(cipherLength, Qt::Uninitialized);
    int written = 0;
    int finalWritten = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(aesGcmNonceBytes), nullptr) !=
            1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), nonce) != 1)
        return failure(AesGcmResult::Status::failed, "open setup");
    if (cipherLength > 0 &&
        EVP_DecryptUpdate(ctx.get(), bytes(plaintext), &written, cipher, static_cast<int>(cipherLength)) != 1)
        return failure(AesGcmResult::Status::failed, "open");
    // The expected tag has to be in place before the final step, which is where it is compared.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(aesGcmTagBytes), bytes(tag)) !=
        1)
        return failure(AesGcmResult::Status::failed, "open tag");
    // Decryption has already written plaintext that nothing vouches for yet. On a mismatch it is
    // overwritten and only the status goes back, so the caller never sees unverified bytes. A
    // wrong key and an altered box look the same here.
    if (EVP_DecryptFinal_ex(ctx.get(), bytes(plaintext) + written, &finalWritten) != 1) {
        ERR_clear_error();
        plaintext.fill('\0');
        return {AesGcmResult::Status::authenticationFailed, {}, QStringLiteral("authentication failure")};
    }
    plaintext.resize(written + finalWritten);
    return {AesGcmResult::Status::ok, std::move(plaintext), {}};
}

} // namespace hlv::crypto
