/*
 * Builds a SettingsView on the services of SettingsRig and checks that widgets, view model and
 * settings stay in step. The tests act as a user would, by clicking buttons, emitting picker
 * signals or sending key events, then read back the settings, the labels and the list of recorded
 * calls that take() returns and empties. Service state goes the other way: a test sets fields such
 * as models.ready and calls publish(), and the banner must follow. Widgets are found by object
 * name, so renaming one in the view breaks these tests. Several tests also save pictures of the
 * page, the menu or an alert.
 */
#include "HLVPlatform/Keyboard/QtLocalKeyMonitor.h"
#include "HLVPrototype/Shell/Tabs/General/GeneralSettingsModel.h"
#include "HLVPrototype/Shell/Tabs/General/GeneralSettingsPage.h"
#include "HLVPrototype/Shell/Windows/SettingsView.h"
#include "SettingsRig.h"
#include "TabPicture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QWindow>

#include <gtest/gtest.h>

// After gtest: Xlib defines None, which gtest uses as a name.
#include <X11/keysym.h>

using namespace hlv;
using namespace hlv::test;

namespace {

// The view is a member of the derived struct, so it is destroyed before the SettingsRig base whose
// settings, models and history it works on. Moving it into an object that outlives the rig would
// reverse that order.
struct ViewRig : SettingsRig {
    std::unique_ptr<SettingsView> view;

    // With no argument the update section factory is an empty function, and the General tab then
    // shows updatesUnavailableNotice. Credits is the one page handed over here, which leaves a tab
    // such as Permissions to show its placeholder.
    explicit ViewRig(std::function<QWidget*()> updateSection = {}) {
        SettingsView::Parts parts;
        parts.edition = DistributionEdition::complete;
        parts.makeKeyMonitor = [] { return std::make_unique<QtLocalKeyMonitor>(); };
        parts.makeUpdateSection = std::move(updateSection);
        parts.pages[SettingsTab::credits] = [] {
            auto* page = new QLabel(QStringLiteral("credits page"));
            page->setObjectName(QStringLiteral("creditsContent"));
            return page;
        };
        view = std::make_unique<SettingsView>(makeViewModel(), std::move(parts));
    }

    SettingsViewModel& model() { return view->model(); }
    // A missing widget records a test failure but does not stop the test, so a caller that
    // dereferences the result still crashes after the message. Where absence is the expected
    // outcome, the tests call findChild on the view directly.
    template <class T = QWidget> T* find(const QString& name) const {
        T* found = view->findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }
    QString label(const char* name) const { return find<QLabel>(QLatin1String(name))->text(); }
    // Whether the widget would be on screen if its page were (the page itself may be hidden).
    bool shown(const char* name) const {
        // Asks about visibility relative to the General page, because isVisible() would report
        // false for each row while another tab is in front or the window is hidden. A hidden
        // container between the widget and the page still counts as hidden.
        QWidget* widget = find(QLatin1String(name));
        return widget->isVisibleTo(view->findChild<QWidget*>(QStringLiteral("generalSettings")));
    }
    QStackedWidget* pages() const { return find<QStackedWidget>(QStringLiteral("settingsPages")); }
    QString currentPage() const { return pages()->currentWidget()->objectName(); }
    // Unlike find(), this reports nothing when the action is missing: it returns null, and the
    // tests use the result at once.
    QAction* menuAction(const QString& name) const {
        return find<QMenu>(QStringLiteral("shortcutMenu"))->findChild<QAction*>(name);
    }

    void savePicture(const char* name) {
        // The whole General page, as tall as its content, under the window's header.
        auto* page = find(QStringLiteral("generalSettings"));
        // The hint comes from the page inside the scroll area, so the picture shows rows that
        // would otherwise need scrolling. A hint of 900 gives a window 980 high, while a hint of
        // 300 gives 380 and is raised to the usual 480.
        const int height = 80 + page->sizeHint().height();
        view->setFixedHeight(qMax(480, height));
        test::saveTabPicture(*view, QString::fromLatin1(name));
        // Puts back the normal height, so that a test can go on using the view after taking a
        // picture.
        view->setFixedHeight(480);
    }
};

} // namespace

