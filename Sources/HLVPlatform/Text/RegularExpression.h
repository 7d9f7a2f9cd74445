#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

#include <memory>
#include <optional>

namespace hlv {

// An ICU regular expression; ICU is the one regular-expression engine of the app and its workers.
// The compiled pattern is immutable and may be shared between threads; every operation makes
// its own matcher.
class RegularExpression {
public:
    // Where a match starts and ends, in UTF-16 units of the text.
    struct Span {
        qsizetype start = 0;
        qsizetype end = 0;
        bool operator==(const Span&) const = default;
    };

    // Nothing when the pattern does not compile.
    static std::optional<RegularExpression> compile(const QString& pattern, QString* errorMessage = nullptr);
    // A pattern written into the code. One that does not compile (a fault of that code) matches
    // nothing, and replaceAll leaves the text as it is.
    explicit RegularExpression(const QString& pattern);

    bool isValid() const { return m_compiled != nullptr; }
    // Every match replaced by the template: "$n" is a group, a backslash quotes the next character.
    QString replaceAll(const QString& text, const QString& replacementTemplate) const;
    bool containsMatch(const QString& text) const;
    // The whole text matches, not only a part of it.
    bool matchesWhole(const QString& text) const;
    std::optional<Span> firstMatch(const QString& text) const;
    // The text of every match, left to right.
    QStringList allMatches(const QString& text) const;
    const QString& pattern() const { return m_source; }

    // The text as a pattern that matches it literally. Every ASCII character other than a
    // letter or digit is quoted, the blank included, so "a b" becomes "a\ b".
    static QString escapedPattern(QStringView literal);
    // The text as a replacement template that inserts it literally ("$" and "\" quoted).
    static QString escapedTemplate(QStringView literal);

private:
    struct Compiled;
    RegularExpression(std::shared_ptr<const Compiled> compiled, QString source)
        : m_compiled(std::move(compiled)), m_source(std::move(source)) {}
    std::shared_ptr<const Compiled> m_compiled;
    QString m_source;
};

} // namespace hlv
