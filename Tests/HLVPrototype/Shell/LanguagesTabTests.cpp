/*
 * Checks the language choice from the filter and the count line up to the page with its real
 * widgets. Settings hold the mode and the selection, the view model holds the search text, and the
 * tab model and the page read both. Tests change one end, through a click, a signal or a setter,
 * and look at the other. The last test puts the tab inside the whole settings view to see that the
 * search outlives a change of mode and tab.
 */
#include "HLVPrototype/Shell/Tabs/Languages/LanguagesPage.h"
#include "HLVPrototype/Shell/Tabs/Languages/LanguagesTabModel.h"
#include "HLVPrototype/Shell/Windows/SettingsView.h"
#include "SettingsRig.h"
#include "TabPicture.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include <gtest/gtest.h>

using namespace hlv;
using namespace hlv::test;

namespace {

using L = DictationLanguage;

// Turns languages into their raw codes, keeping the order, so that a failed comparison prints
// readable text.
QStringList codes(const std::vector<DictationLanguage>& languages) {
    QStringList out;
    for (DictationLanguage language : languages)
        out << rawValue(language);
    return out;
}

// The model is built on the view model, so the view has to be declared before it.
struct LanguagesRig : SettingsRig {
    std::unique_ptr<SettingsViewModel> view = makeViewModel();
    LanguagesTabModel model{*view};

    // Writes straight to the settings and so goes round the rule in toggle() that guards the last
    // language.
    void select(std::vector<DictationLanguage> languages) {
        settings.setLanguageMode(DictationLanguageMode::selected);
        settings.setSelectedLanguages(languages);
    }
};

} // namespace

TEST(LanguagesTab, ModeTitles) {
    EXPECT_EQ(LanguagesTabModel::title(DictationLanguageMode::automaticAll),
              QString::fromUtf8("Automatic detection \u00b7 all languages"));
    EXPECT_EQ(LanguagesTabModel::title(DictationLanguageMode::selected), "Selected languages");
    EXPECT_EQ(LanguagesTabModel::title(DictationLanguageMode::single), "Single language");
}

// Titles and codes both match, in any letter case, in enumeration order; the search is not trimmed.
TEST(LanguagesTab, FilterTable) {
    // This search finds en by its code, but fr and sl only by their titles, as neither code
    // contains it. In the same way SL finds sk by title and sl by code.
    const QString en = QStringLiteral("e") + QStringLiteral("n");
    const struct {
        QString search;
        QStringList expected;
    } cases[] = {
        {en, {"en", "fr", "sl"}},
        {en.toUpper(), {"en", "fr", "sl"}},
        {QStringLiteral("sk"), {"sk"}},
        {QStringLiteral("SL"), {"sk", "sl"}},
        {QStringLiteral("uk"), {"uk"}},
        {QStringLiteral("ian"),
         {"it", "ro", "hu", "et", "lv", "lt", "sl", "hr", "bs", "ru", "uk", "be", "bg", "sr"}},
        {QStringLiteral(" ") + en, {}},
        {en + QStringLiteral(" "), {}},
        {QStringLiteral("zz"), {}},
    };
    // Whole lists are compared, so a wrong order fails as well as a wrong match.
    for (const auto& c : cases)
        EXPECT_EQ(codes(LanguagesTabModel::filteredLanguages(c.search)), c.expected)
            << c.search.toStdString();

    // With no search text nothing is filtered out.
    const auto all = LanguagesTabModel::filteredLanguages(QString());
    ASSERT_EQ(all.size(), 28u);
    EXPECT_EQ(all.front(), L::english);
    EXPECT_EQ(all.back(), L::greek);
}

TEST(LanguagesTab, CountLineCountsTheWholeSelectionNotTheFilteredCells) {
    LanguagesRig rig;
    // One language has a wording of its own, without a number.
    rig.select({L::english});
    EXPECT_EQ(
        rig.model.countLine(),
        QString::fromUtf8("One language selected \u00b7 its writing-system hint is passed to the speech "
                          "engine. Recognition is not guaranteed to stay in that language."));
    rig.select({L::english, L::german, L::russian});
    rig.view->setLanguageSearch(QStringLiteral("ger"));
    // Shows that the filter is really at work: one cell is left while the line still counts three.
    ASSERT_EQ(rig.model.cells().size(), 1u);
    EXPECT_EQ(
        rig.model.countLine(),
        QString::fromUtf8("3 selected \u00b7 the current speech engine still detects across all supported "
                          "languages; this list does not restrict recognition. For accented English "
                          "appearing in Cyrillic, try Single language \u2192 English."));
}

TEST(LanguagesTab, TheOnlySelectedLanguageCannotBeRemoved) {
    LanguagesRig rig;
    rig.select({L::german});
    rig.model.toggle(L::german);
    EXPECT_EQ(rig.settings.selectedLanguages(), std::vector<L>{L::german});
    // A copy taken now. With no search set, index 3 is German, which the code DE confirms.
    const auto cells = rig.model.cells();
    EXPECT_TRUE(cells[3].selected);
    EXPECT_EQ(cells[3].symbol, "checkmark.circle.fill");
    EXPECT_EQ(cells[3].code, "DE");

    // Adding keeps the selection sorted by title; then the first one may go.
    rig.model.toggle(L::english);
    EXPECT_EQ(rig.settings.selectedLanguages(), (std::vector<L>{L::english, L::german}));
    // With English added, German is no longer the last one, so the same call that did nothing
    // above now removes it.
    rig.model.toggle(L::german);
    EXPECT_EQ(rig.settings.selectedLanguages(), std::vector<L>{L::english});
    // The cells are asked for again, as the copy above dates from before the toggles.
    EXPECT_EQ(rig.model.cells()[3].symbol, "circle");
}