// The first loop clicks header buttons and expects the model and the page stack to follow. The
// second sets the model and expects the buttons and the stack to follow.
TEST(SettingsView, HeaderAndPagesAreBoundBothWays) {
    ViewRig rig;
    rig.view->show();
    EXPECT_EQ(rig.view->size(), QSize(720, 480));
    EXPECT_EQ(rig.currentPage(), "settingsPage.general");
    EXPECT_TRUE(rig.find<QToolButton>("settingsTab.general")->isChecked());
    const auto& tabs = allCases<SettingsTab>();
    // An equal count rules out a surplus page that the loops, which go by tab name, would not
    // notice.
    ASSERT_EQ(rig.pages()->count(), static_cast<int>(tabs.size()));
    for (std::size_t i = 0; i < tabs.size(); ++i) {
        auto* button = rig.find<QToolButton>(QStringLiteral("settingsTab.") + rawValue(tabs[i]));
        EXPECT_EQ(button->text(), title(tabs[i]));
        EXPECT_EQ(button->accessibleName(), title(tabs[i]));
        button->click();
        EXPECT_EQ(rig.model().selectedTab(), tabs[i]);
        EXPECT_EQ(rig.currentPage(), QStringLiteral("settingsPage.") + rawValue(tabs[i]));
    }
    // Runs backwards because the first loop ended on the last tab. The first step therefore
    // selects the tab that is already current, and each later one is a real change.
    for (auto it = tabs.rbegin(); it != tabs.rend(); ++it) {
        rig.model().setSelectedTab(*it);
        EXPECT_EQ(rig.currentPage(), QStringLiteral("settingsPage.") + rawValue(*it));
        // Counts the checked buttons across the whole header, since looking at the selected one
        // alone would miss an earlier button that stayed checked.
        int checked = 0;
        for (SettingsTab tab : tabs)
            checked +=
                rig.find<QToolButton>(QStringLiteral("settingsTab.") + rawValue(tab))->isChecked() ? 1 : 0;
        EXPECT_EQ(checked, 1);
        EXPECT_TRUE(rig.find<QToolButton>(QStringLiteral("settingsTab.") + rawValue(*it))->isChecked());
    }
    // A page another part supplies, and the placeholder of one nobody supplied yet.
    EXPECT_NE(rig.view->findChild<QLabel*>(QStringLiteral("creditsContent")), nullptr);
    EXPECT_NE(rig.view->findChild<QLabel*>(QStringLiteral("placeholder.permissions")), nullptr);
    // The object named settingsPage.general is the scroll area itself, and generalSettings is the
    // content whose size savePicture() measures.
    EXPECT_NE(qobject_cast<QScrollArea*>(rig.find(QStringLiteral("settingsPage.general"))), nullptr);
}

TEST(SettingsView, ShowingAndHidingTheWindowDrivesTheModel) {
    ViewRig rig;
    EXPECT_FALSE(rig.model().isShown());
    rig.view->show();
    EXPECT_TRUE(rig.model().isShown());
    // The scheduler moves by hand, so no real time passes. Two seconds bring the refresh count to
    // 2, one for each second shown.
    rig.scheduler.advance(seconds(2));
    EXPECT_EQ(rig.model().modelStatusRefresh(), 2);
    rig.model().setSelectedTab(SettingsTab::permissions);
    // Drops the calls recorded so far, including any from selecting the tab, so the next take()
    // holds just what the activation caused.
    rig.take();
    // Emitting the application's own signal gives the view a return to the foreground without
    // depending on a window manager to move the focus.
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(rig.take(), QStringList{"permissions.refresh"});
    rig.view->hide();
    EXPECT_FALSE(rig.model().isShown());
    rig.scheduler.advance(seconds(5));
    // The count ends at 3. Had the refresh kept its one-second pace through the five hidden
    // seconds, it would have gained five from them alone.
    EXPECT_EQ(rig.model().modelStatusRefresh(), 3);
}

