/*
 * Chooses the language route for a text from the letters in it. A text with one script or none is
 * settled by the letter scan alone. Only a text with both goes to the recogniser, and only if that
 * does not answer Russian are the words counted.
 */
#include "HLVPrototype/Refinement/TextLanguageRouter.h"

#include "HLVPlatform/Text/UnicodeText.h"

#include <QList>
#include <QStringView>

namespace hlv {

namespace {

struct LetterPresence {
    bool cyrillic = false;
    bool latin = false;
};

LetterPresence lettersIn(QStringView text) {
    LetterPresence found;
    // Goes through whole code points, so a surrogate pair is tested as one character.
    for (char32_t scalar : text.toUcs4()) {
        found.cyrillic = found.cyrillic || TextLanguageRouter::isCyrillicLetter(scalar);
        found.latin = found.latin || TextLanguageRouter::isLatinLetter(scalar);
        if (found.cyrillic && found.latin)
            break;
    }
    return found;
}

} // namespace

RefinementLanguage TextLanguageRouter::classify(const QString& text) {
    return classify(text, *Cld2LanguageRecognizer::shared());
}

RefinementLanguage TextLanguageRouter::classify(const QString& text,
                                                const DominantLanguageRecognizer& recognizer) {
    if (text.isEmpty())
        return RefinementLanguage::none;
    const LetterPresence found = lettersIn(text);
    // Digits and letters such as é belong to neither script, so "123" gives none.
    if (!found.cyrillic)
        return found.latin ? RefinementLanguage::english : RefinementLanguage::none;
    if (!found.latin)
        return RefinementLanguage::russian;
    if (recognizer.dominantLanguage(text) == QStringLiteral("ru"))
        return RefinementLanguage::russian;
    const ScriptWordCounts counts = scriptWordCounts(text);
    // A tie goes to Russian: two Cyrillic and two Latin words give russian, one and two give
    // mixed.
    return counts.cyrillic >= counts.latin ? RefinementLanguage::russian : RefinementLanguage::mixed;
}

TextLanguageRouter::ScriptWordCounts TextLanguageRouter::scriptWordCounts(const QString& text) {
    ScriptWordCounts counts;
    for (QStringView word : UnicodeText::words(text)) {
        const LetterPresence found = lettersIn(word);
        // A word with letters of both scripts counts once on each side.
        counts.cyrillic += found.cyrillic ? 1 : 0;
        counts.latin += found.latin ? 1 : 0;
    }
    return counts;
}

} // namespace hlv
