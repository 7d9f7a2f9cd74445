/*
 * Writes a digest as text, two characters per byte; the QByteArray overload forwards data and
 * length, so zero bytes inside the input count.
 */
#include "TestSupport/Sha256Hex.h"

#include <openssl/sha.h>

namespace hlv::test {

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest) {
        // High half first: 0xA7 gives 'a', then '7'.
        text += hex[byte >> 4];
        text += hex[byte & 15];
    }
    return text;
}

QString sha256Hex(const QByteArray& bytes) {
    return QString::fromStdString(sha256Hex(std::string_view(bytes.constData(), bytes.size())));
}

} // namespace hlv::test
