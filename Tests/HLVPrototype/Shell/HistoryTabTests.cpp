/*
 * Checks the history tab from stored entries up to the widgets the user sees. Most tests put
 * entries into the rig's repository, build a HistoryPage on the rig's view model and in-memory
 * pasteboard, then act through buttons, row actions or settings and look at both the widgets and
 * the stored state. Widgets are found by object name, so those names are a contract between the
 * page and these tests. Several tests change the data after the page is built, which makes them
 * depend on the page updating itself in place. The last test goes through the whole SettingsView
 * instead, because pruning is tied to the window being shown.
 */
#include "HLVPlatform/Pasteboard/InMemoryPasteboard.h"
#include "HLVPrototype/Shell/Kit/SettingsWidgets.h"
#include "HLVPrototype/Shell/Tabs/History/HistoryPage.h"
#include "HLVPrototype/Shell/Tabs/History/HistoryTabModel.h"
#include "HLVPrototype/Shell/Windows/SettingsView.h"
#include "SettingsRig.h"
#include "TabPicture.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>

#include <gtest/gtest.h>

using namespace hlv;
using namespace hlv::test;

namespace {

// Pads the number with zeros to 12 digits so that the result has the shape of a UUID: entryID(4)
// ends in "-000000000004". The same number gives the same identifier, which the deletion test uses
// to make duplicates.
QString entryID(int n) {
    return QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'));
}

// The model holds on to the view model and the pasteboard, so both are declared before it: members
// are built in this order and destroyed in reverse.
struct HistoryRig : SettingsRig {
    InMemoryPasteboard pasteboard;
    std::unique_ptr<SettingsViewModel> view = makeViewModel();
    HistoryTabModel model{*view, pasteboard};

    // The age is in seconds before the rig's current time, so a larger age means an older entry.
    // Leaving out the unrecognized count stores no count at all, which is a different case from
    // storing 0.
    void add(int n, const QString& text, std::optional<qint64> unrecognized = std::nullopt, double age = 60) {
        history.add(HistoryEntry{entryID(n), secondsSinceReferenceDate(now()) - age, text,
                                 QStringLiteral("parakeet"), QStringLiteral("English"), unrecognized});
    }
};

// A missing widget is reported with its name, but the null pointer is still returned: the fatal
// ASSERT macros cannot be used in a function that returns a value. The default type is enough for
// visibility checks; name a subclass where its own methods are needed.
template <class T = QWidget> T* child(QWidget& parent, const QString& name) {
    T* found = parent.findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name.toStdString();
    return found;
}

} // namespace

TEST(HistoryTab, EmptyStateWithoutDeleteAll) {
    HistoryRig rig;
    EXPECT_TRUE(rig.model.showsEmptyState());
    EXPECT_FALSE(rig.model.showsDeleteAll());
    EXPECT_FALSE(rig.model.showsStorageWarning());
    HistoryPage page(*rig.view, rig.pasteboard);
    page.resize(600, 420);
    // The page itself has not been shown, so isVisible() would be false for its children.
    // isVisibleTo() asks whether the widget would be visible once the page is.
    EXPECT_TRUE(child(page, QStringLiteral("historyEmptyState"))->isVisibleTo(&page));
    EXPECT_FALSE(child(page, QStringLiteral("historyDeleteAll"))->isVisibleTo(&page));
    EXPECT_FALSE(child(page, QStringLiteral("storageWarning"))->isVisibleTo(&page));
    EXPECT_EQ(child<QLabel>(page, QStringLiteral("emptyStateTitle"))->text(), "No saved dictations");
    EXPECT_EQ(child<QLabel>(page, QStringLiteral("emptyStateDescription"))->text(),
              "History is optional and off by default.");
    saveTabPicture(page, QStringLiteral("history-empty"));
}

