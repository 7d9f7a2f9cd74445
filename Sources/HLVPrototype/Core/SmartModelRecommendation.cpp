/*
 * Picks a recommendation by counting the languages a profile can involve and testing the cases
 * from the most specific to the general one. The order of the tests matters, as the last return
 * takes whatever the earlier ones leave.
 */
#include "HLVPrototype/Core/SmartModelRecommendation.h"

namespace hlv {

SmartModelRecommendation
SmartModelRecommendation::forProfile(DictationLanguageMode mode, DictationLanguage singleLanguage,
                                     const std::vector<DictationLanguage>& selectedLanguages) {
    std::size_t languagesInPlay = 0;
    switch (mode) {
    case DictationLanguageMode::automaticAll:
        languagesInPlay = allCases<DictationLanguage>().size();
        break;
    case DictationLanguageMode::selected:
        // The list is counted as it stands: an empty one gives 0, and a repeated language counts
        // twice.
        languagesInPlay = selectedLanguages.size();
        break;
    case DictationLanguageMode::single:
        languagesInPlay = 1;
        break;
    }
    // The mode is tested too, because singleLanguage matters only in single mode; a selected list
    // holding just Russian gets the general recommendation below.
    if (mode == DictationLanguageMode::single && singleLanguage == DictationLanguage::russian)
        return {
            QStringLiteral("Recommended for Russian: SAGE 95M"),
            QStringLiteral("A compact Russian-specific correction candidate. Conservative mode uses only its "
                           "punctuation and capitalization while preserving the exact ASR words."),
            std::nullopt};
    if (mode == DictationLanguageMode::automaticAll || languagesInPlay >= 2)
        return {QStringLiteral("Recommended for mixed languages: Gemma 4 E2B Q4"),
                QStringLiteral(
                    "Use a multilingual model in Conservative mode. Halvane projects punctuation onto the "
                    "original ASR words, so a model cannot remove or replace them."),
                SmartLocalModel::gemma4E2B};
    // Reached by a single language other than Russian and by a selected list of none or one.
    return {
        QStringLiteral("Recommended model: Gemma 4 E2B Q4"),
        QStringLiteral("No language-specific corrector has passed Halvane's benchmark for this profile yet. "
                       "Conservative mode preserves the raw wording."),
        SmartLocalModel::gemma4E2B};
}

} // namespace hlv
