#pragma once

#include <QByteArray>
#include <QString>

#include <string>
#include <string_view>

namespace hlv::test {

// The SHA-256 of `bytes` as 64 lower-case hexadecimal characters. Computed with OpenSSL's
// one-shot digest, not the app's own hasher, so that tests check that hasher against another.
std::string sha256Hex(std::string_view bytes);
inline std::string sha256Hex(const char* text) {
    return sha256Hex(std::string_view(text));
}
QString sha256Hex(const QByteArray& bytes);

} // namespace hlv::test
