#pragma once

#include <QByteArray>

#include <optional>

namespace hlv::crypto {

// `count` bytes from the cryptographically secure generator, or nothing when it fails.
std::optional<QByteArray> secureRandomBytes(qsizetype count);

} // namespace hlv::crypto
