/*
 * Exercises the onboarding window at two levels. The SetupWindowState tests call pure functions
 * that turn permission and model facts into button and label states. The SetupWindow tests build
 * the real Qt window through its presenter and check geometry, texts, focus and posted commands.
 * Each window test sets values on a Rig's fakes, shows the window, acts on widgets found by object
 * name, and reads the widgets or the recorded command names. Fakes do not announce changes, so a
 * value set after showing reaches the window through another show, a permission refresh or a
 * presenter update call.
 */
#include "../Core/IdentityBundle.h"
#include "HLVPlatform/Defaults/UserDefaults.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVPrototype/Shell/Services/PermissionService.h"
#include "HLVPrototype/Shell/Windows/SetupWindow.h"
#include "HLVPrototype/Shell/Windows/SetupWindowPresenter.h"
#include "HLVPrototype/Shell/Windows/SetupWindowState.h"
#include "ScreenSize.h"
#include "ShellFakes.h"
#include "TabPicture.h"
#include "TestSupport/TestHelpers.h"
#include "WheelWalk.h"

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWindow>

#include <QScreen>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace hlv;
using namespace hlv::test;

namespace {

// The label expected when there is no model and neither a download, a verification nor a failure
// is under way.
const QString required = QStringLiteral("⚠ Parakeet speech model is required before dictation can work");
// The ending about Right Ctrl belongs to the shortcut modelSection assumes when no shortcut is
// passed. TheReadyLineNamesTheShortcut covers the other endings.
const QString ready =
    QStringLiteral("✓ Parakeet speech model is ready · hold Right Ctrl and speak to dictate");

// One window with everything around it faked. The base struct supplies the permission backend, the
// application's location and the privacy pages setting. The observers capture this, so a Rig has
// to stay where it was constructed. Members are destroyed in reverse order, so the presenter goes
// before the permission service, models, commands and defaults it was built with.
struct Rig : NamedAppPermissionFakes {
    FakeSpeechModelState models;
    InMemoryUserDefaults defaults;
    IntelCommandTarget commands{center};
    // Names of the posted commands in the order they arrived. It adds up over the whole life of
    // the Rig, so two clicks on the same button leave two equal entries.
    QStringList posted;
    std::vector<ObserverToken> tokens;
    std::unique_ptr<PermissionService> permissions;
    std::unique_ptr<SetupWindowPresenter> presenter;
    // Counts calls of the presenter's startDownloadMonitor hook, which here does nothing else.
    int monitorStarts = 0;

    Rig() {
        // Subscribes to every command, so a test that compares the whole list also notices a
        // command it did not expect.
        for (IntelCommand command : allIntelCommands)
            tokens.push_back(center.addObserver(intelCommandName(command),
                                                [this](const Notification& n) { posted << n.name; }));
    }
    // Kept apart from shown() so that a test can set presenter hooks such as trayAvailable before
    // the window is built. Call it at most once per Rig: it replaces the permission service first,
    // while a presenter from an earlier call would still exist.
    SetupWindowPresenter& start() {
        permissions = std::make_unique<PermissionService>(collaborators());
        presenter = std::make_unique<SetupWindowPresenter>(*permissions, models, commands, defaults);
        presenter->startDownloadMonitor = [this] { ++monitorStarts; };
        return *presenter;
    }
    // Opens the window as the application would. The first call builds the presenter if start()
    // has not run; later calls reuse it and act like the user opening the window again, which also
    // makes it take up changed fakes.
    SetupWindow& shown() {
        if (!presenter)
            start();
        presenter->showOnboarding();
        return *presenter->window();
    }
    // Searches all descendants of the window and gives null when no child has both this name and
    // this type. The window has to exist already, so call shown() first.
    template <class T> T* find(const char* name) {
        return presenter->window()->findChild<T*>(QString::fromLatin1(name));
    }
    QPushButton* button(const char* name) { return find<QPushButton>(name); }
};

// Writes a picture and asserts nothing. The name becomes part of the picture's name, so two calls
// with the same name would share one.
void saveScreenshot(QWidget& window, const QString& name) {
    saveTabPicture(window, "setup-window-" + name);
}

} // namespace

// Compares complete button states. In the braces the order is title, enabled, command, hidden and
// detail; the parts left out keep their defaults.
TEST(SetupWindowState, PermissionButtons) {
    using P = MicrophonePermissionPhase;
    const struct {
        bool granted;
        P phase;
        PermissionButtonState expected;
        // The two trailing flags tell three reasons for the same undetermined phase apart: no
        // device, no sound server, and no answer yet. They change just the detail text; title and
        // command stay. The second row shows that a grant wins even when the server is reported
        // missing.
        bool serverMissing = false;
        bool unread = false;
    } microphone[] = {
        {true, P::authorized, {"Allowed", false, std::nullopt}},
        {true, P::authorized, {"Allowed", false, std::nullopt}, true},
        {false,
         P::notDetermined,
         {"Check Again", true, IntelCommand::requestMicrophone, false,
          "No microphone found. Connect one, then check again."}},
        {false,
         P::notDetermined,
         {"Check Again", true, IntelCommand::requestMicrophone, false,
          "No sound server is running. Start one, then check again."},
         true},
        {false,
         P::notDetermined,
         {"Check Again", true, IntelCommand::requestMicrophone, false,
          "The sound server has not answered yet. Check again in a moment."},
         false,
         true},
        {false, P::denied, {"Open Settings", true, IntelCommand::openMicrophoneSettings}},
        {false, P::restricted, {"Open Settings", true, IntelCommand::openMicrophoneSettings}},
        {false, P::unknown, {"Open Settings", true, IntelCommand::openMicrophoneSettings}},
    };
    for (const auto& c : microphone)
        EXPECT_EQ(SetupWindowState::microphoneButton(c.granted, c.phase, c.serverMissing, c.unread),
                  c.expected)
            << c.expected.title.toStdString();
    // The state carries no command for this row or the paste row, although clicking them posts
    // one, as ButtonsPostTheirCommands checks. The microphone is the row whose command depends on
    // its state.
    EXPECT_EQ(SetupWindowState::inputMonitoringButton(true),
              (PermissionButtonState{"Allowed", false, std::nullopt}));
    EXPECT_EQ(SetupWindowState::inputMonitoringButton(false),
              (PermissionButtonState{"Allow", true, std::nullopt}));
    EXPECT_EQ(SetupWindowState::automaticPasteButton(true),
              (PermissionButtonState{"Allowed", false, std::nullopt}));
    EXPECT_EQ(SetupWindowState::automaticPasteButton(false),
              (PermissionButtonState{"Allow", true, std::nullopt}));
    // Without privacy pages no click can add an X server's extension: no button, and the row
    // says what is missing.
    const auto noXInput2 = SetupWindowState::inputMonitoringButton(false, false);
    // The second argument says whether privacy pages exist. Left out, as in the calls above, a
    // missing permission gives an enabled Allow button; with false the same missing permission
    // gives a hidden, disabled one.
    EXPECT_TRUE(noXInput2.hidden);
    EXPECT_FALSE(noXInput2.enabled);
    EXPECT_EQ(noXInput2.detail, "Missing: this X server has no XInput2 extension.");
    const auto noXTest = SetupWindowState::automaticPasteButton(false, false);
    EXPECT_TRUE(noXTest.hidden);
    EXPECT_EQ(noXTest.detail, "Missing: this X server has no XTEST extension.");
    // A grant is looked at before the pages: with false as second argument the row still shows the
    // ordinary Allowed state and no missing text.
    EXPECT_EQ(SetupWindowState::automaticPasteButton(true, false),
              (PermissionButtonState{"Allowed", false, std::nullopt}));
}