// Walks one rig through the rows in order, so later checks build on earlier choices. The first
// block relies on the rig's starting values, among them a ready speech model, which keeps the
// banner hidden.
TEST(SettingsView, GeneralTabRowsFollowTheSettings) {
    ViewRig rig;
    rig.view->show();
    EXPECT_EQ(rig.label("editionValue"), "Ready offline \u00b7 Models included");
    EXPECT_EQ(rig.label("languagesValue"), "All 28 supported languages");
    EXPECT_EQ(rig.label("asrProviderValue"), "Parakeet TDT 0.6B v3 \u00b7 Local");
    EXPECT_EQ(rig.label("privacyValue"), "Memory-only audio \u00b7 Offline inference");
    EXPECT_FALSE(rig.shown("speechModelBanner"));
    EXPECT_EQ(rig.label("updatesHeading"), "Updates");
    EXPECT_EQ(rig.label("updatesUnavailableNotice"),
              "Updates are unavailable in this build: it does not look for newer versions.");

    // Pickers show and write the settings.
    auto* overlay = rig.find<QComboBox>(QStringLiteral("overlayPositionPicker"));
    EXPECT_EQ(overlay->currentText(), "3 o\u2019clock");
    // Calling activated() emits the signal a user's choice would send. setCurrentIndex() does not
    // emit it, so a picker connected to activated() would not write the setting that way.
    overlay->activated(2);
    EXPECT_EQ(rig.settings.overlayPosition(), OverlayPosition::bottom);
    auto* models = rig.find<QComboBox>(QStringLiteral("smartLocalModelPicker"));
    QStringList titles;
    for (int i = 0; i < models->count(); ++i)
        titles << models->itemText(i);
    EXPECT_EQ(titles, (QStringList{"Gemma 4 E2B Q4 \u00b7 Recommended", "Qwen3 0.6B Q8 \u00b7 Fast baseline",
                                   "Qwen3 1.7B Q8 \u00b7 Balanced", "Qwen3 4B Q4 \u00b7 Best quality"}));
    EXPECT_TRUE(rig.shown("gemmaNote"));
    // Index 3 is the fourth title in the list above, Qwen3 4B Q4, so the setting becomes qwen4.
    // That is not the recommended model, so the Gemma note gives way to the button that goes back
    // to it.
    models->activated(3);
    EXPECT_EQ(rig.settings.smartLocalModel(), SmartLocalModel::qwen4);
    EXPECT_FALSE(rig.shown("gemmaNote"));
    EXPECT_TRUE(rig.shown("useRecommendationButton"));
    rig.find<QPushButton>(QStringLiteral("useRecommendationButton"))->click();
    EXPECT_EQ(rig.settings.smartLocalModel(), SmartLocalModel::gemma4E2B);
    EXPECT_FALSE(rig.shown("useRecommendationButton"));

    EXPECT_TRUE(rig.shown("routingNote"));
    rig.find<QComboBox>(QStringLiteral("routingPicker"))->activated(1);
    EXPECT_FALSE(rig.shown("routingNote"));
    EXPECT_FALSE(rig.shown("fillerNote"));
    rig.find<QCheckBox>(QStringLiteral("removeFillerWordsSwitch"))->click();
    EXPECT_TRUE(rig.settings.removeFillerWords());
    EXPECT_TRUE(rig.shown("fillerNote"));

    // Insert while recording greys out with processing off and keeps its value.
    rig.settings.setInsertWhileRecording(true);
    // The insert setting is switched on first, so that there is a value to lose. The click then
    // turns processing off, which must disable the dependent row yet leave its switch checked.
    rig.find<QCheckBox>(QStringLiteral("processWhileRecordingSwitch"))->click();
    EXPECT_FALSE(rig.settings.processWhileRecording());
    EXPECT_FALSE(rig.find(QStringLiteral("insertWhileRecordingRow"))->isEnabled());
    EXPECT_TRUE(rig.find<QCheckBox>(QStringLiteral("insertWhileRecordingSwitch"))->isChecked());

    // History: off hides the retention row; a retention choice prunes at once.
    EXPECT_FALSE(rig.shown("historyRetentionPicker"));
    rig.find<QCheckBox>(QStringLiteral("historySwitch"))->click();
    EXPECT_TRUE(rig.settings.historyEnabled());
    EXPECT_TRUE(rig.shown("historyRetentionPicker"));
    rig.addHistoryEntry(1, 600);
    rig.addHistoryEntry(2, 60);
    // Index 1 is five minutes, or 300 seconds. Of the two entries, the one added with 600 falls
    // outside it and the one added with 60 stays, which leaves one without waiting for another
    // save.
    rig.find<QComboBox>(QStringLiteral("historyRetentionPicker"))->activated(1);
    EXPECT_EQ(rig.settings.historyRetention(), HistoryRetention::fiveMinutes);
    EXPECT_EQ(rig.history.entries().size(), 1);
    // Switching history off also empties it, including the entry that the retention choice had
    // kept.
    rig.find<QCheckBox>(QStringLiteral("historySwitch"))->click();
    EXPECT_TRUE(rig.history.entries().isEmpty());
    EXPECT_FALSE(rig.shown("historyRetentionPicker"));
}