TEST(LanguagesTab, PageFollowsTheModeAndCellsToggleThroughTheSettings) {
    LanguagesRig rig;
    rig.select({L::english});
    // The mode goes back to automatic while English stays selected underneath, which the switch to
    // the selected mode relies on later.
    rig.settings.setLanguageMode(DictationLanguageMode::automaticAll);
    LanguagesPage page(*rig.view);
    page.resize(600, 420);
    auto* parts = page.findChild<QStackedWidget*>(QStringLiteral("languageModeParts"));
    auto* picker = page.findChild<QComboBox*>(QStringLiteral("recognitionModePicker"));
    ASSERT_NE(parts, nullptr);
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(parts->currentWidget()->objectName(), "automaticLanguages");
    EXPECT_EQ(parts->currentWidget()->findChild<QLabel*>(QStringLiteral("emptyStateTitle"))->text(),
              "All 28 languages enabled");
    saveTabPicture(page, QStringLiteral("languages-automatic"));

    // The picker writes the mode; the previous selection shows unchanged.
    picker->setCurrentIndex(1);
    // setCurrentIndex() does not emit activated, which Qt keeps for a choice by the user, so the
    // test emits it.
    Q_EMIT picker->activated(1);
    EXPECT_EQ(rig.settings.languageMode(), DictationLanguageMode::selected);
    EXPECT_EQ(parts->currentWidget()->objectName(), "selectedLanguages");
    EXPECT_EQ(rig.settings.selectedLanguages(), std::vector<L>{L::english});
    // The pattern is tied to the start of the object name, and the cells of the whole page are
    // collected.
    auto cells = page.findChildren<QPushButton*>(QRegularExpression(QStringLiteral("^languageCell\\.")));
    EXPECT_EQ(cells.size(), 28);

    // Typing filters at once; a click on a filtered cell toggles it; the count covers everything.
    auto* search = page.findChild<QLineEdit*>(QStringLiteral("languageSearch"));
    QTest::keyClicks(search, QStringLiteral("FR"));
    EXPECT_EQ(rig.view->languageSearch(), "FR");
    // Searched anew, as the earlier pointers may no longer be valid. findChildren() also returns
    // hidden widgets, so a single hit means the other cells are gone from the page and not merely
    // hidden.
    cells = page.findChildren<QPushButton*>(QRegularExpression(QStringLiteral("^languageCell\\.")));
    ASSERT_EQ(cells.size(), 1);
    EXPECT_EQ(cells[0]->objectName(), "languageCell.fr");
    // Clicks four pixels from the right edge, so the cell has to react over its width and not just
    // on its text.
    QTest::mouseClick(cells[0], Qt::LeftButton, {}, QPoint(cells[0]->width() - 4, cells[0]->height() / 2));
    EXPECT_EQ(rig.settings.selectedLanguages(), (std::vector<L>{L::english, L::french}));
    EXPECT_TRUE(
        page.findChild<QLabel*>(QStringLiteral("languageCountLine"))->text().startsWith("2 selected"));
    search->clear();
    // clear() emits textChanged but not textEdited, so the view model's search is emptied directly
    // too and the picture shows the full list.
    rig.view->setLanguageSearch(QString());
    saveTabPicture(page, QStringLiteral("languages-selected"));

    // Single mode: the picker holds all 28 languages whatever the selection is.
    rig.settings.setLanguageMode(DictationLanguageMode::single);
    EXPECT_EQ(parts->currentWidget()->objectName(), "singleLanguage");
    auto* single = page.findChild<QComboBox*>(QStringLiteral("singleLanguagePicker"));
    EXPECT_EQ(single->count(), 28);
    // Emitting the signal does not move the combo box itself, so the text checked below has to
    // come back from the page. Index 22, counted from zero, is Russian.
    Q_EMIT single->activated(22);
    EXPECT_EQ(rig.settings.singleLanguage(), L::russian);
    EXPECT_EQ(single->currentText(), "Russian");
    saveTabPicture(page, QStringLiteral("languages-single"));
}

TEST(LanguagesTab, SearchSurvivesModeAndTabChanges) {
    SettingsRig rig;
    SettingsView::Parts parts;
    SettingsView view(rig.makeViewModel(), std::move(parts));
    view.model().setSelectedTab(SettingsTab::languages);
    rig.settings.setLanguageMode(DictationLanguageMode::selected);
    auto* search = view.findChild<QLineEdit*>(QStringLiteral("languageSearch"));
    ASSERT_NE(search, nullptr);
    // Typed while the languages tab is open in selected mode, the one state in which the search is
    // on view.
    QTest::keyClicks(search, QStringLiteral("po"));
    rig.settings.setLanguageMode(DictationLanguageMode::single);
    // Now both the mode and the tab are away from the search. They come back in the same order,
    // mode first.
    view.model().setSelectedTab(SettingsTab::general);
    rig.settings.setLanguageMode(DictationLanguageMode::selected);
    view.model().setSelectedTab(SettingsTab::languages);
    // The pointer from before the changes is used again, so the field itself has to live through
    // them.
    EXPECT_EQ(search->text(), "po");
    // Two cells show that the filter is still applied, not just that its text is still in the
    // field.
    EXPECT_EQ(view.findChildren<QPushButton*>(QRegularExpression(QStringLiteral("^languageCell\\."))).size(),
              2);
}
