/*
 * Runs ICU regular expressions over Qt strings. compile() builds a pattern that copies of the
 * object share, and the matching methods each create a matcher of their own over an alias of the
 * text, so no match state stays in the object. When there is no pattern or ICU reports an error,
 * replaceAll() returns its input and the tests and searches report no match. The two escaping
 * functions prepare literal text for use as a pattern or as a template.
 */
#include "HLVPlatform/Text/RegularExpression.h"

#include <unicode/regex.h>
#include <unicode/utext.h>

namespace hlv {

// Defined here so that the header needs no ICU types.
struct RegularExpression::Compiled {
    std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {
// QChar and UChar are both 16-bit UTF-16 units, so the characters can be viewed in place.
const UChar* uchars(QStringView text) {
    return reinterpret_cast<const UChar*>(text.utf16());
}

// Shares the characters instead of copying them, so the QString must outlive the result and stay
// unchanged. The false says that the text is not promised to be zero-terminated.
icu::UnicodeString alias(const QString& text) {
    return icu::UnicodeString(false, uchars(text), static_cast<int32_t>(text.size()));
}

// None for a pattern that did not compile.
std::unique_ptr<icu::RegexMatcher> matcherFor(const icu::RegexPattern* pattern,
                                              const icu::UnicodeString& input) {
    if (!pattern)
        return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    // The matcher keeps a reference to the input, so callers hold the UnicodeString in a local
    // variable that lives as long as the matcher.
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
    if (U_FAILURE(status))
        return nullptr;
    return matcher;
}
} // namespace

// errorMessage may be null and is written only on failure.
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

// On failure m_compiled stays null, which isValid() reports, while pattern() still returns the
// source.
RegularExpression::RegularExpression(const QString& pattern) : m_source(pattern) {
    if (auto compiled = compile(pattern))
        m_compiled = std::move(compiled->m_compiled);
}

// With pattern "(a)b" and template "$1-", "abab" becomes "a-a-". If ICU rejects the template while
// replacing, the text comes back unchanged rather than half replaced.
QString RegularExpression::replaceAll(const QString& text, const QString& replacementTemplate) const {
    const icu::UnicodeString input = alias(text);
    const auto matcher = matcherFor(m_compiled ? m_compiled->pattern.get() : nullptr, input);
    if (!matcher)
        return text;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString result = matcher->replaceAll(alias(replacementTemplate), status);
    if (U_FAILURE(status))
        return text;
    return QString(reinterpret_cast<const QChar*>(result.getBuffer()), result.length());
}

bool RegularExpression::containsMatch(const QString& text) const {
    return firstMatch(text).has_value();
}

// Pattern "a+" matches part of "aab" but not the whole, so this returns false where
// containsMatch() returns true.
bool RegularExpression::matchesWhole(const QString& text) const {
    const icu::UnicodeString input = alias(text);
    const auto matcher = matcherFor(m_compiled ? m_compiled->pattern.get() : nullptr, input);
    if (!matcher)
        return false;
    UErrorCode status = U_ZERO_ERROR;
    const bool matched = matcher->matches(status);
    return U_SUCCESS(status) && matched;
}

// The end is exclusive: "b+" in "abbc" gives {1, 3}. ICU counts in UTF-16 units here, so the
// offsets fit the QString directly.
std::optional<RegularExpression::Span> RegularExpression::firstMatch(const QString& text) const {
    const icu::UnicodeString input = alias(text);
    const auto matcher = matcherFor(m_compiled ? m_compiled->pattern.get() : nullptr, input);
    if (!matcher)
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    if (!matcher->find(status) || U_FAILURE(status))
        return std::nullopt;
    const Span span{matcher->start(status), matcher->end(status)};
    if (U_FAILURE(status))
        return std::nullopt;
    return span;
}

QStringList RegularExpression::allMatches(const QString& text) const {
    QStringList found;
    const icu::UnicodeString input = alias(text);
    const auto matcher = matcherFor(m_compiled ? m_compiled->pattern.get() : nullptr, input);
    if (!matcher)
        return found;
    UErrorCode status = U_ZERO_ERROR;
    // find() moves past an empty match by itself, so a pattern such as "b*" cannot hold the loop
    // in place. An error ends the search and keeps the matches found so far.
    while (matcher->find(status) && U_SUCCESS(status)) {
        const int32_t start = matcher->start(status);
        const int32_t end = matcher->end(status);
        if (U_FAILURE(status))
            break;
        found << text.mid(start, end - start);
    }
    return found;
}

QString RegularExpression::escapedPattern(QStringView literal) {
    QString out;
    out.reserve(literal.size() * 2);
    for (QChar ch : literal) {
        const char16_t u = ch.unicode();
        // Letters and digits must stay bare, because a backslash gives many of them a meaning of
        // their own: "\d" is any digit.
        const bool asciiSymbol = u >= 0x20 && u < 0x7F && !ch.isLetterOrNumber();
        if (asciiSymbol)
            out += QLatin1Char('\\');
        out += ch;
    }
    return out;
}

// "$5" becomes "\$5", which inserts the price instead of referring to group 5.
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