// Installing helps only a missing permission whose button asks for it: such a request waits for
// the installed copy. A missing extension has no button, and a grant needs nothing.
TEST(SetupWindowState, TheInstallWarningOnlyWhereInstallingHelps) {
    using P = MicrophonePermissionPhase;
    const PermissionButtonState micAllowed = SetupWindowState::microphoneButton(true, P::authorized);
    const PermissionButtonState micAsks = SetupWindowState::microphoneButton(false, P::notDetermined);
    const PermissionButtonState keysAllowed = SetupWindowState::inputMonitoringButton(true);
    // Passing true spells out the default, so this is the same Allow state as a call with one
    // argument. It stands beside the false of noXInput2 to show what sets the two apart.
    const PermissionButtonState keysAsk = SetupWindowState::inputMonitoringButton(false, true);
    const PermissionButtonState noXInput2 = SetupWindowState::inputMonitoringButton(false, false);
    const PermissionButtonState pasteAllowed = SetupWindowState::automaticPasteButton(true);
    const PermissionButtonState pasteAsks = SetupWindowState::automaticPasteButton(false, true);
    const PermissionButtonState noXTest = SetupWindowState::automaticPasteButton(false, false);
    // One asking button is enough to show the warning, whatever the other rows say. In the last
    // case XTEST cannot be helped by installing, but the microphone asks, so hidden is false.
    const struct {
        const char* name;
        PermissionButtonState microphone, keys, paste;
        bool hidden;
    } cases[] = {
        {"all allowed", micAllowed, keysAllowed, pasteAllowed, true},
        {"paste asks", micAllowed, keysAllowed, pasteAsks, false},
        {"microphone asks", micAsks, keysAllowed, pasteAllowed, false},
        {"keys ask", micAllowed, keysAsk, pasteAllowed, false},
        {"only XTEST missing", micAllowed, keysAllowed, noXTest, true},
        {"only extensions missing", micAllowed, noXInput2, noXTest, true},
        {"XTEST missing, microphone asks", micAsks, keysAllowed, noXTest, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SetupWindowState::installWarningHidden(c.microphone, c.keys, c.paste), c.hidden) << c.name;
}

TEST(SetupWindowState, ModelSection) {
    // modelSection hands this text through unchanged while a download or verification runs, so the
    // size in it is plain test data and not something the function works out.
    const QString status = QStringLiteral("Downloading Parakeet TDT · High priority · about ") +
                           QString::number(469) + QStringLiteral(" MB…");
    // Around the progress value and percent stand two flags that are false just in the two
    // downloading rows, where the progress controls show. Progress is converted even when hidden:
    // the missing row still turns 0.25 into 2500 and "25%". In the last row a running download
    // outranks a ready model, so the label is the status text and does not count as ready.
    const struct {
        const char* name;
        bool ready, downloading, verifying;
        double progress;
        ModelSectionState expected;
    } cases[] = {
        {"missing", false, false, false, 0.25, {false, required, false, true, 2500, "25%", true}},
        {"ready", true, false, false, 1.0, {true, ready, true, true, 10000, "100%", true}},
        {"downloading", false, true, false, 0.4567, {false, status, true, false, 4567, "45%", false}},
        {"verifying", false, false, true, 0, {false, status, true, true, 0, "0%", true}},
        {"ready while downloading",
         true,
         true,
         false,
         1.0,
         {false, status, true, false, 10000, "100%", false}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SetupWindowState::modelSection(c.ready, c.downloading, c.verifying, c.progress, status),
                  c.expected)
            << c.name;

    // A failed download says why where the warning stands, until a new download or the model.
    const QString failure = QStringLiteral("Download failed · verified files kept for retry: ") + "lost";
    // Each row passes the same failure text, so the rows show the precedence: a ready model or a
    // new download hides the old failure, and otherwise it replaces the standing warning with the
    // same warning sign in front.
    const struct {
        const char* name;
        bool ready, downloading;
        QString label;
    } failed[] = {
        {"failed", false, false, QStringLiteral("⚠ ") + failure},
        {"downloading again", false, true, status},
        {"ready", true, false, ready},
    };
    for (const auto& c : failed) {
        const auto state =
            SetupWindowState::modelSection(c.ready, c.downloading, false, 0.25, status, failure);
        EXPECT_EQ(state.labelText, c.label) << c.name;
        EXPECT_EQ(state.labelSaysReady, c.ready) << c.name;
        // The failed row has to keep the button, since it is the way to retry. It hides once the
        // model is ready or another download has begun.
        EXPECT_EQ(state.downloadHidden, c.ready || c.downloading) << c.name;
    }
}

// A ready model says so and how the chosen shortcut dictates.
TEST(SetupWindowState, TheReadyLineNamesTheShortcut) {
    // The wording depends on the kind of shortcut: held ones say hold, a double tap and Caps Lock
    // toggle, and with no shortcut the line sends the user to Settings. In the second row the
    // modifiers and the label K together give "Ctrl+Alt+K".
    const struct {
        ShortcutConfiguration shortcut;
        const char* text;
    } cases[] = {
        {ShortcutConfiguration::fnHeld(), "hold Right Ctrl and speak to dictate"},
        {{ShortcutConfiguration::Kind::key, 40, KeyModifier::control | KeyModifier::option,
          QStringLiteral("K")},
         "hold Ctrl+Alt+K and speak to dictate"},
        {ShortcutConfiguration::optionDoubleTap(), "double tap Alt to start dictating, and again to stop"},
        {ShortcutConfiguration::capsLockKey(), "press Caps Lock to start dictating, and again to stop"},
        {ShortcutConfiguration::noShortcut(), "choose a shortcut in Settings to dictate"},
    };
    // The empty arguments before the shortcut leave out any failure, so the shortcut is all that
    // differs between the rounds.
    for (const auto& c : cases) {
        const auto state =
            SetupWindowState::modelSection(true, false, false, 1, QString(), {}, {}, c.shortcut);
        EXPECT_EQ(state.labelText,
                  QStringLiteral("✓ Parakeet speech model is ready · ") + QString::fromUtf8(c.text));
        EXPECT_TRUE(state.labelSaysReady) << c.text;
    }
}

// A model that could not be loaded: the window offers the repair its own button does (it has no
// Refresh), and the button does not name the full model's size for a repair that fetches only
// the files that fail verification. A failed repair download is the newer news.
TEST(SetupWindow, ADamagedModelOffersTheRepairOfItsOwnButton) {
    Rig rig;
    // The fake's status numbers show up in the window as follows: 0 gives Check Again, 1 and 2
    // give Open Settings, and 3 gives Allowed. With 3 here and both grants below, the model is the
    // one thing still wrong in this window.
    rig.backend.microphoneStatus = 3;
    rig.backend.listen = rig.backend.post = true;
    rig.models.unloadable = QStringLiteral("Parakeet TDT model could not be loaded · ") +
                            QStringLiteral("tokens.txt failed verification");
    // The general status text tells the user to press Refresh, which this window lacks. The label
    // must therefore be built from the unloadable reason and not from this text; the checks below
    // fail if it leaks through.
    rig.models.statusText =
        rig.models.unloadable + QStringLiteral(" · Refresh to verify it again, or download it again");
    rig.shown();
    QWidget* window = rig.presenter->window();
    const QString label = rig.find<QLabel>("setupModelLabel")->text();
    EXPECT_EQ(label, QStringLiteral("⚠ ") + rig.models.unloadable +
                         QStringLiteral(" · Download it again to repair it"));
    EXPECT_FALSE(label.contains(QStringLiteral("Refresh")));
    QPushButton* download = rig.button("setupDownloadButton");
    EXPECT_TRUE(download->isVisibleTo(window));
    EXPECT_EQ(download->text(), QStringLiteral("Download Again"));
    saveScreenshot(*window, QStringLiteral("model-unusable-repair"));

    // The unloadable reason stays set on purpose. The label switches to the download failure while
    // the button keeps Download Again, so the two texts follow different rules.
    rig.models.failure = QStringLiteral("Download failed: ") + QStringLiteral("the server went away");
    rig.presenter->updateIntelModelVisibility();
    EXPECT_EQ(rig.find<QLabel>("setupModelLabel")->text(), QStringLiteral("⚠ ") + rig.models.failure);
    EXPECT_EQ(download->text(), QStringLiteral("Download Again"));

    // Repaired: the usual section, and the usual button for a later download.
    rig.models.failure.clear();
    // Clearing both reasons leaves a model that is simply not ready. The update changes the
    // existing button in place, which is why the pointer taken earlier can still be read.
    rig.models.unloadable.clear();
    rig.presenter->updateIntelModelVisibility();
    EXPECT_EQ(download->text(), QStringLiteral("Download Required Model · 469 MB"));
}

// A failed download's reason is read whole, however long: the line wraps, nothing is cut.
TEST(SetupWindow, FailedDownloadShowsItsWholeReason) {
    // One short and one long reason. The long one needs several lines in a label 518 wide, so it
    // is the one that would show a fixed height being too small.
    const QString failures[] = {
        QStringLiteral("Download failed: A server with the specified hostname could not be found."),
        QStringLiteral("Download failed · verified files kept for retry: The download service could not "
                       "connect to the server at huggingface.co: Could not connect to the server."),
    };
    for (const QString& failure : failures) {
        Rig rig;
        rig.models.failure = failure;
        // A general status is present as well, so the exact comparison of the label also proves
        // that the failure is shown in its place.
        rig.models.statusText = QStringLiteral("Parakeet TDT model is missing or incomplete");
        rig.shown();
        auto* label = rig.find<QLabel>("setupModelLabel");
        EXPECT_EQ(label->text(), QStringLiteral("⚠ ") + failure);
        EXPECT_TRUE(label->wordWrap());
        // heightForWidth gives the height the wrapped text needs at the label's real width. If it
        // were more than the label's height, the last lines would be cut.
        EXPECT_LE(label->heightForWidth(label->width()), label->height()) << failure.toStdString();
        // Above the download button, not under it.
        EXPECT_LE(label->geometry().bottom(), rig.find<QWidget>("setupDownloadButton")->geometry().top());
    }
}

// The bar counts in ten-thousandths and the percent is cut down, not rounded: 0.4567 gives 4567
// and "45%", and 0.999 gives "99%", so 100% appears only for a complete download. Each expected
// percent equals the value divided by 100 without its remainder. That also settles 0.29, where
// 2900 gives 29 although 0.29 times 100 falls just below it.
TEST(SetupWindowState, ProgressValueAndPercent) {
    // Finite values outside 0 to 1 go to the nearer end, so 1.7 becomes 10000. NaN and infinity
    // count as no progress and give 0; infinity is therefore not treated as a very large number.
    // NaN compares false with everything, so a range check alone may let it through to the integer
    // conversion.
    const struct {
        double progress;
        int value;
        const char* percent;
    } cases[] = {
        {0.4567, 4567, "45%"},
        {0.29, 2900, "29%"}, // 28.999… in binary
        {0.57, 5700, "57%"},
        {0.999, 9990, "99%"},
        {1.0, 10000, "100%"},
        {0.0, 0, "0%"},
        {-0.5, 0, "0%"},
        {1.7, 10000, "100%"},
        {std::numeric_limits<double>::quiet_NaN(), 0, "0%"},
        {std::numeric_limits<double>::infinity(), 0, "0%"},
    };
    for (const auto& c : cases) {
        const auto state = SetupWindowState::modelSection(false, true, false, c.progress, QString());
        EXPECT_EQ(state.progressValue, c.value) << c.progress;
        EXPECT_EQ(state.percentText, QString::fromLatin1(c.percent)) << c.progress;
    }
    // Either flag alone hides the menu entry, and it stays when neither is set.
    EXPECT_TRUE(SetupWindowState::downloadMenuEntryHidden(true, false));
    EXPECT_TRUE(SetupWindowState::downloadMenuEntryHidden(false, true));
    EXPECT_FALSE(SetupWindowState::downloadMenuEntryHidden(false, false));
}

TEST(SetupWindow, FixedLayoutWithTitleAndFrames) {
    Rig rig;
    SetupWindow& window = rig.shown();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Welcome to Halvane 7"));
    // The full size needs a screen tall enough for it. OpensInsideASmallScreen covers screens
    // where the window has to be shorter.
    EXPECT_EQ(window.size(), QSize(590, 650));
    EXPECT_EQ(window.minimumSize(), window.maximumSize()); // not resizable
    EXPECT_TRUE(window.isVisible());
    // Rectangles are measured from the top left corner of the content. The texts belong to a Rig
    // with untouched fakes: nothing granted, no microphone found, no model and no tray.
    const struct {
        const char* name;
        QRect geometry;
        const char* text;
    } controls[] = {
        {"setupNameLabel", QRect(36, 38, 518, 38), "Halvane 7"},
        {"setupMicrophoneTitleLabel", QRect(36, 174, 390, 20), "Microphone"},
        {"setupMicrophoneButton", QRect(448, 178, 106, 30), "Check Again"},
        {"setupInputMonitoringButton", QRect(448, 236, 106, 30), "Allow"},
        {"setupAutomaticPasteButton", QRect(448, 294, 106, 30), "Allow"},
        {"setupModelLabel", QRect(36, 376, 518, 96),
         "⚠ Parakeet speech model is required before dictation can work"},
        {"setupDownloadButton", QRect(36, 479, 240, 34), "Download Required Model · 469 MB"},
        {"setupStopButton", QRect(350, 479, 82, 34), "Stop"},
        {"setupOpenSettingsButton", QRect(36, 532, 230, 34), "Open Halvane 7 Settings…"},
        {"setupContinueInBackgroundButton", QRect(284, 532, 190, 34), "Continue in Background"},
        {"setupIntroLabel", QRect(36, 84, 518, 52),
         "Halvane 7 is running locally on this computer. Open Settings to configure languages, permissions, "
         "speech models and your shortcut."},
        {"setupPrivacySummaryLabel", QRect(36, 344, 518, 24),
         "✓  Mic off between dictations  ·  Local inference"},
        {"setupMicrophoneDetailLabel", QRect(36, 196, 390, 20),
         "No microphone found. Connect one, then check again."},
        {"setupKeyboardShortcutDetailLabel", QRect(36, 254, 390, 20),
         "Required for the selected shortcut outside the app."},
        {"setupAutomaticPasteDetailLabel", QRect(36, 312, 390, 20),
         "Allows Ctrl+V without reading content from other apps."},
    };
    for (const auto& c : controls) {
        QWidget* widget = window.findChild<QWidget*>(QString::fromLatin1(c.name));
        ASSERT_NE(widget, nullptr) << c.name;
        EXPECT_EQ(widget->geometry(), c.geometry) << c.name;
        // Reads the text of a label or else of a button. A name added to the table has to belong
        // to one of these two, because any other widget would make the second cast null and the
        // call on it would crash.
        const QString text = qobject_cast<QLabel*>(widget) ? qobject_cast<QLabel*>(widget)->text()
                                                           : qobject_cast<QPushButton*>(widget)->text();
        EXPECT_EQ(text, QString::fromUtf8(c.text)) << c.name;
    }
    // Every control can be found by name.
    auto* content = window.findChild<QWidget*>(QStringLiteral("setupContent"));
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->size(), window.size());
    // Looks at direct children only, because Qt creates inner widgets of its own inside some
    // controls and those need no name from the window.
    for (QWidget* child : content->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        EXPECT_FALSE(child->objectName().isEmpty()) << child->metaObject()->className();
    // The installer rows exist only when running from a temporary or removable place, and there
    // is no privacy list here to send the user to.
    EXPECT_EQ(rig.find<QLabel>("setupDiskImageWarningLabel"), nullptr);
    EXPECT_EQ(rig.button("setupShowInFilesButton"), nullptr);
    EXPECT_EQ(rig.find<QLabel>("setupSettingsHintLabel"), nullptr);
}

// With a tray the introduction points at the tray's menu; without one, at the settings window.
TEST(SetupWindow, IntroductionNamesTheTrayMenuOnlyWhereThereIsATray) {
    for (const bool tray : {true, false}) {
        Rig rig;
        // The hook goes in before the window is built, so the introduction can take it into
        // account. shown() finds this presenter and keeps it.
        rig.start().trayAvailable = [tray] { return tray; };
        rig.shown();
        EXPECT_EQ(
            rig.find<QLabel>("setupIntroLabel")->text(),
            QStringLiteral("Halvane 7 is running locally on this computer. ") +
                (tray ? QStringLiteral("Use its menu in the panel or open Settings")
                      : QStringLiteral("Open Settings")) +
                QStringLiteral(" to configure languages, permissions, speech models and your shortcut."))
            << tray;
        if (tray)
            saveScreenshot(*rig.presenter->window(), QStringLiteral("tray"));
    }
}

TEST(SetupWindow, DiskImageAddsTheWarningAndShowInFiles) {
    Rig rig;
    // A path under /media counts as a removable place. It has to be set before the first show,
    // because whether the rows exist is settled once, as the end of this test checks.
    rig.location.path = QStringLiteral("/media/user/Halvane");
    rig.shown();
    auto* warning = rig.find<QLabel>("setupDiskImageWarningLabel");
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->text(), QStringLiteral("Install on this computer before granting permissions"));
    EXPECT_EQ(warning->geometry(), QRect(36, 134, 390, 22));
    ASSERT_NE(rig.button("setupShowInFilesButton"), nullptr);
    EXPECT_EQ(rig.button("setupShowInFilesButton")->text(), QStringLiteral("Show in Files"));
    EXPECT_EQ(rig.button("setupShowInFilesButton")->geometry(), QRect(432, 131, 122, 30));
    // A band of its own: clear of the introduction above and the microphone row below.
    const QRect intro = rig.find<QLabel>("setupIntroLabel")->geometry();
    const QRect microphone = rig.find<QLabel>("setupMicrophoneTitleLabel")->geometry();
    EXPECT_GE(rig.button("setupShowInFilesButton")->geometry().top() - intro.bottom(), 8);
    // QRect::bottom() is the last row inside the rectangle, top plus height minus 1. The warning
    // ends at 134 + 22 - 1 = 155 and the microphone title starts at 174 in the fixed layout, which
    // leaves 19.
    EXPECT_GE(microphone.top() - warning->geometry().bottom(), 16);
    // The same sum for the buttons: Show in Files ends at 131 + 30 - 1 = 160 and the microphone
    // button starts at 178, which leaves 18 against the required 16.
    EXPECT_GE(rig.button("setupMicrophoneButton")->geometry().top() -
                  rig.button("setupShowInFilesButton")->geometry().bottom(),
              16);
    EXPECT_GE(rig.find<QLabel>("setupNameLabel")->geometry().top(), 16);
    // frame() counts its second argument from the bottom of the 650 high content, so the top is
    // 650 - 590 - 38 = 22. That is 16 higher than the usual 650 - 574 - 38 = 38, and the heading
    // moves up to make room for the warning band.
    EXPECT_EQ(rig.find<QLabel>("setupNameLabel")->geometry(), SetupWindow::frame(36, 590, 518, 38));
    EXPECT_TRUE(warning->isVisibleTo(rig.presenter->window()));
    saveScreenshot(*rig.presenter->window(), QStringLiteral("disk-image-permission-missing"));
    rig.button("setupShowInFilesButton")->click();
    EXPECT_EQ(rig.posted, QStringList({"HLV.Intel.RevealApplication"}));
    // Only while a permission is still missing.
    rig.backend.microphoneStatus = 3;
    // With everything granted no button asks any more, so the warning and its button hide and the
    // heading and introduction return to their usual places. The widgets remain and are just
    // hidden, so the pointer to the warning stays usable.
    rig.backend.listen = rig.backend.post = true;
    rig.shown();
    EXPECT_FALSE(warning->isVisibleTo(rig.presenter->window()));
    EXPECT_FALSE(rig.button("setupShowInFilesButton")->isVisibleTo(rig.presenter->window()));
    // Without the warning the heading stands where it does in every other window.
    EXPECT_EQ(rig.find<QLabel>("setupNameLabel")->geometry(), SetupWindow::frame(36, 574, 518, 38));
    EXPECT_EQ(rig.find<QLabel>("setupIntroLabel")->geometry(), SetupWindow::frame(36, 514, 518, 52));
    saveScreenshot(*rig.presenter->window(), QStringLiteral("disk-image-all-allowed"));
    // Taking the paste grant away gives that row a button that asks again, one of the cases where
    // installing helps, so the same warning has to come back.
    rig.backend.post = false;
    rig.presenter->updateIntelPermissionVisibility();
    rig.permissions->refresh();
    rig.presenter->updateIntelPermissionVisibility();
    EXPECT_TRUE(warning->isVisibleTo(rig.presenter->window()));
    // Evaluated once: a later move does not take the rows away.
    rig.location.path = QStringLiteral("/opt/Halvane");
    // Checks that the label still exists and not whether it is visible.
    // FixedLayoutWithTitleAndFrames shows that a window first built in an ordinary place has no
    // such label.
    rig.shown();
    EXPECT_NE(rig.find<QLabel>("setupDiskImageWarningLabel"), nullptr);
}

// Run from the temporary folder on a display without XTEST, with everything else allowed: the
// only missing item is one installing cannot add, so the window does not ask to install.
TEST(SetupWindow, NoInstallWarningWhenOnlyAnExtensionIsMissing) {
    Rig rig;
    // A path below the temporary folder creates the installer rows just as removable media does.
    rig.location.path = rig.location.temporary + QStringLiteral("/Halvane");
    rig.pages.pages = false;
    rig.backend.microphoneStatus = 3;
    rig.backend.listen = true;
    rig.backend.post = false;
    rig.shown();
    QWidget* window = rig.presenter->window();
    auto* warning = rig.find<QLabel>("setupDiskImageWarningLabel");
    // The rows are built because of the location and hidden because of the permissions. This check
    // keeps the two apart: a window without the rows would give null here.
    ASSERT_NE(warning, nullptr);
    EXPECT_FALSE(warning->isVisibleTo(window));
    EXPECT_FALSE(rig.button("setupShowInFilesButton")->isVisibleTo(window));
    EXPECT_EQ(rig.find<QLabel>("setupAutomaticPasteDetailLabel")->text(),
              "Missing: this X server has no XTEST extension.");
    saveScreenshot(*window, QStringLiteral("temporary-folder-without-xtest"));
}

// Without privacy pages nothing the user clicks adds XInput2 or XTEST: those rows have no
// button and say what is missing; a grant shows as usual.
TEST(SetupWindow, WithoutPrivacyPagesMissingExtensionsHaveNoButton) {
    Rig rig;
    rig.pages.pages = false;
    rig.shown();
    QWidget* window = rig.presenter->window();
    EXPECT_FALSE(rig.button("setupInputMonitoringButton")->isVisibleTo(window));
    EXPECT_FALSE(rig.button("setupAutomaticPasteButton")->isVisibleTo(window));
    EXPECT_EQ(rig.find<QLabel>("setupKeyboardShortcutDetailLabel")->text(),
              "Missing: this X server has no XInput2 extension.");
    EXPECT_EQ(rig.find<QLabel>("setupAutomaticPasteDetailLabel")->text(),
              "Missing: this X server has no XTEST extension.");
    saveScreenshot(*window, QStringLiteral("extensions-missing"));

    // A grant needs no pages, so the buttons come back with Allowed although pages is still false,
    // and the details return to their usual texts in the same window.
    rig.backend.listen = rig.backend.post = true;
    rig.shown();
    for (const char* name : {"setupInputMonitoringButton", "setupAutomaticPasteButton"}) {
        EXPECT_TRUE(rig.button(name)->isVisibleTo(window)) << name;
        EXPECT_EQ(rig.button(name)->text(), "Allowed") << name;
    }
    EXPECT_EQ(rig.find<QLabel>("setupKeyboardShortcutDetailLabel")->text(),
              "Required for the selected shortcut outside the app.");
    EXPECT_EQ(rig.find<QLabel>("setupAutomaticPasteDetailLabel")->text(),
              "Allows Ctrl+V without reading content from other apps.");
}

// With no input device, or no sound server, the microphone row says which, and its button reads
// them again; once a microphone is there the row is the usual one.
TEST(SetupWindow, NoMicrophoneIsSaidAndCheckedAgain) {
    Rig rig;
    rig.backend.microphoneStatus = 0;
    rig.shown();
    QWidget* window = rig.presenter->window();
    // The button is fetched once and read after every change below, so the test also relies on the
    // row being updated in place and not rebuilt.
    QPushButton* microphone = rig.button("setupMicrophoneButton");
    EXPECT_EQ(rig.find<QLabel>("setupMicrophoneDetailLabel")->text(),
              "No microphone found. Connect one, then check again.");
    EXPECT_EQ(microphone->text(), "Check Again");
    EXPECT_TRUE(microphone->isEnabled());
    saveScreenshot(*window, QStringLiteral("microphone-missing"));
    // The click posts the command and nothing in the Rig answers it. The refresh() calls below do
    // the new reading that should follow such a click.
    microphone->click();
    EXPECT_EQ(rig.posted, QStringList({"HLV.Intel.RequestMicrophone"}));

    // Without a sound server the row says that instead, and checks again the same way.
    rig.backend.serverMissing = true;
    // refresh() alone is enough to change the open window here, without a call to the presenter.
    rig.permissions->refresh();
    EXPECT_EQ(rig.find<QLabel>("setupMicrophoneDetailLabel")->text(),
              "No sound server is running. Start one, then check again.");
    EXPECT_EQ(microphone->text(), "Check Again");
    saveScreenshot(*window, QStringLiteral("sound-server-missing"));
    microphone->click();
    EXPECT_EQ(rig.posted, QStringList({"HLV.Intel.RequestMicrophone", "HLV.Intel.RequestMicrophone"}));
    rig.backend.serverMissing = false;

    // A reading the server has not answered yet is no missing microphone.
    rig.backend.unread = true;
    // The microphone status is still 0, as in the first reading. The unread flag alone turns the
    // message from a missing microphone into a server that has yet to answer.
    rig.permissions->refresh();
    EXPECT_EQ(rig.find<QLabel>("setupMicrophoneDetailLabel")->text(),
              "The sound server has not answered yet. Check again in a moment.");
    EXPECT_EQ(microphone->text(), "Check Again");
    saveScreenshot(*window, QStringLiteral("microphone-not-read-yet"));
    rig.backend.unread = false;

    // A fresh reading that finds one shows at once in the open window.
    rig.backend.microphoneStatus = 3;
    rig.permissions->refresh();
    EXPECT_EQ(microphone->text(), "Allowed");
    EXPECT_EQ(rig.find<QLabel>("setupMicrophoneDetailLabel")->text(),
              "Off between dictations; opens only when you start recording.");
}

// Each button sends its command; the microphone button's command follows the phase.
TEST(SetupWindow, ButtonsPostTheirCommands) {
    // Status 1 and 2 lead to the same command. The Stop row works although nothing is downloading
    // and the button is hidden, because click() in Qt asks whether a button is enabled and not
    // whether it is visible.
    const struct {
        int microphoneStatus;
        const char* button;
        const char* command;
    } cases[] = {
        {0, "setupMicrophoneButton", "HLV.Intel.RequestMicrophone"},
        {2, "setupMicrophoneButton", "HLV.Intel.OpenMicrophoneSettings"},
        {1, "setupMicrophoneButton", "HLV.Intel.OpenMicrophoneSettings"},
        {0, "setupInputMonitoringButton", "HLV.Intel.RequestInputMonitoring"},
        {0, "setupAutomaticPasteButton", "HLV.Intel.RequestAutomaticPaste"},
        {0, "setupDownloadButton", "HLV.Intel.DownloadSpeechModel"},
        {0, "setupStopButton", "HLV.Intel.CancelSpeechModelDownload"},
        {0, "setupOpenSettingsButton", "HLV.Intel.OpenSettings"},
    };
    for (const auto& c : cases) {
        // A new Rig for each row starts with an empty record, so the comparison with a list of one
        // name also rules out a second command from the same click.
        Rig rig;
        rig.backend.microphoneStatus = c.microphoneStatus;
        rig.shown();
        rig.button(c.button)->click();
        EXPECT_EQ(rig.posted, QStringList({QString::fromLatin1(c.command)}))
            << c.button << c.microphoneStatus;
    }
}

TEST(SetupWindow, MicrophoneButtonFollowsPermissionUpdates) {
    Rig rig;
    rig.shown();
    QPushButton* microphone = rig.button("setupMicrophoneButton");
    EXPECT_EQ(microphone->text(), QStringLiteral("Check Again"));
    rig.backend.microphoneStatus = 2;
    // The changed status has to be read by the permission service first; the presenter then
    // applies that reading to the buttons.
    rig.permissions->refresh();
    rig.presenter->updateIntelPermissionVisibility();
    EXPECT_EQ(microphone->text(), QStringLiteral("Open Settings"));
    EXPECT_TRUE(microphone->isEnabled());
    microphone->click();
    rig.backend.microphoneStatus = 3;
    // Input monitoring is granted and paste is not, so the checks below show that each row follows
    // its own permission.
    rig.backend.listen = true;
    rig.permissions->refresh();
    rig.presenter->updateIntelPermissionVisibility();
    EXPECT_EQ(microphone->text(), QStringLiteral("Allowed"));
    EXPECT_FALSE(microphone->isEnabled());
    EXPECT_EQ(rig.button("setupInputMonitoringButton")->text(), QStringLiteral("Allowed"));
    EXPECT_FALSE(rig.button("setupInputMonitoringButton")->isEnabled());
    EXPECT_EQ(rig.button("setupAutomaticPasteButton")->text(), QStringLiteral("Allow"));
    EXPECT_TRUE(rig.button("setupAutomaticPasteButton")->isEnabled());
    // The one click was made while the button said Open Settings, so that is the single command,
    // even though the button has changed since.
    EXPECT_EQ(rig.posted, QStringList({"HLV.Intel.OpenMicrophoneSettings"}));
}

TEST(SetupWindow, ReturnPressesTheSettingsButton) {
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        Rig rig;
        SetupWindow& window = rig.shown();
        // Qt reports the Enter key of the number pad as Key_Enter with the keypad modifier, so the
        // event carries it too. sendEvent delivers at once and does not take ownership, which is
        // why the event can live on the stack.
        QKeyEvent press(QEvent::KeyPress, key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        QApplication::sendEvent(&window, &press);
        EXPECT_EQ(rig.posted, QStringList({"HLV.Intel.OpenSettings"}));
    }
}

// Return, Enter and Space press the button that has the focus. The settings button, the window's
// default, takes Return only when no other button has the focus, and looks like the default only
// then. The window opens with the focus on it.
TEST(SetupWindow, EnterAndSpacePressTheFocusedButton) {
    const struct {
        const char* focused; // none: the focus on no button
        int key;
        Qt::KeyboardModifiers modifiers;
        const char* command;
    } cases[] = {
        {"setupDownloadButton", Qt::Key_Return, Qt::NoModifier, "HLV.Intel.DownloadSpeechModel"},
        {"setupDownloadButton", Qt::Key_Enter, Qt::KeypadModifier, "HLV.Intel.DownloadSpeechModel"},
        {"setupDownloadButton", Qt::Key_Space, Qt::NoModifier, "HLV.Intel.DownloadSpeechModel"},
        {"setupMicrophoneButton", Qt::Key_Return, Qt::NoModifier, "HLV.Intel.RequestMicrophone"},
        {"setupAutomaticPasteButton", Qt::Key_Space, Qt::NoModifier, "HLV.Intel.RequestAutomaticPaste"},
        {"setupOpenSettingsButton", Qt::Key_Return, Qt::NoModifier, "HLV.Intel.OpenSettings"},
        {"setupOpenSettingsButton", Qt::Key_Space, Qt::NoModifier, "HLV.Intel.OpenSettings"},
        {nullptr, Qt::Key_Return, Qt::NoModifier, "HLV.Intel.OpenSettings"},
    };
    for (const auto& c : cases) {
        const std::string where =
            std::string(c.focused ? c.focused : "no button") + " " + std::to_string(c.key);
        Rig rig;
        SetupWindow& window = rig.shown();
        // hasFocus() is true only in the active window, and a test run may have no window manager
        // to activate it. Without this line the focus checks would depend on the display.
        QApplication::setActiveWindow(&window);
        QPushButton* settings = rig.button("setupOpenSettingsButton");
        EXPECT_TRUE(settings->hasFocus()) << where;
        // Focusing the window itself takes the focus off every button, which is the case where
        // Return falls through to the default button.
        if (c.focused)
            rig.button(c.focused)->setFocus(Qt::TabFocusReason);
        else
            window.setFocus(Qt::OtherFocusReason);
        // Both sides have to agree. With the focus on Download the settings button must not look
        // like the default; with the focus on no button or on itself it must.
        EXPECT_EQ(settings->isDefault(), !c.focused || settings->hasFocus()) << where;
        // The key goes to the native window and Qt passes it on to the widget with the focus.
        // ReturnPressesTheSettingsButton sends its event straight to the window and so skips this
        // routing.
        QTest::keyClick(window.windowHandle(), static_cast<Qt::Key>(c.key), c.modifiers);
        EXPECT_EQ(rig.posted, QStringList({QString::fromLatin1(c.command)})) << where;
        EXPECT_TRUE(window.isVisible()) << where;
    }
}

// The wheel over the setup window, with the focus on each of its buttons in turn, presses and
// changes nothing.
TEST(SetupWindow, TheWheelChangesNothing) {
    Rig rig;
    SetupWindow& window = rig.shown();
    QApplication::setActiveWindow(&window);
    // Hidden buttons such as Stop are found as well, but they cannot take the focus and are passed
    // over. The record is not cleared between rounds, so it has to be empty after each one.
    for (QPushButton* button : window.findChildren<QPushButton*>()) {
        if (!button->isVisible())
            continue;
        button->setFocus(Qt::MouseFocusReason);
        wheelOverWindow(window);
        EXPECT_TRUE(rig.posted.isEmpty()) << button->objectName().toStdString();
        EXPECT_TRUE(window.isVisible());
    }
}

// On a screen shorter than the window, the window opens inside the screen's usable area, no
// shorter than its least height, and its content scrolls: every control can still be reached.
TEST(SetupWindow, OpensInsideASmallScreen) {
    // Both heights are below the 650 the content needs, by 50 and by 74 before any panel takes its
    // share. A size that does not match the present screen is skipped, so on other screens this
    // test checks nothing.
    for (const QSize screen : {QSize(1024, 600), QSize(1024, 576)}) {
        if (!onScreenOfSize(screen))
            continue;
        // Runs once with the installer rows and once without, since those add controls that must
        // be reachable too.
        for (const bool removable : {false, true}) {
            Rig rig;
            rig.location.path =
                removable ? QStringLiteral("/media/user/Halvane") : QStringLiteral("/opt/Halvane");
            SetupWindow& window = rig.shown();
            const QString name = screenSizeText(screen) + (removable ? "-disk-image" : "");
            EXPECT_TRUE(insideScreen(window)) << name.toStdString() << " frame " << window.frameGeometry().y()
                                              << "+" << window.frameGeometry().height();
            // The height may shrink down to a limit, but the width stays that of the content, so
            // scrolling is needed in one direction only.
            EXPECT_GE(window.height(), SetupWindow::leastSize.height());
            EXPECT_EQ(window.width(), SetupWindow::contentSize.width());
            auto* scroll = window.findChild<QScrollArea*>(QStringLiteral("setupScrollArea"));
            ASSERT_NE(scroll, nullptr);
            saveScreenshot(window, name + "-top");
            EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
            // Takes the children of the scrolled content, not those of the window, so scroll bars
            // and the viewport are left out. Controls hidden for the present state are skipped, as
            // nobody has to reach them.
            for (QWidget* control : scroll->widget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                if (control->isHidden())
                    continue;
                // With margins of 0 the area scrolls just far enough to show the control. The
                // position is then mapped to the viewport, and the whole rectangle has to lie
                // inside it, so a control that is cut at an edge fails.
                scroll->ensureWidgetVisible(control, 0, 0);
                const QRect shown(control->mapTo(scroll->viewport(), QPoint(0, 0)), control->size());
                EXPECT_TRUE(scroll->viewport()->rect().contains(shown))
                    << name.toStdString() << " " << control->objectName().toStdString();
            }
            // Shows the scroll position left by the last control in the loop.
            saveScreenshot(window, name + "-bottom");
            window.close();
        }
    }
}

TEST(SetupWindow, ModelSectionVisibilityThroughThePresenter) {
    Rig rig;
    rig.shown();
    // isHidden() reads the widget's own flag. The answer does not depend on whether the window
    // around it is on the screen.
    auto visible = [&](const char* name) { return !rig.find<QWidget>(name)->isHidden(); };
    // Missing: warning and download button.
    EXPECT_TRUE(visible("setupModelLabel"));
    EXPECT_TRUE(visible("setupDownloadButton"));
    EXPECT_FALSE(visible("setupDownloadProgress"));
    EXPECT_FALSE(visible("setupDownloadProgressLabel"));
    EXPECT_FALSE(visible("setupStopButton"));

    rig.models.downloading = true;
    rig.models.progress = 0.4567;
    rig.models.statusText = QStringLiteral("Downloading ") + QString::number(1);
    // Taken after showing, because showing refreshes the models too. The checks below count from
    // here: an update adds nothing during a download and exactly one once it has ended.
    const int refreshes = rig.models.refreshes;
    rig.presenter->updateIntelModelVisibility();
    EXPECT_EQ(rig.models.refreshes, refreshes); // left as the download reports it
    EXPECT_FALSE(visible("setupDownloadButton"));
    EXPECT_TRUE(visible("setupDownloadProgress"));
    EXPECT_TRUE(visible("setupStopButton"));
    // The bar's maximum is 10000, so the value is the state's progressValue unchanged: 0.4567
    // gives 4567, and the label beside it reads 45%.
    EXPECT_EQ(rig.find<QProgressBar>("setupDownloadProgress")->value(), 4567);
    EXPECT_EQ(rig.find<QProgressBar>("setupDownloadProgress")->maximum(), 10000);
    EXPECT_EQ(rig.find<QLabel>("setupDownloadProgressLabel")->text(), QStringLiteral("45%"));
    EXPECT_EQ(rig.find<QLabel>("setupModelLabel")->text(), QStringLiteral("Downloading 1"));

    rig.models.downloading = false;
    rig.models.ready = true;
    // The hook is set after the window was built, so the ready line has to ask for the shortcut
    // again at each update and not keep the one from the start.
    rig.presenter->currentShortcut = [] { return ShortcutConfiguration::capsLockKey(); };
    rig.presenter->updateIntelModelVisibility();
    EXPECT_EQ(rig.models.refreshes, refreshes + 1);
    // Where the download was, the window says the model is ready and how to dictate.
    EXPECT_TRUE(visible("setupModelLabel"));
    EXPECT_EQ(
        rig.find<QLabel>("setupModelLabel")->text(),
        QStringLiteral("✓ Parakeet speech model is ready · press Caps Lock to start dictating, and again "
                       "to stop"));
    saveScreenshot(*rig.presenter->window(), QStringLiteral("model-ready-caps-lock"));
    EXPECT_FALSE(visible("setupDownloadButton"));
    EXPECT_FALSE(visible("setupDownloadProgress"));
    EXPECT_FALSE(visible("setupStopButton"));
}

// Built while the shipped models are checked: the verifying state at once, no download button.
TEST(SetupWindow, WindowBuiltWhileVerifyingShowsTheVerifyingState) {
    Rig rig;
    // Set before the first show, so the state must come from building the window and not from a
    // later update call.
    rig.models.verifyingCore = true;
    rig.models.statusText = QStringLiteral("Verifying existing local models…");
    rig.shown();
    EXPECT_TRUE(rig.find<QWidget>("setupDownloadButton")->isHidden());
    EXPECT_EQ(rig.find<QLabel>("setupModelLabel")->text(),
              QStringLiteral("Verifying existing local models…"));
    EXPECT_FALSE(rig.find<QWidget>("setupModelLabel")->isHidden());
}

TEST(SetupWindow, WindowBuiltDuringADownloadStartsTheMonitorOnce) {
    Rig rig;
    rig.models.downloading = true;
    rig.models.progress = 0.1;
    rig.shown();
    // A window built in the middle of a download has to start the monitor itself, or its progress
    // would stand still. Showing it again while the download still runs must not start a second
    // one.
    EXPECT_EQ(rig.monitorStarts, 1);
    EXPECT_FALSE(rig.find<QWidget>("setupStopButton")->isHidden());
    rig.shown();
    EXPECT_EQ(rig.monitorStarts, 1);
}

TEST(SetupWindow, ShowingTwiceBuildsOnceAndRefreshes) {
    Rig rig;
    SetupWindow* first = &rig.shown();
    // Both counts are taken after the first show, so any growth comes from showing the window
    // again.
    const int reads = rig.backend.count(QStringLiteral("readMicrophone"));
    const int refreshes = rig.models.refreshes;
    // Closing only hides the window. It must not delete it, since the pointer is used right below
    // and the second show has to bring back the same object.
    first->close();
    EXPECT_FALSE(first->isVisible());
    rig.backend.post = true;
    SetupWindow* second = &rig.shown();
    EXPECT_EQ(first, second);
    EXPECT_TRUE(second->isVisible());
    // Asks for more reads but no exact number, so the presenter may read more than once while
    // showing.
    EXPECT_GT(rig.backend.count(QStringLiteral("readMicrophone")), reads);
    EXPECT_GT(rig.models.refreshes, refreshes);
    EXPECT_EQ(rig.button("setupAutomaticPasteButton")->text(), QStringLiteral("Allowed"));
}

TEST(SetupWindow, ShowingAgainRestoresAMinimisedWindowWhereTheUserPutIt) {
    Rig rig;
    SetupWindow& window = rig.shown();
    // Centred the first time only.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QPoint centre = screen->availableGeometry().center();
        // One pixel of difference is allowed on each axis, because the centre of a rectangle with
        // an even width or height falls between two pixels and is rounded.
        EXPECT_LE(std::abs(window.frameGeometry().center().x() - centre.x()), 1);
        EXPECT_LE(std::abs(window.frameGeometry().center().y() - centre.y()), 1);
    }
    // A place well away from the centre, so that centring the window a second time would show in
    // the position checks.
    const QPoint placed(29, 53);
    window.move(placed);
    window.showMinimized();
    // Stops here if the platform did not minimise the window, as restoring it would then prove
    // nothing.
    ASSERT_TRUE(window.isMinimized());
    rig.shown();
    EXPECT_FALSE(window.isMinimized());
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.pos(), placed);
    // Closed and shown again: still where it was.
    window.close();
    rig.shown();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.pos(), placed);
    window.close();
}