// The empty page says what is true now: after "Delete All" with history on, new dictations
// are still saved.
TEST(HistoryTab, EmptyStateSaysWhetherHistoryIsOn) {
    HistoryRig rig;
    rig.settings.setHistoryEnabled(true);
    rig.add(1, QStringLiteral("first"));
    HistoryPage page(*rig.view, rig.pasteboard);
    page.resize(600, 420);
    child<QPushButton>(page, QStringLiteral("historyDeleteAll"))->click();
    EXPECT_TRUE(child(page, QStringLiteral("historyEmptyState"))->isVisibleTo(&page));
    EXPECT_EQ(child<QLabel>(page, QStringLiteral("emptyStateDescription"))->text(),
              "History is on. New dictations are saved here.");
    saveTabPicture(page, QStringLiteral("history-empty-on"));

    // The page stays open while the setting changes, so the text has to follow the setting without
    // the page being rebuilt.
    rig.settings.setHistoryEnabled(false);
    EXPECT_EQ(child<QLabel>(page, QStringLiteral("emptyStateDescription"))->text(),
              "History is optional and off by default.");
}

// A history file the keyring keeps shut (a dismissed unlock prompt, no Secret Service) reads as
// an empty list: the page says the saved history could not be opened and how to open it again,
// not that nothing is saved; after the unlock the next dictation brings every entry back.
TEST(HistoryTab, SavedHistoryTheKeyringKeepsShutIsNotCalledEmpty) {
    HistoryRig rig;
    rig.settings.setHistoryEnabled(true);
    rig.add(1, QStringLiteral("saved before the keyring locked"));
    // Set before the second repository is created, so that its first read of the file already
    // meets the failing key lookup.
    rig.historyKeys->lookupFailure = -25308;
    // A second repository on the same file and key store plays the part of a new start. The rig's
    // own repository would not do, as it took the entry in while the key was still available.
    HistoryRepository reopened(rig.dir.filePath(QStringLiteral("history.sealed")), rig.historyKeys);
    ASSERT_EQ(reopened.storageStatus(), SecureStorageStatus::unavailable);
    ASSERT_TRUE(reopened.entries().isEmpty());
    SettingsViewModel::Services services = rig.services();
    // The same services as the rig's, with only the history repository swapped for the reopened
    // one. The initializers go by position, so their order has to match the members of Services.
    SettingsViewModel view(SettingsViewModel::Services{
        services.settings, reopened, services.permissions, services.models, services.smartModels,
        services.servers, services.assets, services.notifications, services.scheduler});
    HistoryPage page(view, rig.pasteboard);
    page.resize(600, 420);
    EXPECT_TRUE(child(page, QStringLiteral("historyEmptyState"))->isVisibleTo(&page));
    const QString title = child<QLabel>(page, QStringLiteral("emptyStateTitle"))->text();
    const QString description = child<QLabel>(page, QStringLiteral("emptyStateDescription"))->text();
    EXPECT_EQ(title, "Saved history could not be opened");
    EXPECT_EQ(description, "The keyring that holds its key is locked or not running. Unlock it when the next "
                           "dictation asks, and saved dictations come back here.");
    for (const char* untrue : {"No saved dictations", "History is on"})
        EXPECT_FALSE(title.contains(QString::fromUtf8(untrue)) ||
                     description.contains(QString::fromUtf8(untrue)))
            << untrue;
    EXPECT_TRUE(child(page, QStringLiteral("storageWarning"))->isVisibleTo(&page));
    saveTabPicture(page, QStringLiteral("history-could-not-be-opened"));

    // Unlocked: the next dictation's save reads the file again and everything is back.
    rig.historyKeys->lookupFailure.reset();
    // Added to the reopened repository directly, because rig.add() would write to the rig's own
    // one, which this page does not watch.
    reopened.add(HistoryEntry{entryID(2), secondsSinceReferenceDate(rig.now()) - 5,
                              QStringLiteral("dictated after the unlock"), QStringLiteral("parakeet"),
                              QStringLiteral("English"), std::nullopt});
    // One entry read back from the file plus the one just added. A size of 1 would mean that the
    // save had replaced the saved history instead of joining it.
    EXPECT_EQ(reopened.entries().size(), 2);
    EXPECT_TRUE(child(page, QStringLiteral("historyList"))->isVisibleTo(&page));
    EXPECT_FALSE(child(page, QStringLiteral("storageWarning"))->isVisibleTo(&page));
    // Emptied by the user with the keyring open, the page says what is true again.
    child<QPushButton>(page, QStringLiteral("historyDeleteAll"))->click();
    EXPECT_EQ(child<QLabel>(page, QStringLiteral("emptyStateTitle"))->text(), "No saved dictations");
    EXPECT_EQ(child<QLabel>(page, QStringLiteral("emptyStateDescription"))->text(),
              "History is on. New dictations are saved here.");
}

