/*
 * Drives the tray's status menu through a real notification center and command target, then reads
 * back what it built: entries, icon, tooltip and the commands posted. A test makes a rig, calls
 * installIfNeeded, and only then reads the item, the menu or an entry, because none of them exists
 * before that call. State goes in through the update methods, and results come out of the QAction
 * properties or of the list of posted names. The last part works on pixels instead: it paints the
 * tray icon over panel colours and measures contrast.
 */
#include "HLVPrototype/Shell/Tray/StatusMenu.h"

#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPrototype/Shell/Kit/IntelCommandTarget.h"
#include "TestSupport/TestHelpers.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

using namespace hlv;
using namespace hlv::test;

namespace {

// The members are built in the order they are declared: commands needs center, and menu needs
// commands and name. The tokens come last, so they are destroyed before posted, the list their
// callbacks write to. Reordering the members breaks one or the other.
struct Rig {
    NotificationCenter center;
    IntelCommandTarget commands{center};
    // The name comes out as "Halvane 7". Tests compare against this member, so a menu that used a
    // fixed name instead of the one it was given would fail.
    QString name = builtAtRunTime(QStringLiteral("Halvane ") + QString::number(7));
    StatusMenu menu{commands, name};
    QStringList posted;
    std::vector<ObserverToken> tokens;

    Rig() {
        // Listens to the whole list of commands and not just the one under test, so an entry that
        // posts a wrong or an extra command shows up in posted. The callbacks capture this, so a
        // Rig must stay where it was built and not be copied or moved.
        for (IntelCommand command : allIntelCommands)
            tokens.push_back(center.addObserver(intelCommandName(command),
                                                [this](const Notification& n) { posted << n.name; }));
    }
};

// Hidden actions are left out and a separator becomes "---", so one list comparison checks the
// order, the texts and the visibility together. Whether an entry is enabled does not show here and
// needs its own check.
QStringList visibleTitles(const QMenu& menu) {
    QStringList titles;
    for (QAction* action : menu.actions())
        if (action->isVisible())
            titles << (action->isSeparator() ? QStringLiteral("---") : action->text());
    return titles;
}

void saveScreenshot(QMenu& menu, const QString& state) {
    const QString folder = QStringLiteral(HLV_BINARY_DIR) + "/screenshots";
    // mkpath also succeeds when the folder already exists, so the tests that write here may run in
    // any order.
    QDir().mkpath(folder);
    // The set of visible entries changes between screenshots and the menu is not shown on screen,
    // so it is fitted to its present entries before it is grabbed.
    menu.adjustSize();
    const QImage image = menu.grab().toImage();
    // A fatal assertion leaves only this helper; the test that called it goes on with its next
    // line.
    ASSERT_FALSE(image.isNull());
    EXPECT_TRUE(image.save(folder + "/status-menu-" + state + ".png"));
}

TEST(StatusMenu, BuildsTheEntriesInOrderAndEachPostsItsCommand) {
    Rig rig;
    // Fatal, because the next line dereferences the menu that this call creates.
    ASSERT_TRUE(rig.menu.installIfNeeded());
    QMenu& menu = *rig.menu.menu();
    EXPECT_EQ(menu.title(), rig.name);
    EXPECT_EQ(rig.menu.item()->toolTip(), rig.name);
    EXPECT_EQ(rig.menu.item()->contextMenu(), &menu);
    // No state has been given yet, and the icon is the same one that the ready state chooses.
    EXPECT_EQ(rig.menu.iconSymbol(), QStringLiteral("waveform"));

    // One row for each action, in menu order. Copy Last Dictation is the one row that starts
    // disabled, as no transcript is known yet.
    const struct {
        QString title;
        QString symbol;
        QKeySequence shortcut;
        const char* command; // none for the separator
        bool enabled;
    } expected[] = {
        {"Start Dictation", "record.circle", {}, intelToggleDictation, true},
        {"Settings…", "gearshape", QKeySequence(Qt::CTRL | Qt::Key_Comma), intelOpenSettings, true},
        {"Setup and Permissions…", "checklist", {}, intelOpenSetup, true},
        {"Download Required Speech Model…", "arrow.down.circle", {}, intelDownloadSpeechModel, true},
        {"Copy Last Dictation", "doc.on.doc", {}, intelCopyLastTranscript, false},
        {"", "", {}, nullptr, true},
        {"Quit " + rig.name, "power", QKeySequence(Qt::CTRL | Qt::Key_Q), intelQuit, true},
    };
    const QList<QAction*> actions = menu.actions();
    // Both lists are walked with the same index below, so a different size must stop the test
    // before an index runs past the end of the actions.
    ASSERT_EQ(actions.size(), static_cast<qsizetype>(std::size(expected)));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const auto& e = expected[i];
        QAction* action = actions[static_cast<qsizetype>(i)];
        SCOPED_TRACE(e.title.toStdString());
        // The separator's row has no command. It has no text, icon or shortcut worth comparing
        // either, so the loop moves on after the type check.
        if (!e.command) {
            EXPECT_TRUE(action->isSeparator());
            continue;
        }
        EXPECT_EQ(action->text(), e.title);
        EXPECT_EQ(action->property(StatusMenu::symbolProperty).toString(), e.symbol);
        // Before the first state update the description equals the title, also for the dictation
        // entry. Once a state has been set, that entry says "Start recording" instead.
        EXPECT_EQ(action->property(StatusMenu::descriptionProperty).toString(), e.title);
        EXPECT_FALSE(action->icon().isNull());
        EXPECT_EQ(action->shortcut(), e.shortcut);
        EXPECT_EQ(action->isEnabled(), e.enabled);
        // Emptied for each row, so the comparison below sees what this one trigger posted and
        // nothing from the rows before.
        rig.posted.clear();
        // A QAction that has been disabled ignores trigger(), so the disabled row must leave the
        // list empty, while an enabled one must add exactly one name.
        action->trigger();
        if (e.enabled) {
            EXPECT_EQ(rig.posted, QStringList{QString::fromLatin1(e.command)});
        } else {
            EXPECT_TRUE(rig.posted.isEmpty());
        }
    }
    // The accessors must return the very actions in the menu, not copies: positions 0, 2, 3 and 4.
    // Settings at 1, the separator at 5 and Quit at 6 are checked by position alone.
    EXPECT_EQ(rig.menu.dictationEntry(), actions[0]);
    EXPECT_EQ(rig.menu.setupEntry(), actions[2]);
    EXPECT_EQ(rig.menu.downloadEntry(), actions[3]);
    EXPECT_EQ(rig.menu.copyLastTranscriptEntry(), actions[4]);
}