// Follows one shortcut from the default through a preset to a recorded chord, checking at each
// stage that the setting, the button text and the check marks in the menu agree.
TEST(SettingsView, ShortcutMenuChoosesPresetsAndOpensTheRecorder) {
    ViewRig rig;
    rig.view->show();
    auto* button = rig.find<QToolButton>(QStringLiteral("shortcutMenuButton"));
    EXPECT_TRUE(button->text().startsWith(QStringLiteral("Right Ctrl")));
    // Action names and visible titles use different key names: functionKey appears as Right Ctrl,
    // and doubleTapOption as Double tap Alt. Look actions up by object name, not by what the menu
    // shows.
    EXPECT_TRUE(rig.menuAction(QStringLiteral("shortcutChoice.functionKey"))->isChecked());
    rig.menuAction(QStringLiteral("shortcutChoice.doubleTapOption"))->trigger();
    EXPECT_EQ(rig.settings.shortcut(), configuration(ShortcutChoice::doubleTapOption));
    EXPECT_TRUE(button->text().startsWith(QStringLiteral("Double tap Alt")));
    EXPECT_EQ(rig.label("shortcutHelp"), "Tap Alt twice to start, then twice again to stop.");
    // Goes over all actions in the menu, so a previous preset that kept its check mark would make
    // the count 2.
    int checked = 0;
    for (QAction* action : rig.find<QMenu>(QStringLiteral("shortcutMenu"))->actions())
        checked += action->isChecked() ? 1 : 0;
    EXPECT_EQ(checked, 1);
    EXPECT_TRUE(rig.menuAction(QStringLiteral("shortcutChoice.doubleTapOption"))->isChecked());

    // "Custom…" opens the recorder sheet; Control pressed three times is stored.
    rig.menuAction(QStringLiteral("shortcutCustom"))->trigger();
    ASSERT_TRUE(rig.model().showingShortcutRecorder());
    ShortcutRecorderView* recorder = rig.view->recorder();
    ASSERT_NE(recorder, nullptr);
    EXPECT_TRUE(recorder->isVisible());
    // Three press and release pairs make six events. sendEvent() delivers each one before it
    // returns, so the result can be checked right after the loop without running an event loop.
    for (int i = 0; i < 3; ++i)
        for (const bool press : {true, false}) {
            // The native scan code and key symbol are filled in as well as the Qt key, because
            // Qt::Key_Control alone does not tell the left key from the right one.
            QKeyEvent event(press ? QEvent::KeyPress : QEvent::KeyRelease, Qt::Key_Control, Qt::NoModifier,
                            37, XK_Control_L, 0);
            QCoreApplication::sendEvent(recorder->windowHandle(), &event);
        }
    // The stored key code is 59, not the scan code 37 that the events carried, so a translation
    // lies between the key event and the setting.
    const ShortcutConfiguration control{ShortcutConfiguration::Kind::modifiersOnly, 59, KeyModifier::control,
                                        ""};
    EXPECT_EQ(rig.settings.shortcut(), control);
    EXPECT_FALSE(rig.model().showingShortcutRecorder());
    // The recorded chord has no key label, so it is not the Control preset.
    EXPECT_TRUE(button->text().startsWith(QStringLiteral("Ctrl ")));
    EXPECT_FALSE(rig.menuAction(QStringLiteral("shortcutChoice.controlKey"))->isChecked());
    EXPECT_TRUE(rig.menuAction(QStringLiteral("shortcutCustom"))->isChecked());
    auto* menu = rig.find<QMenu>(QStringLiteral("shortcutMenu"));
    // popup() returns while the menu is open, which lets the picture be taken. exec() would block
    // here until somebody closed the menu.
    menu->popup(button->mapToGlobal(QPoint(0, button->height())));
    test::saveTabPicture(*menu, QStringLiteral("settings-general-shortcut-menu-custom"));
    menu->close();

    // A new sheet starts afresh; hiding the window closes it without saving.
    rig.model().setShowingShortcutRecorder(true);
    ASSERT_NE(rig.view->recorder(), nullptr);
    EXPECT_EQ(rig.view->recorder()->model().confirmations(), 0);
    rig.view->hide();
    EXPECT_FALSE(rig.model().showingShortcutRecorder());
    EXPECT_EQ(rig.settings.shortcut(), control);
}