// Leaving the window with the model ready and the microphone allowed completes the setup.
TEST(SetupWindow, LeavingCompletesSetupOnlyWhenDictationCanWork) {
    // Completed is true exactly where the model is ready and the status is 3. Input monitoring and
    // paste are left ungranted throughout, so missing them does not hold the setup back.
    const struct {
        bool ready;
        int microphoneStatus;
        bool viaButton;
        bool completed;
    } cases[] = {
        {true, 3, true, true},  {true, 3, false, true},  {false, 3, true, false},
        {true, 0, true, false}, {true, 2, false, false}, {false, 0, false, false},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.models.ready = c.ready;
        rig.backend.microphoneStatus = c.microphoneStatus;
        SetupWindow& window = rig.shown();
        // The button and the window's own close have to behave alike: both hide the window and
        // both can complete the setup.
        if (c.viaButton)
            rig.button("setupContinueInBackgroundButton")->click();
        else
            window.close();
        EXPECT_FALSE(window.isVisible());
        // When the setup is not complete the key must be absent, not stored as false, so the
        // expected value is nullopt.
        EXPECT_EQ(rig.defaults.boolValue(QString::fromLatin1(onboardingCompletedKey)),
                  c.completed ? std::optional<bool>(true) : std::nullopt)
            << c.ready << c.microphoneStatus << c.viaButton;
        // Continue in Background does its work without a command, unlike the other buttons.
        EXPECT_TRUE(rig.posted.isEmpty());
    }
}

