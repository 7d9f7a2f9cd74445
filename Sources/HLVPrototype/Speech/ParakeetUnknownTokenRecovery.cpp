/*
 * Replaces each "<unk>" marker in a transcript with ё or Ё, or removes it. The text is widened to
 * UTF-32 so that one element is one code point, and the letters of the whole text are counted by
 * script once. A single left-to-right pass then settles each marker by the forced language or,
 * without one, by its neighbours and that count.
 */
#include "HLVPrototype/Speech/ParakeetUnknownTokenRecovery.h"

#include "HLVPlatform/Text/RegularExpression.h"

#include <QChar>

#include <string>

namespace hlv {

namespace {

const std::u32string kMarker = U"<unk>";

bool isCyrillic(char32_t c) {
    return c >= 0x0400 && c <= 0x04FF;
}
bool isAsciiLetter(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isWhiteSpace(char32_t c) {
    return QChar::isSpace(uint(c));
}

std::u32string scalars(const QString& text) {
    const QList<uint> ucs4 = text.toUcs4();
    return std::u32string(ucs4.begin(), ucs4.end());
}

QString fromScalars(const std::u32string& text) {
    return QString::fromUcs4(text.data(), qsizetype(text.size()));
}

} // namespace

QString ParakeetUnknownTokenRecovery::apply(const QString& text,
                                            const std::optional<QString>& forcedLanguage) {
    // Text without a marker goes back untouched, so the blank collapsing and trimming at the end
    // do not apply to it.
    if (!text.contains(QStringLiteral("<unk>")))
        return text;
    const std::u32string input = scalars(text);

    // Which script the whole text leans to, markers left out.
    int cyrillic = 0, latin = 0;
    {
        std::u32string stripped = input;
        // Markers go before counting because each would add three Latin letters: "да <unk>" would
        // count 2 to 3 and lean Latin. The search resumes at `at` since erasing moves the
        // following text there.
        for (size_t at = stripped.find(kMarker); at != std::u32string::npos; at = stripped.find(kMarker, at))
            stripped.erase(at, kMarker.size());
        for (char32_t c : stripped) {
            if (isCyrillic(c))
                ++cyrillic;
            else if (isAsciiLetter(c))
                ++latin;
        }
    }
    // A tie leans Cyrillic, but text with no letters of either script does not, so a lone "<unk>"
    // is dropped when no language is forced.
    const bool prefersCyrillic = cyrillic > 0 && cyrillic >= latin;

    std::u32string out;
    size_t position = 0;
    for (size_t at = input.find(kMarker, position); at != std::u32string::npos;
         at = input.find(kMarker, position)) {
        out.append(input, position, at - position);
        // Neighbours come from `input`, not `out`: in "е<unk><unk>" the second marker sees '>'
        // before it and is settled by the script count.
        const std::optional<char32_t> previous = at > 0 ? std::optional(input[at - 1]) : std::nullopt;
        const size_t after = at + kMarker.size();
        const std::optional<char32_t> next =
            after < input.size() ? std::optional(input[after]) : std::nullopt;
        bool replace;
        // A forced language overrides the context: with anything but exactly "ru", even a marker
        // between Cyrillic letters is dropped.
        if (forcedLanguage)
            replace = *forcedLanguage == QStringLiteral("ru");
        else
            replace = (previous && isCyrillic(*previous)) || (next && isCyrillic(*next)) || prefersCyrillic;
        if (replace)
            out.push_back(isSentenceStart(input.substr(0, at)) ? U'\u0401' : U'\u0451');
        position = after;
    }
    out.append(input, position, std::u32string::npos);

    // Dropping the marker in "a <unk> b" leaves two spaces, which become one here; line breaks
    // inside the text stay.
    static const RegularExpression runs(QStringLiteral("[\\t ]{2,}"));
    return runs.replaceAll(fromScalars(out), QStringLiteral(" ")).trimmed();
}

// Decides the letter's case from the text before the marker: "Да. " gives a capital, "так, " does
// not, and a prefix that is empty or only white space counts as a start.
bool ParakeetUnknownTokenRecovery::isSentenceStart(const std::u32string& prefix) {
    size_t end = prefix.size();
    while (end > 0 && isWhiteSpace(prefix[end - 1]))
        --end;
    if (end == 0)
        return true;
    const char32_t last = prefix[end - 1];
    return last == U'.' || last == U'!' || last == U'?';
}

} // namespace hlv
