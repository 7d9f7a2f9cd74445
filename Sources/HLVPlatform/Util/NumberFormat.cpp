/*
 * Turns doubles into text with std::to_chars, which without a precision argument gives the
 * shortest digits that read back as the same value and ignores the locale.
 */
#include "HLVPlatform/Util/NumberFormat.h"

#include <array>
#include <charconv>
#include <cmath>

namespace hlv {

std::string shortestRoundTrip(double value) {
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), result.ptr);
}

std::string describeDouble(double value) {
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    // Zero must be caught here: its magnitude is below 1e-4, so it would otherwise come out in
    // exponent form.
    if (value == 0)
        return std::signbit(value) ? "-0.0" : "0.0";
    std::array<char, 64> buffer{};
    const double magnitude = std::fabs(value);
    if (magnitude < 1e-4 || magnitude >= 1e16) {
        auto result =
            std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
        std::string text(buffer.data(), result.ptr);
        // to_chars writes "1e-05" already; keep its two-digit exponent.
        return text;
    }
    auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    std::string text(buffer.data(), result.ptr);
    // Fixed form writes 3.0 as "3", which becomes "3.0"; 0.25 already has its point and stays.
    if (text.find('.') == std::string::npos)
        text += ".0";
    return text;
}

} // namespace hlv