TEST(StatusMenu, TheItemIsMadeAndShownWithoutATrayAndInstallingTwiceKeepsOne) {
    // The offscreen platform has no tray, as a desktop whose panel has not started yet.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    Rig rig;
    EXPECT_FALSE(rig.menu.isInstalled());
    // Updates before the item exists do nothing and do not fail.
    rig.menu.updateDictationState(DictationState::listening());
    rig.menu.updatePermissionEntry(false, false, false);
    rig.menu.updateDownloadEntry(false, false);
    rig.menu.setCopyLastTranscriptEnabled(true);
    // The listening state given above has not produced an icon: the symbol stays empty until the
    // item is installed.
    EXPECT_TRUE(rig.menu.iconSymbol().isEmpty());

    ASSERT_TRUE(rig.menu.installIfNeeded());
    // Both pointers are kept so that the second install can be shown to leave the same objects in
    // place.
    QSystemTrayIcon* item = rig.menu.item();
    QMenu* menu = rig.menu.menu();
    ASSERT_NE(item, nullptr);
    ASSERT_NE(menu, nullptr);
    // Shown, so Qt docks it once a tray appears, with the whole menu attached.
    EXPECT_TRUE(item->isVisible());
    EXPECT_EQ(item->contextMenu(), menu);
    EXPECT_FALSE(item->icon().isNull());
    EXPECT_EQ(menu->actions().size(), 7);
    rig.menu.updateDownloadEntry(false, false);
    rig.menu.setCopyLastTranscriptEnabled(true);
    EXPECT_TRUE(rig.menu.downloadEntry()->isVisible());
    // Triggering the entry also proves that it is enabled, since a disabled one would post
    // nothing.
    rig.menu.copyLastTranscriptEntry()->trigger();
    EXPECT_EQ(rig.posted, QStringList{intelCommandName(IntelCommand::copyLastTranscript)});

    // False means that nothing new was built. A second build would show as different pointers, or
    // as 14 actions in place of 7.
    EXPECT_FALSE(rig.menu.installIfNeeded());
    EXPECT_EQ(rig.menu.item(), item);
    EXPECT_EQ(rig.menu.menu(), menu);
    EXPECT_EQ(menu->actions().size(), 7);
}