// Each row runs on a fresh rig. With the model and the runtime both present the alert offers to
// enable. Without the model it offers the Speech Models tab instead, and without the runtime it
// can just be acknowledged.
TEST(SettingsView, SmartLocalSwitchConfirmation) {
    struct Case {
        const char* name;
        bool installed;
        bool runtime;
        QStringList buttons; // sorted object names
        const char* button;
        // Expected both as the stored setting and as the state of the switch once the alert has
        // been answered.
        bool formatting;
        SettingsTab tab;
    };
    const QStringList enableOrCancel{"confirmationCancel", "confirmationEnable"};
    const QStringList modelsOrCancel{"confirmationCancel", "confirmationOpenSpeechModels"};
    const Case cases[] = {
        {"installed, Enable", true, true, enableOrCancel, "confirmationEnable", true, SettingsTab::general},
        {"installed, Cancel", true, true, enableOrCancel, "confirmationCancel", false, SettingsTab::general},
        {"missing model, Open Speech Models", false, true, modelsOrCancel, "confirmationOpenSpeechModels",
         false, SettingsTab::speechModels},
        {"missing model, Cancel", false, true, modelsOrCancel, "confirmationCancel", false,
         SettingsTab::general},
        {"missing runtime, OK",
         true,
         false,
         {"confirmationOK"},
         "confirmationOK",
         false,
         SettingsTab::general},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ViewRig rig;
        if (c.installed)
            rig.assets.installed = {SmartLocalModel::gemma4E2B};
        rig.assets.runtime = c.runtime;
        // Set in every row, even those for a missing model, so it is assets.installed that decides
        // which buttons the alert offers.
        rig.smartModels.ready = {SmartLocalModel::gemma4E2B};
        rig.view->show();
        // Discards the calls made by showing the window, since the comparison further down must
        // see just those that follow from the switch.
        rig.take();
        auto* toggle = rig.find<QCheckBox>(QStringLiteral("smartLocalSwitch"));
        toggle->click();
        // A click checks a QCheckBox by itself, so the view has to set it back while the question
        // is open. Without that the switch would claim a setting that is still off.
        EXPECT_FALSE(toggle->isChecked()) << "the switch stays off until confirmed";
        EXPECT_FALSE(rig.settings.smartFormatting());
        // The alert is reached after click() has returned, so it must be opened without blocking.
        // A modal exec() would hang the test here.
        QMessageBox* alert = rig.view->confirmation();
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->text(), "Enable Smart Local?");
        EXPECT_EQ(alert->informativeText(), rig.model().smartLocalConfirmation().message);
        EXPECT_EQ(alert->icon(), c.installed && c.runtime ? QMessageBox::Question : QMessageBox::Information);
        QStringList buttons;
        for (QAbstractButton* b : alert->buttons())
            buttons << b->objectName();
        // Sorted because the order in which a message box lists its buttons is not what is being
        // tested.
        buttons.sort();
        EXPECT_EQ(buttons, c.buttons);
        // The window is wide enough for its title with the application's name after it.
        QFont titleFont = alert->font();
        titleFont.setBold(true);
        const QString windowTitle = alert->windowTitle() + QStringLiteral(" \u2014 Halvane");
        // The width is read once the alert is visible, since a message box settles its size when
        // it is shown. The title is measured in bold, with 120 pixels added for what surrounds it
        // in the title bar.
        pumpUntil([&] { return alert->isVisible(); });
        EXPECT_GE(alert->width(), QFontMetrics(titleFont).horizontalAdvance(windowTitle) + 120);
        // The part of the row name before the comma becomes the file name: "missing model, Cancel"
        // gives "missing-model". Rows that differ just in the button pressed share one picture
        // name.
        test::saveTabPicture(*alert, QStringLiteral("settings-smart-local-alert-") +
                                         QString::fromLatin1(c.name)
                                             .section(QLatin1Char(','), 0, 0)
                                             .replace(QLatin1Char(' '), QLatin1Char('-')));
        alert->findChild<QAbstractButton*>(QLatin1String(c.button))->click();
        EXPECT_FALSE(rig.model().showingSmartLocalConfirmation());
        EXPECT_EQ(rig.model().selectedTab(), c.tab);
        EXPECT_EQ(rig.settings.smartFormatting(), c.formatting);
        EXPECT_EQ(toggle->isChecked(), c.formatting);
        // Only the Speech Models tab's own refresh when it comes up; no server starts.
        QStringList expected;
        // For the remaining rows the list stays empty, which demands that cancelling or
        // acknowledging made no recorded call at all.
        if (c.formatting)
            expected = {"activate gemma4E2B"};
        else if (c.tab == SettingsTab::speechModels)
            expected = {"models.refresh", "smartModels.refresh"};
        EXPECT_EQ(rig.take(), expected);
        // Turning the feature off takes effect with the one click: no alert appears, and the
        // recorded call is the shutdown.
        if (c.formatting) {
            toggle->click();
            EXPECT_FALSE(rig.settings.smartFormatting());
            EXPECT_EQ(rig.view->confirmation(), nullptr);
            EXPECT_EQ(rig.take(), QStringList{"shutdownAll"});
        }
    }
}