// A missing count, zero and a negative count all have to leave the label out; 1 is the smallest
// count that shows it.
TEST(HistoryTab, UnrecognizedLabelOnlyForOneOrMoreParts) {
    const struct {
        std::optional<qint64> parts;
        bool shows;
    } cases[] = {{std::nullopt, false}, {0, false}, {-1, false}, {1, true}, {7, true}};
    HistoryRig rig;
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        rig.add(n, QStringLiteral("entry ") + QString::number(n), c.parts);
    }
    const auto rows = rig.model.rows();
    // Fatal on a mismatch, since the loop below uses the row index to reach into the cases.
    ASSERT_EQ(rows.size(), std::size(cases));
    // Newest first: the last added is the first row.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Turns the row index round to match the order of adding: with five cases, row 0 is
        // cases[4] (7 parts), row 1 is cases[3] (1 part) and row 4 is cases[0].
        const auto& c = cases[std::size(cases) - 1 - i];
        EXPECT_EQ(rows[i].showsUnrecognized, c.shows) << i;
    }
    HistoryPage page(*rig.view, rig.pasteboard);
    // findChildren() also returns hidden widgets, so exactly 2 means that rows without
    // unrecognized parts do not have the label at all, rather than having it hidden.
    EXPECT_EQ(page.findChildren<QLabel*>(QStringLiteral("historyUnrecognized")).size(), 2);
    // Entry 4 is the case with 1 part, as the entries are numbered from 1.
    EXPECT_EQ(child<QLabel>(*page.findChild<QWidget*>(QStringLiteral("historyRow.") + entryID(4)),
                            QStringLiteral("historyUnrecognized"))
                  ->text()
                  .endsWith("Part of the recording was not recognized"),
              true);
}

// "Copy" replaces the whole clipboard with the full text as plain text and nothing else.
TEST(HistoryTab, CopyWritesOnlyPlainTextWithTheFullText) {
    HistoryRig rig;
    QStringList lines;
    for (int i = 1; i <= 7; ++i)
        lines << QStringLiteral("line %1 of a long dictation").arg(i);
    const QString text = lines.join(QLatin1Char('\n'));
    rig.add(1, text);
    rig.add(2, QStringLiteral("other"));
    // Fills the clipboard with two items and other formats first, so that anything left over after
    // the copy would show up in the checks at the end.
    rig.pasteboard.simulateExternalWrite(
        {PasteboardItem{{{QStringLiteral("image/png"), QByteArray("png")},
                         {QStringLiteral("text/html"), QByteArray("<b>x</b>")}}},
         PasteboardItem{{{QStringLiteral("text/plain"), QByteArray("second")}}}});
    HistoryPage page(*rig.view, rig.pasteboard);
    page.resize(600, 420);
    QWidget* row = child(page, QStringLiteral("historyRow.") + entryID(1));
    // The row shows at most four lines of it.
    auto* shown = child<QLabel>(*row, QStringLiteral("historyText"));
    // Only the height is limited. The label still holds all seven lines, as the next check shows,
    // so the text is never shortened itself.
    EXPECT_LE(shown->maximumHeight(), shown->fontMetrics().lineSpacing() * 4);
    EXPECT_EQ(shown->text(), text);
    saveTabPicture(page, QStringLiteral("history"));

    QStringList menu;
    for (QAction* action : row->actions())
        menu << (action->isSeparator() ? QStringLiteral("-") : action->text());
    // The separator is an action too, so "Copy" is at index 0 and "Delete" at index 2. Tests that
    // trigger row actions by index rely on this order.
    EXPECT_EQ(menu, QStringList({"Copy", "-", "Delete"}));
    row->actions().at(0)->trigger();
    // The clear has to come before the write, and exactly these two operations are expected; the
    // simulated external write above is not among them.
    EXPECT_EQ(rig.pasteboard.operations(), QStringList({"clear", "write"}));
    ASSERT_EQ(rig.pasteboard.items().size(), 1u);
    EXPECT_EQ(rig.pasteboard.items()[0], (PasteboardItem{{{QStringLiteral("text/plain"), text.toUtf8()}}}));
}