TEST(StatusMenu, StateChoosesTheIconAndTheFirstEntry) {
    // The icon follows the state alone; the installing flag changes nothing but whether the entry
    // is enabled. With the flag set, Start Dictation is disabled, but Stop and Transcribe stays
    // enabled, so a recording already running can still be ended. Transcribing is disabled either
    // way. Rows that leave out the last field run with the flag false.
    const struct {
        DictationState state;
        QString icon;
        QString title;
        QString symbol;
        QString description;
        bool enabled;
        bool installing = false; // an update's installer takes over: nothing new may begin
    } cases[] = {
        {DictationState::error("x"), "exclamationmark.triangle.fill", "Start Dictation", "record.circle",
         "Start recording", true},
        {DictationState::warning("x"), "exclamationmark.triangle.fill", "Start Dictation", "record.circle",
         "Start recording", true},
        {DictationState::ready(), "waveform", "Start Dictation", "record.circle", "Start recording", true},
        {DictationState::listening(), "record.circle.fill", "Stop and Transcribe", "stop.circle.fill",
         "Stop recording", true},
        {DictationState::listeningBehind(), "record.circle.fill", "Stop and Transcribe", "stop.circle.fill",
         "Stop recording", true},
        {DictationState::transcribing(), "ellipsis.circle", "Transcribing…", "ellipsis.circle",
         "Transcribing", false},
        {DictationState::success(), "checkmark.circle.fill", "Start Dictation", "record.circle",
         "Start recording", true},
        {DictationState::insertedAndClipboardRestored(), "checkmark.circle.fill", "Start Dictation",
         "record.circle", "Start recording", true},
        {DictationState::insertedAndTranscriptKept(), "checkmark.circle.fill", "Start Dictation",
         "record.circle", "Start recording", true},
        {DictationState::insertionSentClipboardChanged(), "checkmark.circle", "Start Dictation",
         "record.circle", "Start recording", true},
        {DictationState::copied(), "doc.on.clipboard.fill", "Start Dictation", "record.circle",
         "Start recording", true},
        {DictationState::ready(), "waveform", "Start Dictation", "record.circle", "Start recording", false,
         true},
        {DictationState::error("x"), "exclamationmark.triangle.fill", "Start Dictation", "record.circle",
         "Start recording", false, true},
        {DictationState::success(), "checkmark.circle.fill", "Start Dictation", "record.circle",
         "Start recording", false, true},
        {DictationState::listening(), "record.circle.fill", "Stop and Transcribe", "stop.circle.fill",
         "Stop recording", true, true},
        {DictationState::transcribing(), "ellipsis.circle", "Transcribing…", "ellipsis.circle",
         "Transcribing", false, true},
    };
    // One rig serves all rows, so what a row sets is still there when the next one begins.
    Rig rig;
    ASSERT_TRUE(rig.menu.installIfNeeded());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state.title().toStdString() + (c.installing ? " while an update installs" : ""));
        // Set for each row, also to false, or the flag of an earlier row would carry over.
        rig.menu.setUpdateInstalling(c.installing);
        // From a different state each time, so every field really changes.
        rig.menu.updateDictationState(c.state.kind() == DictationState::Kind::transcribing
                                          ? DictationState::listening()
                                          : DictationState::transcribing());
        rig.menu.updateDictationState(c.state);
        EXPECT_EQ(rig.menu.iconSymbol(), c.icon);
        // The static lookup by kind and the icon on the item must agree, so code that has no menu
        // at hand can ask for the same symbol.
        EXPECT_EQ(StatusMenu::iconSymbol(c.state.kind()), c.icon);
        // For the rig's name this reads "Halvane 7 · " followed by the state's title. The tooltip
        // repeats it.
        EXPECT_EQ(rig.menu.iconDescription(), rig.name + " · " + c.state.title());
        EXPECT_EQ(rig.menu.item()->toolTip(), rig.menu.iconDescription());
        QAction* first = rig.menu.dictationEntry();
        EXPECT_EQ(first->text(), c.title);
        // The entry's symbol tells what a click does, the tray icon what is going on. While
        // listening they differ: "stop.circle.fill" here, "record.circle.fill" in the tray.
        EXPECT_EQ(first->property(StatusMenu::symbolProperty).toString(), c.symbol);
        EXPECT_EQ(first->property(StatusMenu::descriptionProperty).toString(), c.description);
        EXPECT_EQ(first->isEnabled(), c.enabled);
    }
}

