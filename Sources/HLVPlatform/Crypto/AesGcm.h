#pragma once

#include <QByteArray>
#include <QString>

namespace hlv::crypto {

// AES-256-GCM with a 96-bit random nonce, a 128-bit tag and no additional data. The sealed
// form is the "combined box": nonce, then ciphertext (as long as the plaintext), then tag.
inline constexpr qsizetype aesGcmKeyBytes = 32;
inline constexpr qsizetype aesGcmNonceBytes = 12;
inline constexpr qsizetype aesGcmTagBytes = 16;
inline constexpr qsizetype aesGcmBoxOverhead = aesGcmNonceBytes + aesGcmTagBytes;

struct AesGcmResult {
    enum class Status {
        ok,
        invalidKeySize,       // the key is not 32 bytes
        boxTooShort,          // shorter than nonce + tag
        authenticationFailed, // the tag does not verify
        failed,               // the library or the random generator failed
    };
    Status status = Status::failed;
    QByteArray data; // the combined box after sealing, the plaintext after opening
    QString error;   // empty when ok
    explicit operator bool() const { return status == Status::ok; }
};

AesGcmResult aesGcmSeal(const QByteArray& key, const QByteArray& plaintext);
AesGcmResult aesGcmOpen(const QByteArray& key, const QByteArray& combinedBox);

} // namespace hlv::crypto
