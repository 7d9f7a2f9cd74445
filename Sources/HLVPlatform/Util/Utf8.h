#pragma once

#include <QString>

#include <string>
#include <string_view>

namespace hlv::Utf8 {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool isValid(std::string_view bytes);
// At most `maxBytes` bytes, never cutting a code point in two.
std::string truncate(std::string_view bytes, std::size_t maxBytes);
// Strict conversion: nothing is replaced silently. False when the bytes are not valid UTF-8.
bool toQString(std::string_view bytes, QString& out);
// Collapses CR, LF and other control characters to spaces so a value fits a one-line record.
QString singleLine(const QString& text);

} // namespace hlv::Utf8