// The dictation state and the last transcript are known before the item is built at launch: it
// starts with them, so the pointer over it tells of an error the indicator already shows.
TEST(StatusMenu, TheItemStartsWithWhatCameBeforeIt) {
    Rig rig;
    const DictationState error = DictationState::error(
        builtAtRunTime(QStringLiteral("Required Parakeet speech model is not installed")));
    rig.menu.updateDictationState(error);
    rig.menu.setCopyLastTranscriptEnabled(true);
    ASSERT_TRUE(rig.menu.installIfNeeded());
    // Without an earlier state the tooltip would be the bare name, as in the first test. The added
    // title shows that the error given before installing was kept and applied.
    EXPECT_EQ(rig.menu.item()->toolTip(), rig.name + " · " + error.title());
    EXPECT_EQ(rig.menu.iconSymbol(), QStringLiteral("exclamationmark.triangle.fill"));
    EXPECT_TRUE(rig.menu.copyLastTranscriptEntry()->isEnabled());
}

TEST(StatusMenu, SetupAndDownloadEntriesFollowPermissionsAndModel) {
    Rig rig;
    ASSERT_TRUE(rig.menu.installIfNeeded());
    // The entry is hidden only when all three permissions are given. The middle rows withdraw one
    // at a time, so a check that left out one of them would fail on its row.
    const struct {
        bool microphone, input, accessibility;
        bool hidden;
    } permissions[] = {
        {true, true, true, true},   {false, true, true, false},   {true, false, true, false},
        {true, true, false, false}, {false, false, false, false},
    };
    for (const auto& p : permissions) {
        rig.menu.updatePermissionEntry(p.microphone, p.input, p.accessibility);
        EXPECT_EQ(rig.menu.setupEntry()->isVisible(), !p.hidden)
            << p.microphone << p.input << p.accessibility;
    }
    // A model that is ready or being verified hides the entry. An update being installed leaves it
    // visible but disabled. The last row repeats the fourth after the flag is cleared, to show
    // that the entry becomes usable again.
    const struct {
        bool ready, verifying;
        bool installing; // an update's installer takes over
        bool hidden, enabled;
    } models[] = {{true, false, false, true, true},   {false, true, false, true, true},
                  {true, true, false, true, true},    {false, false, false, false, true},
                  {false, false, true, false, false}, {false, false, false, false, true}};
    // The enabled column speaks of the entry as if it were visible. The first row has enabled true
    // and hidden true, so the expected value is true && !true, which is false.
    for (const auto& m : models) {
        rig.menu.setUpdateInstalling(m.installing);
        rig.menu.updateDownloadEntry(m.ready, m.verifying);
        EXPECT_EQ(rig.menu.downloadEntry()->isVisible(), !m.hidden) << m.ready << m.verifying << m.installing;
        // A hidden action counts as disabled.
        EXPECT_EQ(rig.menu.downloadEntry()->isEnabled(), m.enabled && !m.hidden)
            << m.ready << m.verifying << m.installing;
    }
    rig.menu.setCopyLastTranscriptEnabled(true);
    EXPECT_TRUE(rig.menu.copyLastTranscriptEntry()->isEnabled());
    rig.menu.setCopyLastTranscriptEnabled(false);
    EXPECT_FALSE(rig.menu.copyLastTranscriptEntry()->isEnabled());
}