// Takes the banner through verifying, missing, downloading and ready. Fields are set first and
// publish() comes after them, since that call is what tells the view to read them again.
TEST(SettingsView, BannerEndingsAndButtons) {
    ViewRig rig;
    rig.models.ready = false;
    rig.models.verifying = true;
    rig.view->show();
    rig.models.publish();
    EXPECT_TRUE(rig.shown("speechModelBanner"));
    EXPECT_EQ(rig.label("bannerTitle"), "Verifying existing local models\u2026");
    EXPECT_TRUE(rig.shown("bannerSpinner"));
    EXPECT_FALSE(rig.shown("downloadModelButton"));
    EXPECT_FALSE(rig.shown("stopDownloadButton"));

    rig.models.verifying = false;
    rig.models.publish();
    EXPECT_EQ(rig.label("bannerTitle"), "Required speech model is not installed");
    EXPECT_FALSE(rig.shown("bannerSpinner"));
    ASSERT_TRUE(rig.shown("downloadModelButton"));
    EXPECT_EQ(rig.find<QPushButton>(QStringLiteral("downloadModelButton"))->text(),
              "Download Parakeet \u00b7 469 MB");
    rig.find<QPushButton>(QStringLiteral("downloadModelButton"))->click();

    // The click above was merely recorded and started no download, so the test puts the models
    // into the downloading state by hand.
    rig.models.downloading = true;
    rig.models.progress = 0.25;
    rig.models.statusText =
        QStringLiteral("Downloading Parakeet TDT \u00b7 High priority \u00b7 about 469 MB\u2026");
    rig.models.publish();
    EXPECT_FALSE(rig.shown("downloadModelButton"));
    EXPECT_TRUE(rig.shown("stopDownloadButton"));
    EXPECT_EQ(rig.label("bannerProgressLabel"), rig.models.statusText);
    rig.find<QPushButton>(QStringLiteral("stopDownloadButton"))->click();
    EXPECT_EQ(rig.take(), (QStringList{"models.download", "models.cancel"}));

    // Nothing but ready is changed by the test at this step, and that is enough to take the banner
    // away.
    rig.models.ready = true;
    rig.models.publish();
    EXPECT_FALSE(rig.shown("speechModelBanner"));
}