TEST(HistoryTab, DeleteRemovesEveryEntryWithThatIdentifierAndDeleteAllEmptiesTheList) {
    HistoryRig rig;
    rig.add(1, QStringLiteral("one"));
    rig.add(2, QStringLiteral("two"));
    // Repeats the identifier of the first entry on purpose, giving three entries with two
    // identifiers.
    rig.add(1, QStringLiteral("one again"));
    HistoryPage page(*rig.view, rig.pasteboard);
    QWidget* row = child(page, QStringLiteral("historyRow.") + entryID(2));
    row->actions().at(2)->trigger();
    ASSERT_EQ(rig.history.entries().size(), 2);
    row = child(page, QStringLiteral("historyRow.") + entryID(1));
    // Two rows carry this object name and findChild() returns one of them. Which one does not
    // matter, as deleting goes by identifier and takes both entries.
    row->actions().at(2)->trigger();
    EXPECT_TRUE(rig.history.entries().isEmpty());
    EXPECT_TRUE(child(page, QStringLiteral("historyEmptyState"))->isVisibleTo(&page));

    rig.add(3, QStringLiteral("three"));
    rig.add(4, QStringLiteral("four"));
    EXPECT_TRUE(child(page, QStringLiteral("historyDeleteAll"))->isVisibleTo(&page));
    // Hidden children would be counted as well, so 2 also shows that the rows of the entries
    // deleted earlier are no longer in the page.
    EXPECT_EQ(page.findChildren<QWidget*>(QRegularExpression(QStringLiteral("^historyRow\\."))).size(), 2);
    child<QPushButton>(page, QStringLiteral("historyDeleteAll"))->click();
    EXPECT_TRUE(rig.history.entries().isEmpty());
    // Deleting everything also has to remove the file from disk, not just leave an empty list in
    // it.
    EXPECT_FALSE(QFile::exists(rig.dir.filePath(QStringLiteral("history.sealed"))));
    EXPECT_FALSE(child(page, QStringLiteral("historyDeleteAll"))->isVisibleTo(&page));
}

TEST(HistoryTab, StorageWarningWhileTheHistoryFileCannotBeUsed) {
    HistoryRig rig;
    rig.add(1, QStringLiteral("kept in memory"));
    HistoryPage page(*rig.view, rig.pasteboard);
    page.resize(600, 420);
    // Both failures are needed for the steps that follow: the delete fails during deleteAll(), and
    // the create fails when the next entry needs a key.
    rig.historyKeys->deleteFailure = -25308;
    rig.historyKeys->createFailure = -25308;
    rig.history.deleteAll();
    rig.add(2, QStringLiteral("Only in memory until the storage works again"));
    EXPECT_TRUE(rig.model.showsStorageWarning());
    EXPECT_TRUE(child(page, QStringLiteral("storageWarning"))->isVisibleTo(&page));
    saveTabPicture(page, QStringLiteral("history-warning"));
    rig.historyKeys->deleteFailure.reset();
    rig.historyKeys->createFailure.reset();
    // With the failures lifted, the next save gets through, and that success is what takes the
    // warning away again.
    rig.add(3, QStringLiteral("saved"));
    EXPECT_FALSE(child(page, QStringLiteral("storageWarning"))->isVisibleTo(&page));
}