TEST(StatusMenu, OpeningTheMenuRunsTheHookFirst) {
    Rig rig;
    ASSERT_TRUE(rig.menu.installIfNeeded());
    int opened = 0;
    rig.menu.onMenuWillOpen = [&] {
        ++opened;
        // What the hook changes is what the menu shows.
        rig.menu.updatePermissionEntry(true, true, true);
    };
    // popup() returns at once, unlike exec(), so the checks below run while the menu is open. The
    // hook must have run by then, exactly once.
    rig.menu.menu()->popup(QPoint(10, 10));
    EXPECT_EQ(opened, 1);
    EXPECT_FALSE(rig.menu.setupEntry()->isVisible());
    // Closes the popup so that it does not stay open into the next test.
    rig.menu.menu()->hide();
}

// One menu passes through four states, and each step sets only what differs from the one before.
// The steps therefore depend on their order: the permissions given for the second picture still
// hold in the fourth.
TEST(StatusMenu, ScreenshotsOfItsStates) {
    Rig rig;
    ASSERT_TRUE(rig.menu.installIfNeeded());
    QMenu& menu = *rig.menu.menu();

    // A fresh install: nothing allowed yet, no model.
    rig.menu.updatePermissionEntry(false, false, false);
    rig.menu.updateDownloadEntry(false, false);
    // Nothing is hidden in this state, so all seven entries are listed, the separator included.
    EXPECT_EQ(visibleTitles(menu), QStringList({"Start Dictation", "Settings…", "Setup and Permissions…",
                                                "Download Required Speech Model…", "Copy Last Dictation",
                                                "---", "Quit " + rig.name}));
    saveScreenshot(menu, "setup-needed");

    // Everything in place, recording.
    rig.menu.updatePermissionEntry(true, true, true);
    rig.menu.updateDownloadEntry(true, false);
    rig.menu.updateDictationState(DictationState::listening());
    // The setup and download entries are gone, which leaves five of the seven. Copy Last Dictation
    // stays listed even when there is nothing to copy, since it is disabled and not hidden.
    EXPECT_EQ(visibleTitles(menu), QStringList({"Stop and Transcribe", "Settings…", "Copy Last Dictation",
                                                "---", "Quit " + rig.name}));
    saveScreenshot(menu, "recording");

    // Transcribing, with a last dictation to copy.
    rig.menu.updateDictationState(DictationState::transcribing());
    rig.menu.setCopyLastTranscriptEnabled(true);
    EXPECT_FALSE(rig.menu.dictationEntry()->isEnabled());
    saveScreenshot(menu, "transcribing");

    // An update's installer takes over, no model yet: neither a dictation nor the download begins.
    rig.menu.updateDictationState(DictationState::ready());
    rig.menu.updateDownloadEntry(false, false);
    // Set after the state and the download entry, the opposite order to the tables above. The flag
    // must therefore refresh the existing entries itself and not wait for the next update.
    rig.menu.setUpdateInstalling(true);
    EXPECT_EQ(visibleTitles(menu),
              QStringList({"Start Dictation", "Settings…", "Download Required Speech Model…",
                           "Copy Last Dictation", "---", "Quit " + rig.name}));
    EXPECT_FALSE(rig.menu.dictationEntry()->isEnabled());
    EXPECT_FALSE(rig.menu.downloadEntry()->isEnabled());
    saveScreenshot(menu, "installing-update");
}

} // namespace

namespace {

// WCAG contrast ratio of two opaque colours: 1 (none) to 21 (black on white).
double contrast(const QColor& a, const QColor& b) {
    // Relative luminance from 0 for black to 1 for white. Each channel, already between 0 and 1,
    // is made linear before it is weighted; the three weights add up to 1.
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    // The 0.05 keeps the divisor above zero for black. White against black gives 1.05 / 0.05 = 21,
    // and two equal colours give 1.
    const double x = luminance(a) + 0.05, y = luminance(b) + 0.05;
    // Dividing the larger by the smaller makes the order of the arguments irrelevant.
    return std::max(x, y) / std::min(x, y);
}

// The icon as the panel shows it: drawn over the panel's colour.
QImage onPanel(const QIcon& icon, const QColor& panel) {
    // The format has no transparency, so the image must be filled first; where the icon is
    // transparent, the panel's colour stays visible.
    QImage image(StatusMenu::iconPixelSize, StatusMenu::iconPixelSize, QImage::Format_RGB32);
    image.fill(panel);
    QPainter painter(&image);
    icon.paint(&painter, image.rect());
    painter.end();
    return image;
}

double shareOf(const QImage& image, const std::function<bool(const QColor&)>& counts) {
    int hits = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            hits += counts(image.pixelColor(x, y)) ? 1 : 0;
    // The cast comes before the division, which would otherwise drop the fraction: 1 hit in 4
    // pixels must give 0.25, not 0. The image must have at least one pixel.
    return static_cast<double>(hits) / (image.width() * image.height());
}

} // namespace

