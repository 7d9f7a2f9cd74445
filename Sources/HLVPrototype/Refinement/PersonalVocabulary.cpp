#include "HLVPrototype/Refinement/PersonalVocabulary.h"

#include "HLVPlatform/Text/RegularExpression.h"
#include "HLVPlatform/Text/UnicodeText.h"

#include <QList>
#include <QStringView>

#include <optional>
#include <utility>

namespace hlv {

namespace {

// Spoken and written form of one line, or nothing for a line that is not a rule.
std::optional<std::pair<QString, QString>> parseRule(QStringView line) {
    qsizetype start = 0;
    while (start < line.size() && line[start] == QLatin1Char('='))
        ++start;
    const qsizetype cut = line.indexOf(QLatin1Char('='), start);
    if (cut < 0)
        return std::nullopt;
    const QStringView spoken = UnicodeText::trimmed(line.sliced(start, cut - start));
    const QStringView written = UnicodeText::trimmed(line.sliced(cut + 1));
    if (spoken.isEmpty() || written.isEmpty())
        return std::nullopt;
    return std::make_pair(spoken.toString(), written.toString());
}

} // namespace

QString PersonalVocabulary::apply(const QString& vocabulary, const QString& text) {
    QString result = text;
    for (QStringView line : QStringView(vocabulary).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const auto rule = parseRule(line);
        if (!rule)
            continue;
        const auto pattern = RegularExpression::compile(QStringLiteral("(?i)(?<![\\p{L}\\p{N}_])") +
                                                        RegularExpression::escapedPattern(rule->first) +
                                                        QStringLiteral("(?![\\p{L}\\p{N}_])"));
        if (!pattern)
            continue;
        // The written form is literal text: "$1" or a backslash in it is kept as typed.
        result = pattern->replaceAll(result, RegularExpression::escapedTemplate(rule->second));
    }
    return result;
}

} // namespace hlv
