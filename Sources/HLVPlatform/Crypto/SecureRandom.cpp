/*
 * Draws random bytes from OpenSSL, refusing a negative count or one above INT_MAX, the largest
 * length RAND_bytes can take; zero gives an empty array.
 */
#include "HLVPlatform/Crypto/SecureRandom.h"

#include <openssl/rand.h>

#include <climits>

namespace hlv::crypto {

std::optional<QByteArray> secureRandomBytes(qsizetype count) {
    if (count < 0 || count > INT_MAX)
        return std::nullopt;
    QByteArray bytes(count, Qt::Uninitialized);
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
        return std::nullopt;
    return bytes;
}

} // namespace hlv::crypto