TEST(SettingsView, UpdateSectionFromTheUpdaterWhenThereIsOne) {
    // The factory returns a raw pointer. The view takes the label into its own widget tree, where
    // findChild() sees it, and so deletes it along with its other children. The window is not
    // shown, so the section must exist as soon as the view is built.
    ViewRig rig([] {
        auto* section = new QLabel(QStringLiteral("updater section"));
        section->setObjectName(QStringLiteral("updaterSection"));
        return section;
    });
    EXPECT_NE(rig.view->findChild<QLabel*>(QStringLiteral("updaterSection")), nullptr);
    EXPECT_EQ(rig.view->findChild<QLabel*>(QStringLiteral("updatesUnavailableNotice")), nullptr);
}

TEST(SettingsView, HistorySwitchedOnWithoutAKeyringShowsTheStorageWarningUnderTheSwitch) {
    ViewRig rig;
    rig.view->show();
    // Set before the click, so that the first use of the key by the newly enabled history already
    // fails.
    rig.historyKeys->lookupFailure = -25291; // no Secret Service
    auto* history = rig.find<QCheckBox>(QStringLiteral("historySwitch"));
    EXPECT_FALSE(rig.shown("historyStorageWarning"));
    history->click();
    // The failed lookup does not turn the switch back: history stays on and the warning appears
    // beside it.
    ASSERT_TRUE(rig.settings.historyEnabled());
    EXPECT_TRUE(rig.shown("historyStorageWarning"));
    rig.savePicture("settings-general-history-no-keyring");
    history->click();
    EXPECT_FALSE(rig.shown("historyStorageWarning"));
}

TEST(SettingsView, TheGeneralTabSaysWhileAHistoryEraseIsUnfinished) {
    ViewRig rig;
    rig.view->show();
    auto* history = rig.find<QCheckBox>(QStringLiteral("historySwitch"));
    history->click();
    ASSERT_TRUE(rig.settings.historyEnabled());
    // Gives the history an entry, so that switching it off has something to erase.
    rig.addHistoryEntry(1, 10);
    EXPECT_FALSE(rig.shown("historyEraseNote"));

    // Makes the erase fail when the switch goes off. The setting must still change to off, and the
    // note tells the user that the erase is not finished.
    rig.historyKeys->deleteFailure = -25293;
    history->click();
    EXPECT_FALSE(rig.settings.historyEnabled());
    EXPECT_TRUE(rig.shown("historyEraseNote"));
    // The expected text comes from a second GeneralSettingsModel on the same view model, so the
    // wording is not repeated here. Dereferencing the result relies on a notice being present at
    // this moment.
    EXPECT_EQ(rig.label("historyEraseNote"),
              *GeneralSettingsModel(rig.model(), DistributionEdition::complete).historyEraseNotice());
    rig.savePicture("settings-general-history-erase-unfinished");

    // The next save finishes the erase first; the note goes.
    rig.historyKeys->deleteFailure.reset();
    history->click();
    rig.addHistoryEntry(2, 5);
    EXPECT_FALSE(rig.shown("historyEraseNote"));
}