// Whatever the panel's colour and the theme's text colour, the item shows: a good part of it
// stands out clearly from the panel, and its glyph from the plate it sits on.
TEST(StatusMenu, TheItemShowsOnDarkAndLightPanelsInEveryState) {
    const QColor panels[] = {Qt::black, QColor(0x2b, 0x2b, 0x2b), QColor(0xd6, 0xd6, 0xd6), Qt::white};
    // These six states have six different icon symbols, so a different glyph is measured on each
    // pass.
    const DictationState states[] = {DictationState::ready(),        DictationState::listening(),
                                     DictationState::transcribing(), DictationState::success(),
                                     DictationState::error("x"),     DictationState::copied()};
    Rig rig;
    ASSERT_TRUE(rig.menu.installIfNeeded());
    const QString folder = QStringLiteral(HLV_BINARY_DIR) + "/screenshots";
    QDir().mkpath(folder);
    for (const auto& state : states) {
        rig.menu.updateDictationState(state);
        const QIcon icon = rig.menu.item()->icon();
        ASSERT_FALSE(icon.isNull());
        for (const QColor& panel : panels) {
            SCOPED_TRACE(state.title().toStdString() + " on " + panel.name().toStdString());
            const QImage shown = onPanel(icon, panel);
            // The ready icon is saved on each panel, named by colour without its leading "#", as
            // in status-item-on-2b2b2b.png. The other states are saved on black alone, named by
            // their symbol. That makes 4 + 5 = 9 pictures.
            if (state.kind() == DictationState::Kind::ready)
                shown.scaled(88, 88).save(folder + "/status-item-on-" + panel.name().mid(1) + ".png");
            else if (panel == Qt::black)
                shown.scaled(88, 88).save(folder + "/status-item-" + rig.menu.iconSymbol() + ".png");
            // More than a quarter of the whole square must reach a contrast of 3 with the panel.
            // Transparent parts count against it, as they show the panel itself at a ratio of 1.
            EXPECT_GT(shareOf(shown, [&](const QColor& c) { return contrast(c, panel) >= 3.0; }), 0.25);
            // The plate is the item's commonest colour; the glyph in its middle differs from it.
            std::map<QRgb, int> counts;
            // Pixels in exactly the panel's colour are left out, or the background around the icon
            // could win the count. Both sides of the comparison carry full alpha, so equal colours
            // compare equal.
            for (int y = 0; y < shown.height(); ++y)
                for (int x = 0; x < shown.width(); ++x)
                    if (shown.pixel(x, y) != panel.rgb())
                        ++counts[shown.pixel(x, y)];
            // With an empty map max_element would return end(), which is dereferenced below.
            ASSERT_FALSE(counts.empty());
            const auto commonest =
                std::max_element(counts.begin(), counts.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
            const QColor plate = QColor::fromRgb(commonest->first);
            // Inside the rim, where the glyph is drawn.
            const double middle = StatusMenu::iconPixelSize / 2.0;
            int inside = 0, glyph = 0;
            for (int y = 0; y < shown.height(); ++y)
                for (int x = 0; x < shown.width(); ++x) {
                    // Adding 0.5 measures from the centre of a pixel and not from its corner. In
                    // an image 40 pixels wide the middle would be 20, and pixels up to 14 away
                    // from it would count.
                    if (std::hypot(x + 0.5 - middle, y + 0.5 - middle) > 0.7 * middle)
                        continue;
                    ++inside;
                    glyph += contrast(shown.pixelColor(x, y), plate) >= 3.0 ? 1 : 0;
                }
            // More than one pixel in 40 must stand out from the plate: with 600 pixels inside the
            // circle, at least 16. The bound is low because a glyph may be made of thin lines.
            EXPECT_GT(glyph, inside / 40);
        }
    }
}