// Pictures of the window in each state, for a person to look at.
TEST(SetupWindow, WritesAScreenshotPerState) {
    // Besides the pictures, each state goes through layout checks, so a longer text added here is
    // also tested for fit. The failure and unloadable texts default to empty, which means neither
    // applies.
    const struct {
        const char* name;
        int microphoneStatus;
        bool listen, post, removable, ready, downloading, verifying;
        double progress;
        const char* status;
        const char* failure = "";
        const char* unloadable = "";
    } states[] = {
        {"fresh", 0, false, false, false, false, false, false, 0, ""},
        {"disk-image", 0, false, false, true, false, false, false, 0, ""},
        {"microphone-denied", 2, false, false, false, false, false, false, 0, ""},
        {"downloading", 3, true, false, false, false, true, false, 0.4567,
         "Downloading Parakeet TDT · High priority · about 469 MB…"},
        {"verifying", 3, false, true, false, false, false, true, 0, "Verifying existing local models…"},
        {"all-ready", 3, true, true, false, true, false, false, 1, "Parakeet TDT model ready · 469 MB"},
        {"download-failed", 3, true, true, false, false, false, false, 0,
         "Parakeet TDT model is missing or incomplete",
         "Download failed · verified files kept for retry: A server with the specified hostname could not be "
         "found."},
        {"model-unusable", 3, true, true, false, false, false, false, 0,
         "Parakeet TDT model could not be loaded · encoder-model.int8.onnx failed verification · Refresh to "
         "verify it again, or download it again",
         "", "Parakeet TDT model could not be loaded · encoder-model.int8.onnx failed verification"},
        {"download-failed-no-server", 3, true, true, false, false, false, false, 0,
         "Parakeet TDT model is missing or incomplete",
         "Download failed: Could not connect to the server. The download service could not reach "
         "huggingface.co: Could not connect to the server."},
    };
    for (const auto& s : states) {
        Rig rig;
        rig.backend.microphoneStatus = s.microphoneStatus;
        rig.backend.listen = s.listen;
        rig.backend.post = s.post;
        rig.location.path =
            s.removable ? QStringLiteral("/media/user/Halvane") : QStringLiteral("/opt/Halvane");
        rig.models.ready = s.ready;
        rig.models.downloading = s.downloading;
        rig.models.verifyingCore = s.verifying;
        rig.models.progress = s.progress;
        // The texts contain characters outside Latin-1, such as the ellipsis, so they are read as
        // UTF-8. The state names are plain ASCII.
        rig.models.statusText = QString::fromUtf8(s.status);
        rig.models.failure = QString::fromUtf8(s.failure);
        rig.models.unloadable = QString::fromUtf8(s.unloadable);
        SetupWindow& window = rig.shown();
        // Saved before the checks, so there is a picture to look at even when one of them fails.
        saveScreenshot(window, QString::fromLatin1(s.name));
        // Every visible control lies inside the window and text fits its label.
        auto* content = window.findChild<QWidget*>(QStringLiteral("setupContent"));
        ASSERT_NE(content, nullptr);
        // The content fills the window exactly. The check below depends on this, because it
        // compares child rectangles, which are relative to the content, with the rectangle of the
        // window.
        EXPECT_EQ(content->size(), window.size());
        for (QWidget* child : content->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (child->isHidden())
                continue;
            EXPECT_TRUE(window.rect().contains(child->geometry()))
                << s.name << child->objectName().toStdString();
            auto* label = qobject_cast<QLabel*>(child);
            if (!label)
                continue;
            const std::string where = std::string(s.name) + " " + label->objectName().toStdString();
            // Wrapped text has a fixed width and can only run out of height. Text on one line can
            // run out of both, so it is checked for width and for the height of its font.
            if (label->wordWrap()) {
                EXPECT_LE(label->heightForWidth(label->width()), label->height()) << where;
            } else {
                EXPECT_LE(label->sizeHint().width(), label->width()) << where;
                EXPECT_LE(label->fontMetrics().height(), label->height()) << where;
            }
        }
    }
}
