#pragma once

#include "HLVPlatform/Language/DominantLanguageRecognizer.h"

#include <QString>

namespace hlv {

enum class RefinementLanguage {
    russian, // treated as Russian
    english, // Latin letters only
    mixed,   // both scripts, Latin dominant
    none,    // no letter of either script
};

// Classifies a text by the Cyrillic and ASCII Latin letters it holds; the recogniser breaks
// the tie for texts that hold both.
class TextLanguageRouter {
public:
    TextLanguageRouter() = delete;

    struct ScriptWordCounts {
        int cyrillic = 0;
        int latin = 0;
        bool operator==(const ScriptWordCounts&) const = default;
    };

    static RefinementLanguage classify(const QString& text, const DominantLanguageRecognizer& recognizer);
    static RefinementLanguage classify(const QString& text);
    static ScriptWordCounts scriptWordCounts(const QString& text);

    static bool isCyrillicLetter(char32_t scalar) { return scalar >= 0x0400 && scalar <= 0x052F; }
    static bool isLatinLetter(char32_t scalar) {
        return (scalar >= U'A' && scalar <= U'Z') || (scalar >= U'a' && scalar <= U'z');
    }
};

} // namespace hlv
