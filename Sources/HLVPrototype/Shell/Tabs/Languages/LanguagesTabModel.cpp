/*
 * Answers what the Languages tab shows and passes its choices on. The search text comes from the
 * view model and narrows the cells, while modes and selected languages come from the settings, so
 * each call to cells() gives a fresh snapshot. The setters only forward and return nothing; a
 * caller learns of the result by reading again.
 */
#include "HLVPrototype/Shell/Tabs/Languages/LanguagesTabModel.h"

#include "HLVPrototype/Settings/SettingsRepository.h"
#include "HLVPrototype/Shell/Tabs/SettingsViewModel.h"

namespace hlv {

LanguagesTabModel::LanguagesTabModel(SettingsViewModel& view) : m_view(view) {}

QString LanguagesTabModel::title(DictationLanguageMode mode) {
    switch (mode) {
    case DictationLanguageMode::automaticAll:
        return QStringLiteral("Automatic detection \u00b7 all languages");
    case DictationLanguageMode::selected:
        return QStringLiteral("Selected languages");
    case DictationLanguageMode::single:
        return QStringLiteral("Single language");
    }
    // Reached only by a value outside the three cases, which gets an empty title.
    return {};
}

std::vector<DictationLanguage> LanguagesTabModel::filteredLanguages(const QString& search) {
    const auto& all = allCases<DictationLanguage>();
    // A shortcut with the same result as the loop, since every string contains the empty one.
    if (search.isEmpty())
        return all;
    std::vector<DictationLanguage> kept;
    // A hit anywhere in the title or the raw value is enough, so "en" also keeps a language with
    // those letters in the middle of its title. The hlv:: prefix is needed because the member
    // title(), which takes a mode, hides the free function.
    for (DictationLanguage language : all)
        if (hlv::title(language).contains(search, Qt::CaseInsensitive) ||
            rawValue(language).contains(search, Qt::CaseInsensitive))
            kept.push_back(language);
    return kept;
}

std::vector<DictationLanguage> LanguagesTabModel::filteredLanguages() const {
    return filteredLanguages(m_view.languageSearch());
}

std::vector<LanguagesTabModel::Cell> LanguagesTabModel::cells() const {
    const SettingsRepository& settings = m_view.settings();
    std::vector<Cell> cells;
    for (DictationLanguage language : filteredLanguages()) {
        const bool selected = settings.isLanguageSelected(language);
        // Upper case is for display only; the search compares the raw value.
        cells.push_back(Cell{language, hlv::title(language), rawValue(language).toUpper(), selected,
                             selected ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("circle")});
    }
    return cells;
}

QString LanguagesTabModel::countLine() const {
    // Counts the whole selection, including languages that the search hides. Zero takes the
    // general sentence too and reads "0 selected".
    const std::size_t count = m_view.settings().selectedLanguages().size();
    if (count == 1)
        return QStringLiteral("One language selected \u00b7 its writing-system hint is passed to the speech "
                              "engine. Recognition is not guaranteed to stay in that language.");
    return QString::number(count) +
           QStringLiteral(" selected \u00b7 the current speech engine still detects across all supported "
                          "languages; this list does not restrict recognition. For accented English "
                          "appearing in Cyrillic, try Single language \u2192 English.");
}

DictationLanguageMode LanguagesTabModel::mode() const {
    return m_view.settings().languageMode();
}

void LanguagesTabModel::setMode(DictationLanguageMode mode) {
    m_view.settings().setLanguageMode(mode);
}

void LanguagesTabModel::setSingleLanguage(DictationLanguage language) {
    m_view.settings().setSingleLanguage(language);
}

void LanguagesTabModel::setSearch(const QString& search) {
    m_view.setLanguageSearch(search);
}

void LanguagesTabModel::toggle(DictationLanguage language) {
    m_view.settings().toggleLanguage(language);
}

} // namespace hlv