// What the settings file went through is told at the top of the General tab until dismissed.
TEST(SettingsView, TheGeneralTabTellsWhatHappenedToTheSettingsFile) {
    ViewRig rig;
    rig.view->show();
    EXPECT_FALSE(rig.shown("settingsFileNotice"));
    // Added while the window is already open, so the notice has to appear without the tab being
    // rebuilt.
    rig.settings.addSettingsFileNotice(
        QStringLiteral("The settings file was damaged. These settings could not be "
                       "read and were reset: \u201CPlay start/stop feedback\u201D."));
    // The second notice must join the first instead of replacing it, which is why the label is
    // searched for words from both. One press of the button then dismisses them together.
    rig.settings.addSettingsFileNotice(QStringLiteral("Settings cannot be saved to /home/me/.config/halvane/"
                                                      "app.json (No space left on device)."));
    EXPECT_TRUE(rig.shown("settingsFileNotice"));
    EXPECT_TRUE(rig.label("settingsFileNoticeText").contains(QStringLiteral("Play start/stop feedback")));
    EXPECT_TRUE(rig.label("settingsFileNoticeText").contains(QStringLiteral("No space left on device")));
    rig.savePicture("settings-general-settings-file-notice");
    rig.find<QPushButton>(QStringLiteral("settingsFileNoticeGotIt"))->click();
    EXPECT_FALSE(rig.shown("settingsFileNotice"));
}

// Pictures of the General tab for a person to look at.
TEST(SettingsView, WritesScreenshotsOfTheGeneralTab) {
    {
        // Each block has its own rig, so no state leaks from one picture into the next. This one
        // shows the starting values.
        ViewRig rig;
        rig.view->show();
        rig.savePicture("settings-general-ready");
    }
    {
        ViewRig rig;
        rig.models.ready = false;
        rig.models.downloading = true;
        // Matches the 37% in the status text below, so the progress and the words agree in the
        // picture.
        rig.models.progress = 0.37;
        rig.models.statusText =
            QStringLiteral("Resuming Parakeet TDT \u00b7 37% already verified \u00b7 High priority");
        rig.settings.setRemoveFillerWords(true);
        rig.settings.setModelMigrationNotice(
            QStringLiteral("Qwen3 4B Q4 is no longer offered. Smart Local now uses Gemma 4 E2B Q4."));
        rig.settings.setHistoryEnabled(true);
        rig.settings.setHistoryRetention(HistoryRetention::oneWeek);
        rig.assets.sage = true;
        rig.view->show();
        rig.savePicture("settings-general-downloading");
    }
    {
        ViewRig rig;
        rig.models.ready = false;
        rig.models.verifying = true;
        // Uses a key with two modifiers and a label, a longer shortcut than the presets in the
        // other pictures.
        rig.settings.setShortcut({ShortcutConfiguration::Kind::key, 40,
                                  KeyModifier::control | KeyModifier::option, QStringLiteral("K")});
        rig.settings.setSmartLocalModel(SmartLocalModel::qwen17);
        rig.settings.setSmartRefinementRouting(SmartRefinementRoutingMode::selectedMultilingualModel);
        rig.settings.setLanguageMode(DictationLanguageMode::single);
        rig.settings.setSingleLanguage(DictationLanguage::russian);
        rig.settings.setProcessWhileRecording(false);
        rig.view->show();
        rig.savePicture("settings-general-verifying");
    }
    {
        ViewRig rig;
        rig.models.ready = false;
        // With downloading and verifying left alone, a failure text is enough to change the title
        // and turn the download button into a retry. The banner text has to begin with it and may
        // go on after it.
        rig.models.failure =
            QStringLiteral("Download failed: A server with the specified hostname could not be found.");
        rig.view->show();
        rig.models.publish();
        EXPECT_EQ(rig.label("bannerTitle"), "Required speech model download failed");
        EXPECT_TRUE(rig.label("bannerText").startsWith(rig.models.failure));
        EXPECT_EQ(rig.find<QPushButton>(QStringLiteral("downloadModelButton"))->text(), "Retry Download");
        rig.savePicture("settings-general-download-failed");
    }
    {
        ViewRig rig;
        rig.models.ready = false;
        // Kept apart from failure because the title differs: here the model could not be loaded,
        // whereas above its download failed.
        rig.models.unloadable =
            QStringLiteral("Parakeet TDT model could not be loaded \u00b7 encoder-model.int8.onnx "
                           "failed verification");
        rig.view->show();
        rig.models.publish();
        EXPECT_EQ(rig.label("bannerTitle"), "Required speech model could not be loaded");
        rig.savePicture("settings-general-model-unusable");
    }
}
