#include "HLVPlatform/Text/RegularExpression.h"

#include <unicode/regex.h>
#include <unicode/utext.h>

namespace hlv {

namespace {
const UChar* uchars(QStringView text) {
    return reinterpret_cast<const UChar*>(text.utf16());
}

icu::UnicodeString alias(const QString& text) {
    return icu::UnicodeString(false, uchars(text), static_cast<int32_t>(text.size()));
}
} // namespace

struct RegularExpression::Compiled {
    std::unique_ptr<icu::RegexPattern> pattern;
};

std::optional<RegularExpression> RegularExpression::compile(const QString& pattern, QString* errorMessage) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(alias(pattern), 0, parseError, status));
    if (U_FAILURE(status) || !compiled) {
        if (errorMessage)
            *errorMessage = QStringLiteral("%1 at offset %2")
                                .arg(QString::fromLatin1(u_errorName(status)))
                                .arg(parseError.offset);
        return std::nullopt;
    }
    auto holder = std::make_shared<Compiled>();
    holder->pattern = std::move(compiled);
    return RegularExpression(std::move(holder), pattern);
}

QString RegularExpression::replaceAll(const QString& text, const QString& replacementTemplate) const {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input = alias(text);
    std::unique_ptr<icu::RegexMatcher> matcher(m_compiled->pattern->matcher(input, status));
    if (U_FAILURE(status) || !matcher)
        return text;
    const icu::UnicodeString result = matcher->replaceAll(alias(replacementTemplate), status);
    if (U_FAILURE(status))
        return text;
    return QString(reinterpret_cast<const QChar*>(result.getBuffer()), result.length());
}

bool RegularExpression::containsMatch(const QString& text) const {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input = alias(text);
    std::unique_ptr<icu::RegexMatcher> matcher(m_compiled->pattern->matcher(input, status));
    if (U_FAILURE(status) || !matcher)
        return false;
    const bool found = matcher->find(status);
    return U_SUCCESS(status) && found;
}

QString RegularExpression::escapedPattern(QStringView literal) {
    QString out;
    out.reserve(literal.size() * 2);
    for (QChar ch : literal) {
        const char16_t u = ch.unicode();
        const bool asciiSymbol = u >= 0x20 && u < 0x7F && !ch.isLetterOrNumber();
        if (asciiSymbol)
            out += QLatin1Char('\\');
        out += ch;
    }
    return out;
}

QString RegularExpression::escapedTemplate(QStringView literal) {
    QString out;
    out.reserve(literal.size() + 4);
    for (QChar ch : literal) {
        if (ch == QLatin1Char('$') || ch == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        out += ch;
    }
    return out;
}

} // namespace hlv