// The repository's wait for the keyring (covered with the real keyring) shows as its own text.
TEST(HistoryTab, TheWarningNamesAKeyringThatWaitsForItsUnlock) {
    HistoryRig rig;
    HistoryPage page(*rig.view, rig.pasteboard);
    page.resize(600, 420);
    auto* warning = child<QLabel>(page, QStringLiteral("storageWarning"));
    // A label stays out of the picture while its container is hidden, even if the label itself is
    // shown. The isHidden() checks do not depend on this, as they read the label's own state.
    warning->parentWidget()->show();
    // The status is handed straight to the function that fills the label, so no repository has to
    // be brought into the waiting state.
    settings_widgets::showStorageStatus(warning, SecureStorageStatus::waitingForUnlock);
    EXPECT_FALSE(warning->isHidden());
    EXPECT_TRUE(warning->text().endsWith(QString::fromUtf8(settings_widgets::unlockWaitText)));
    saveTabPicture(page, QStringLiteral("history-waiting-for-unlock"));
    settings_widgets::showStorageStatus(warning, SecureStorageStatus::unavailable);
    EXPECT_TRUE(warning->text().endsWith(QString::fromUtf8(settings_widgets::storageWarningText)));
    settings_widgets::showStorageStatus(warning, SecureStorageStatus::available);
    EXPECT_TRUE(warning->isHidden());
}

// Entries that expired while the window was closed go when the tab comes on screen; the
// picker of the tab prunes at once with the value chosen.
TEST(HistoryTab, PrunesOnShowAndOnRetentionChangeInVirtualTime) {
    SettingsRig rig;
    auto services = rig.services();
    InMemoryPasteboard pasteboard;
    SettingsView::Parts parts;
    // Passed as a plain pointer, so the pasteboard is declared before the view and outlives it.
    parts.pasteboard = &pasteboard;
    SettingsView view(std::make_unique<SettingsViewModel>(services), std::move(parts));
    rig.settings.setHistoryRetention(HistoryRetention::fiveMinutes);
    // The limit is 300 seconds. Of the ages 200, 3600 and 10, only the second is over it, which
    // leaves two entries once the tab is on screen.
    rig.addHistoryEntry(1, 200);
    rig.addHistoryEntry(2, 3600);
    rig.addHistoryEntry(3, 10);
    view.model().setSelectedTab(SettingsTab::history);
    view.show();
    EXPECT_EQ(rig.history.entries().size(), 2);

    view.hide();
    // Moves the ages to 350 and 160 seconds. The first is now past the limit but still counted
    // below, because nothing prunes while the window is hidden; showing it again removes that
    // entry.
    rig.scheduler.advance(seconds(150));
    EXPECT_EQ(rig.history.entries().size(), 2);
    view.show();
    ASSERT_EQ(rig.history.entries().size(), 1);
    EXPECT_EQ(rig.history.entries()[0].text, "text 3");

    // Two days old, so far past the five-minute limit still in force. It stays until the next
    // pruning, and the picker is moved to "Never delete automatically" before that.
    rig.addHistoryEntry(4, 2 * 86400);
    auto* picker = view.findChild<QComboBox*>(QStringLiteral("historyRetentionPicker"));
    ASSERT_NE(picker, nullptr);
    QStringList titles;
    for (int i = 0; i < picker->count(); ++i)
        titles << picker->itemText(i);
    EXPECT_EQ(titles, QStringList({"Never delete automatically", "After 5 minutes", "After 1 day",
                                   "After 1 week", "After 1 month", "After 3 months"}));
    // QComboBox sends activated() only for a choice made by the user, not for setCurrentIndex(),
    // so the signal is emitted here by hand with the index of the chosen title.
    Q_EMIT picker->activated(0);
    EXPECT_EQ(rig.settings.historyRetention(), HistoryRetention::forever);
    EXPECT_EQ(rig.history.entries().size(), 2);
    // Index 2 is "After 1 day", or 86400 seconds. Entry 4 at 172800 seconds goes at once, without
    // the window being shown again, while entry 3 at 160 seconds stays.
    Q_EMIT picker->activated(2);
    EXPECT_EQ(rig.settings.historyRetention(), HistoryRetention::oneDay);
    EXPECT_EQ(rig.history.entries().size(), 1);
    view.hide();
}
