/*
 * Checks, cuts and converts UTF-8 held as raw bytes. Validation and strict conversion both rest on
 * one decoder that measures a single sequence at a time.
 */
#include "HLVPlatform/Util/Utf8.h"

namespace hlv::Utf8 {

namespace {

// Length of the well-formed sequence at bytes[i], or 0 when it is malformed or cut short.
std::size_t sequenceLength(std::string_view bytes, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80)
        return 1;
    std::size_t len;
    char32_t cp;
    // C0 and C1 could only start overlong forms, and F5 upwards would pass U+10FFFF, so neither is
    // accepted as a lead byte.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (i + len > bytes.size())
        return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(bytes[i + k]);
        if ((b & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, and F4 90 80 80 to
    // 0x110000.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

} // namespace

bool isValid(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto len = sequenceLength(bytes, i);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

std::string truncate(std::string_view bytes, std::size_t maxBytes) {
    if (bytes.size() <= maxBytes)
        return std::string(bytes);
    // bytes[end] is the first byte dropped. Cutting 61 E2 82 AC to 3 bytes steps back from AC and
    // 82 to E2, leaving only 61.
    std::size_t end = maxBytes;
    // Step back over continuation bytes to the start of the cut code point.
    while (end > 0 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80)
        --end;
    return std::string(bytes.substr(0, end));
}

bool toQString(std::string_view bytes, QString& out) {
    // On failure out keeps its former value.
    if (!isValid(bytes))
        return false;
    out = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    return true;
}

QString singleLine(const QString& text) {
    QString out = text;
    // Replacement is one for one, so CR LF becomes two spaces and the length stays the same.
    for (auto& ch : out) {
        if (ch.category() == QChar::Other_Control || ch == QChar::LineSeparator ||
            ch == QChar::ParagraphSeparator)
            ch = QLatin1Char(' ');
    }
    return out;
}

} // namespace hlv::Utf8
