/*
 * Deletes the listed phrases with one combined pattern, then runs an ordered series of cleanups
 * over the gaps. Both the pattern and the cleanups are built on first use and shared by later
 * calls.
 */
#include "HLVPrototype/Refinement/FillerWordRemoval.h"

#include "HLVPlatform/Text/RegularExpression.h"
#include "HLVPlatform/Text/UnicodeText.h"

#include <algorithm>
#include <vector>

namespace hlv {

namespace {

// Regex alternation takes the first branch that fits, so longer phrases go first; otherwise a
// phrase that begins another one would win and leave the rest behind.
std::optional<RegularExpression> makeFillerPattern() {
    QStringList ordered = FillerWordRemoval::fillers();
    std::stable_sort(ordered.begin(), ordered.end(), [](const QString& a, const QString& b) {
        return UnicodeText::graphemeCount(a) > UnicodeText::graphemeCount(b);
    });
    QStringList alternatives;
    // The escaped space inside a phrase is widened, so "you know" also matches across several
    // blanks or a line break.
    for (const QString& phrase : ordered)
        alternatives << RegularExpression::escapedPattern(phrase).replace(QStringLiteral("\\ "),
                                                                          QStringLiteral("\\s+"));
    // The lookarounds demand that no letter, digit or underscore touches the phrase, which keeps
    // "um" from matching in "album" or "umbrella".
    return RegularExpression::compile(QStringLiteral("(?i)(?<![\\p{L}\\p{N}_])(?:") +
                                      alternatives.join(QLatin1Char('|')) +
                                      QStringLiteral(")(?![\\p{L}\\p{N}_])"));
}

struct Cleanup {
    RegularExpression pattern;
    QString replacement;
};

// The steps depend on their order, each working on the result of the one before. A pattern that
// does not compile is left out and the rest still run.
std::vector<Cleanup> makeCleanups() {
    std::vector<Cleanup> out;
    const std::pair<QString, QString> steps[] = {
        {QStringLiteral("\\s+"), QStringLiteral(" ")},
        {QStringLiteral("\\s+([,.;:!?])"), QStringLiteral("$1")},
        // Runs of commas are merged before the opening punctuation goes, so removing
        // "Ну, короче," from the front cannot leave a comma behind.
        {QStringLiteral(",(?:\\s*,)+"), QStringLiteral(",")},
        {QStringLiteral("^\\s*(?:[,.;:]\\s*)+"), QString()},
    };
    for (const auto& [pattern, replacement] : steps)
        if (auto compiled = RegularExpression::compile(pattern))
            out.push_back({std::move(*compiled), replacement});
    return out;
}

} // namespace

const QStringList& FillerWordRemoval::fillers() {
    static const QStringList list = {
        QStringLiteral("как бы"),  QStringLiteral("в общем"), QStringLiteral("короче"),
        QStringLiteral("типа"),    QStringLiteral("значит"),  QStringLiteral("ну"),
        QStringLiteral("ээ"),      QStringLiteral("эм"),      QStringLiteral("you know"),
        QStringLiteral("kind of"), QStringLiteral("sort of"), QStringLiteral("basically"),
        QStringLiteral("um"),      QStringLiteral("uh"),
    };
    return list;
}

// "Ну, короче, пошли" becomes ", , пошли", then ",, пошли", then ", пошли", then "пошли", and is
// returned as "Пошли". The cleanups and the capital also apply to a text without fillers, whose
// line breaks turn into spaces.
QString FillerWordRemoval::apply(const QString& text) {
    static const std::optional<RegularExpression> fillerPattern = makeFillerPattern();
    static const std::vector<Cleanup> cleanups = makeCleanups();
    if (!fillerPattern)
        return text;

    QString result = fillerPattern->replaceAll(text, QString());
    for (const Cleanup& step : cleanups)
        result = step.pattern.replaceAll(result, step.replacement);
    const QStringView trimmed = UnicodeText::trimmed(result);
    if (trimmed.isEmpty())
        return text;
    return UnicodeText::uppercasingFirstCharacter(trimmed);
}

} // namespace hlv
