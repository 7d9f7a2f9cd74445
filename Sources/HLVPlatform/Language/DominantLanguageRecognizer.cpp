/*
 * Turns a text into UTF-8, asks CLD2 for its main language and answers with that language's code.
 * Every unclear case, from empty input to an unknown language or a missing code, becomes nullopt.
 */
#include "HLVPlatform/Language/DominantLanguageRecognizer.h"

#include <cld2/public/compact_lang_det.h>

namespace hlv {

std::optional<QString> Cld2LanguageRecognizer::dominantLanguage(const QString& text) const {
    const QByteArray utf8 = text.toUtf8();
    if (utf8.isEmpty())
        return std::nullopt;
    CLD2::Language top3[3];
    int percent3[3];
    int textBytes = 0;
    bool reliable = false;
    // The extended summary answers UNKNOWN_LANGUAGE instead of guessing English.
    const CLD2::Language language = CLD2::ExtDetectLanguageSummary(
        utf8.constData(), static_cast<int>(utf8.size()), true, top3, percent3, &textBytes, &reliable);
    if (language == CLD2::UNKNOWN_LANGUAGE)
        return std::nullopt;
    const char* code = CLD2::LanguageCode(language);
    if (!code || !*code)
        return std::nullopt;
    return QString::fromLatin1(code);
}

std::shared_ptr<const DominantLanguageRecognizer> Cld2LanguageRecognizer::shared() {
    // Built on first use; C++ makes this initialisation thread-safe, so callers on several threads
    // share one instance.
    static const auto instance = std::make_shared<const Cld2LanguageRecognizer>();
    return instance;
}

} // namespace hlv
