// Whole dictations over the real X server: the coordinator with a fake microphone and speech
// provider on virtual time, pasting through this process's clipboard into other X clients.
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVPrototype/Dictation/CoordinatorRig.h"
#include "HLVPrototype/Dictation/DictationCoordinator.h"
#include "HLVPrototype/Dictation/Insertion/TextInsertionService.h"
#include "PasteTargetClient.h"
#include "TestSupport/TestHelpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <unistd.h>

// Last: Xlib's macros would clash with the headers above.
#include "X11InsertionFixture.h"

using namespace hlv;
using namespace hlv::x11test;

namespace {

using Kind = DictationState::Kind;

// Moves virtual time on in small steps, letting the X server and the other clients answer
// between them, until `done` holds or `limit` has passed.
bool runUntil(VirtualScheduler& time, const std::function<bool()>& done, Duration limit) {
    constexpr Duration step = std::chrono::milliseconds(25);
    for (Duration passed{}; passed <= limit; passed += step) {
        if (done())
            return true;
        time.advance(step);
        test::pumpUntil([] { return false; }, test::kOnePass);
    }
    return done();
}

// The coordinator's rig, pasting through the fixture's X clipboard, workspace and poster.
struct X11Rig : coordinator_test::Rig {
    X11Rig(Pasteboard& clipboard, Workspace& desktop, PasteEventPoster& paster) {
        appWorkspace = &desktop;
        insertion = std::make_unique<TextInsertionService>(
            clipboard, desktop, paster, scheduler, [this] { return settings.restorePreviousClipboard(); });
        make();
        warmup(true);
        for (auto& fn : std::exchange(posted, {}))
            fn();
    }
};

// A terminal whose class the app does not list: its program gets Ctrl+V and never reads.
PasteTargetClient::Options unlistedTerminal() {
    PasteTargetClient::Options options{"HLVUnlistedTerminal", static_cast<long>(::getppid()), {}, true};
    options.terminal = true;
    return options;
}

// One dictation, pressed and released, whose paste `window` lets go.
bool dictateIntoWhatIgnoresIt(X11Rig& rig, const PasteTargetClient& window) {
    const int before = window.ignoredKeystrokes();
    rig.coordinator->handlePress();
    if (rig.coordinator->state().kind() != Kind::listening)
        return false;
    rig.input->speak(2.0);
    rig.scheduler.advance(seconds(1.0));
    rig.coordinator->handleRelease();
    return runUntil(
        rig.scheduler, [&] { return window.ignoredKeystrokes() == before + 1; }, seconds(1.0));
}

// The next dictation, a moment after the last: pressed, spoken for a second, and released.
bool dictateAgain(X11Rig& rig) {
    rig.scheduler.advance(seconds(0.2));
    rig.coordinator->handlePress();
    if (rig.coordinator->state().kind() != Kind::listening)
        return false;
    rig.input->speak(1.0);
    rig.scheduler.advance(seconds(1.0));
    rig.coordinator->handleRelease();
    return true;
}

// A terminal whose class the app does not list hands Ctrl+V to its program and never reads the
// dictation. The user, seeing nothing typed, turns to another window and presses the shortcut at
// once: that press records and its dictation is typed there, once. The first dictation is not
// lost: the second paste gives it back to the clipboard, and its outcome is told first, in turn.
TEST_F(X11Insertion, APressWhileAnUnlistedTerminalIgnoresThePasteRecordsAndIsTyped) {
    UsersSelections user;
    PasteTargetClient terminal(unlistedTerminal());
    ASSERT_TRUE(test::pumpUntil([&] { return user.ready() && terminal.ready(); }, kWaitMs));
    catchUpWithTheServer();

    X11Rig rig(*pasteboard, *workspace, *poster);
    DictationCoordinator& coordinator = *rig.coordinator;
    ASSERT_TRUE(dictateIntoWhatIgnoresIt(rig, terminal));
    // Recognition is over; the app waits for a read that does not come, and is not busy.
    EXPECT_TRUE(runUntil(
        rig.scheduler, [&] { return coordinator.state() == DictationState::ready(); },
        DictationOutcomes::readGrace + seconds(0.05)));

    PasteTargetClient editor(
        PasteTargetClient::Options{"HLVPasteTarget", static_cast<long>(::getppid()), {}, true});
    ASSERT_TRUE(test::pumpUntil([&] { return editor.ready(); }, kWaitMs));
    catchUpWithTheServer();
    ASSERT_TRUE(dictateAgain(rig));

    const QString second = QStringLiteral("spoken words 1");
    ASSERT_TRUE(runUntil(
        rig.scheduler, [&] { return !editor.pastedTexts().isEmpty(); }, seconds(5.0)));
    // The first dictation's outcome first, once the second paste gave its copy back: left to paste,
    // with the keystroke that did nothing unnamed, and the terminal named, as it is not in front.
    ASSERT_TRUE(runUntil(
        rig.scheduler, [&] { return coordinator.state().kind() == Kind::copied; },
        TextInsertionService::clipboardRestoreDelay + seconds(0.2)));
    EXPECT_EQ(coordinator.state().title(),
              QStringLiteral("Copied for HLVUnlistedTerminal \u2014 press that window\u2019s own paste key"));
    EXPECT_EQ(clipboardAsSeenBy(user.clipboardOwner)["UTF8_STRING"], QByteArray("spoken words 0"));
    // Then the second's, once the first's has had its time.
    ASSERT_TRUE(runUntil(
        rig.scheduler, [&] { return coordinator.state().kind() == Kind::insertedAndClipboardRestored; },
        DictationCoordinator::copiedHold + seconds(0.1)));
    test::pumpUntil([] { return false; }, kQuietMs);
    EXPECT_EQ(editor.pastedTexts(), QStringList{second});
    EXPECT_TRUE(terminal.pastedTexts().isEmpty());
    EXPECT_EQ(terminal.ignoredKeystrokes(), 1);
}

// A window busy for more than the watch's 3 s reads the dictation at 4 s, through another client of
// its own program: the dictation stays the restore delay after that read (a browser reads in
// parts, and drops a paste whose owner changed meanwhile), then the copy's words give way to the
// check mark, the user's clipboard comes back, and nothing was pasted twice.
TEST_F(X11Insertion, AWindowThatReadsLateEndsWithTheCheckMarkAndTheUsersClipboard) {
    UsersSelections user;
    PasteTargetClient terminal(unlistedTerminal());
    ASSERT_TRUE(test::pumpUntil([&] { return user.ready() && terminal.ready(); }, kWaitMs));
    catchUpWithTheServer();

    X11Rig rig(*pasteboard, *workspace, *poster);
    DictationCoordinator& coordinator = *rig.coordinator;
    ASSERT_TRUE(dictateIntoWhatIgnoresIt(rig, terminal));
    ASSERT_TRUE(runUntil(
        rig.scheduler, [&] { return coordinator.state().kind() == Kind::copied; }, seconds(3.5)));
    runUntil(
        rig.scheduler, [] { return false; }, seconds(0.9));

    // The user's clipboard owner runs in this test's process, as the terminal does: its read is
    // the terminal program's.
    EXPECT_EQ(clipboardAsSeenBy(user.clipboardOwner)["UTF8_STRING"], QByteArray("spoken words 0"));
    // The window may still be reading: the dictation stays the restore delay after the read.
    runUntil(
        rig.scheduler, [] { return false; }, seconds(0.5));
    EXPECT_EQ(coordinator.state().kind(), Kind::copied);
    EXPECT_EQ(clipboardAsSeenBy(user.clipboardOwner)["UTF8_STRING"], QByteArray("spoken words 0"));
    ASSERT_TRUE(runUntil(
        rig.scheduler, [&] { return coordinator.state().kind() == Kind::insertedAndClipboardRestored; },
        TextInsertionService::clipboardRestoreDelay));
    EXPECT_EQ(clipboardAsSeenBy(user.clipboardOwner)["UTF8_STRING"], kUsersClipboard.at("UTF8_STRING"));
    ASSERT_TRUE(runUntil(
        rig.scheduler, [&] { return coordinator.state() == DictationState::ready(); },
        DictationCoordinator::outcomeHold + seconds(0.1)));
    test::pumpUntil([] { return false; }, kQuietMs);
    EXPECT_EQ(terminal.ignoredKeystrokes(), 1);
    EXPECT_TRUE(terminal.pastedTexts().isEmpty());
}

// The second dictation's paste waits for the first's watch (an unlisted terminal let its key go);
// meanwhile the user turns to a third window. Nothing is typed there, nor into the window the second
// was spoken in, which is no longer in front: the second is copied, and its message names the
// window it was meant for.
TEST_F(X11Insertion, ADictationThatWaitsForAnEarlierPasteIsNeverTypedIntoAWindowTurnedToSince) {
    UsersSelections user;
    PasteTargetClient terminal(unlistedTerminal());
    ASSERT_TRUE(test::pumpUntil([&] { return user.ready() && terminal.ready(); }, kWaitMs));
    catchUpWithTheServer();

    X11Rig rig(*pasteboard, *workspace, *poster);
    DictationCoordinator& coordinator = *rig.coordinator;
    ASSERT_TRUE(dictateIntoWhatIgnoresIt(rig, terminal));
    PasteTargetClient editor(
        PasteTargetClient::Options{"HLVPasteTarget", static_cast<long>(::getppid()), {}, true});
    ASSERT_TRUE(test::pumpUntil([&] { return editor.ready(); }, kWaitMs));
    catchUpWithTheServer();
    ASSERT_TRUE(dictateAgain(rig));
    runUntil(
        rig.scheduler, [] { return false; }, seconds(0.3));
    PasteTargetClient other(
        PasteTargetClient::Options{"HLVOtherWindow", static_cast<long>(::getppid()), {}, true});
    ASSERT_TRUE(test::pumpUntil([&] { return other.ready(); }, kWaitMs));
    catchUpWithTheServer();

    // The first dictation's outcome is told first, then the second's.
    ASSERT_TRUE(runUntil(
        rig.scheduler, [&] { return coordinator.state().kind() == Kind::copied; },
        seconds(3.0) + DictationCoordinator::warningHold + seconds(0.5)));
    EXPECT_EQ(coordinator.state().title(), QStringLiteral("Copied for HLVPasteTarget \u2014 press Ctrl+V"));
    EXPECT_EQ(clipboardAsSeenBy(user.clipboardOwner)["UTF8_STRING"], QByteArray("spoken words 1"));
    test::pumpUntil([] { return false; }, kQuietMs);
    EXPECT_TRUE(other.pastedTexts().isEmpty());
    EXPECT_EQ(other.ignoredKeystrokes(), 0);
    EXPECT_TRUE(editor.pastedTexts().isEmpty());
    EXPECT_EQ(terminal.ignoredKeystrokes(), 1);
}

} // namespace
