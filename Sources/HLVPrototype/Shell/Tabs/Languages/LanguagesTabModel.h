#pragma once

#include "HLVPrototype/Core/SettingValueTypes.h"

#include <QString>

#include <vector>

namespace hlv {

class SettingsViewModel;

// The Languages tab: the recognition mode, the single language, and the searchable grid of
// languages with its count line. It keeps nothing; the settings hold the choice and the window
// holds the search text. Main thread only.
class LanguagesTabModel {
public:
    explicit LanguagesTabModel(SettingsViewModel& view);

    static QString title(DictationLanguageMode mode);

    // The languages whose title or code contains `search`, ignoring case, in enumeration
    // order; all of them for an empty search. The search is used as typed, spaces included.
    static std::vector<DictationLanguage> filteredLanguages(const QString& search);
    std::vector<DictationLanguage> filteredLanguages() const;

    struct Cell {
        DictationLanguage language{};
        QString title;
        QString code; // upper-case
        bool selected = false;
        QString symbol;
    };
    std::vector<Cell> cells() const;
    // The line under the grid; it counts the whole selection, not the filtered cells.
    QString countLine() const;

    DictationLanguageMode mode() const;
    void setMode(DictationLanguageMode mode);
    void setSingleLanguage(DictationLanguage language);
    void setSearch(const QString& search);
    // A click on a cell: the only selected language stays selected.
    void toggle(DictationLanguage language);

    static constexpr const char* singleLanguageNote =
        "The current speech engine uses this as a writing-system hint, not a guaranteed language lock. "
        "English can help prevent accented English from appearing in Cyrillic. Switch back to automatic "
        "or multiple languages for mixed dictation.";
    static constexpr const char* automaticTitle = "All 28 languages enabled";
    static constexpr const char* automaticDescription = "Best when your language mix changes frequently.";

private:
    SettingsViewModel& m_view;
};

} // namespace hlv
