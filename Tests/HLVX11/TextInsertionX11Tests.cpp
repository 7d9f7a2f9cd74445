/*
 * Exercises text insertion against a running X server: the service puts text on a selection and
 * sends a paste keystroke, and a separate client receives the key, asks for the text and records
 * it. A typical test waits for its target to be ready, inserts within a dictation session, awaits
 * the paste cleanup and then compares the pasted text and the clipboard as another client sees
 * them. Further tests look at single parts such as grabs, focus, window titles and readers.
 * Targets work on their own threads, so their state is awaited with pumpUntil. Keys, focus and
 * selections live in the server, so what a test presses it also has to release.
 */
#include "HLVPlatform/Desktop/DesktopIntegration.h"
#include "HLVPlatform/Events/X11PasteEventPoster.h"
#include "HLVPlatform/Keyboard/QtLocalKeyMonitor.h"
#include "HLVPlatform/Keyboard/XInput2KeyEventTap.h"
#include "HLVPlatform/Pasteboard/X11Pasteboard.h"
#include "HLVPlatform/Scheduling/QtScheduler.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVPlatform/Workspace/X11Workspace.h"
#include "HLVPlatform/X11/X11ClientLookup.h"
#include "HLVPlatform/X11/X11Connection.h"
#include "HLVPrototype/Dictation/Hotkey/HotkeyService.h"
#include "HLVPrototype/Dictation/Insertion/ClipboardTransaction.h"
#include "HLVPrototype/Dictation/Insertion/TextInsertionService.h"
#include "HLVPrototype/Dictation/LiveDictationDelivery.h"
#include "PasteTargetClient.h"
#include "TestSupport/TestHelpers.h"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

// Last: Xlib's macros would clash with the headers above.
#include "X11InsertionFixture.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace hlv;
using namespace hlv::x11test;

namespace {

// Follows one delivery from start to end: the target is recognised as the front application,
// receives the transcript, and the user's clipboard returns with its types.
TEST_F(X11Insertion, PastesTheTranscriptIntoTheFocusedWindowAndRestoresTheClipboard) {
    // Qt has claimed the clipboard before, so its idea of the server time is older than the
    // target's claim below.
    QGuiApplication::clipboard()->setText(QStringLiteral("earlier"));
    // The target claims the clipboard after Qt did, so the contents to save and restore belong to
    // another client.
    auto target = startTarget(kUsersClipboard);
    ASSERT_TRUE(target->ownsClipboard());

    const auto front = workspace->frontmostApplication();
    ASSERT_TRUE(front.has_value());
    EXPECT_EQ(front->window, target->window());
    // The window carries the parent process's id in its property, so it reads as an application
    // other than the test itself, although its thread runs in this process.
    EXPECT_EQ(front->processIdentifier, static_cast<qint64>(::getppid()));
    EXPECT_EQ(front->bundleIdentifier, QStringLiteral("HLVPasteTarget"));
    EXPECT_TRUE(poster->hasPostEventAccess());
    EXPECT_FALSE(poster->isSecureEventInputEnabled());
    EXPECT_TRUE(poster->canCreatePasteEvents());

    TextInsertionService service(*pasteboard, *workspace, *poster, scheduler, [] { return true; });
    service.beginDictationSession();
    ASSERT_EQ(service.applicationAtRecordingStart(), front);

    const QString transcript = QStringLiteral("Dictated text — naïve café, 42 ✓");
    // This result says only that the keystroke went out. Whether the clipboard came back is known
    // from the cleanup awaited next, so the order of the two is fixed.
    EXPECT_EQ(test::await(service.insertFinalText(transcript, service.editingApplication())),
              TextDeliveryResult::insertionSent);
    const auto restored = test::await(service.pasteCleanup().finish());
    EXPECT_EQ(restored, TextDeliveryResult::insertedAndClipboardRestored);
    service.endDictationSession();

    EXPECT_EQ(target->pastedTexts(), QStringList{transcript});
    // The target no longer owns the clipboard at this point, so it can read it like a stranger; a
    // client cannot dump a selection it owns itself.
    const auto after = clipboardAsSeenBy(*target);
    EXPECT_EQ(after.at("UTF8_STRING"), kUsersClipboard.at("UTF8_STRING"));
    EXPECT_EQ(after.at("text/html"), kUsersClipboard.at("text/html"));
    // The type that marks a temporary transcript must not be left among the restored contents.
    EXPECT_EQ(after.count(ClipboardTransaction::ownershipType().toLatin1()), 0u);
}

// Text written this way carries marker types beside the text itself, which clipboard managers can
// look for.
TEST_F(X11Insertion, TranscriptIsMarkedForClipboardManagers) {
    auto target = startTarget(kUsersClipboard);
    TextInsertionService::writePrivateText(QStringLiteral("kept"), std::nullopt, *pasteboard);
    const auto seen = clipboardAsSeenBy(*target);
    EXPECT_EQ(seen.at("UTF8_STRING"), QByteArray("kept"));
    // at() fails when the type is missing, so this checks both that the marker is offered and that
    // it is empty. The target's dump keeps empty types apart from refused ones.
    EXPECT_EQ(seen.at("org.nspasteboard.TransientType"), QByteArray());
    EXPECT_EQ(seen.at("org.nspasteboard.ConcealedType"), QByteArray());
    EXPECT_EQ(seen.at("x-kde-passwordManagerHint"), QByteArray("secret"));
    // With no owner passed to writePrivateText, the text stays as ordinary contents and carries no
    // temporary owner type.
    EXPECT_EQ(seen.count("app.halvane.temporary-transcript-owner"), 0u);
}

TEST_F(X11Insertion, ChangeCountMovesAtOnceWhenAnotherClientCopies) {
    auto target = startTarget({});
    // The transaction puts its text on the clipboard when it is constructed, so the count taken
    // below already includes this write.
    const ClipboardTransaction transaction(QStringLiteral("ours"), *pasteboard);
    EXPECT_TRUE(transaction.stillOwnsTemporaryContents());
    // Our own checks do not count as requests.
    EXPECT_FALSE(pasteboard->contentsWereRequestedBy(PasteTarget::anyReader()));
    const qint64 before = pasteboard->changeCount();
    target->requestOwnClipboard({{"UTF8_STRING", "theirs"}});
    // The target reports ownership only after the server has confirmed it, so from here on the
    // server already names the new owner.
    ASSERT_TRUE(test::pumpUntil([&] { return target->ownsClipboard(); }, kWaitMs));
    // No event loop turn in between: the count is read from the server when asked.
    EXPECT_GT(pasteboard->changeCount(), before);
    EXPECT_FALSE(transaction.stillOwnsTemporaryContents());
    // The other client offers UTF8_STRING alone; asking for text/plain still has to find it.
    EXPECT_EQ(pasteboard->dataForType(QStringLiteral("text/plain")), QByteArray("theirs"));
}

// Checks that a read is credited to the client that made it, and that being read does not end the
// ownership of the clipboard.
TEST_F(X11Insertion, AnotherClientReadingTheTranscriptIsNoticed) {
    auto target = startTarget({});
    const ClipboardTransaction transaction(QStringLiteral("read me"), *pasteboard);
    // The reader is worked out before the read happens, as it would be at the keystroke.
    const PasteTarget reader = pasteboard->pasteTargetFor(target->window());
    EXPECT_FALSE(pasteboard->contentsWereRequestedBy(reader));
    // The dump runs on the target's own connection, so for the pasteboard it is a request from
    // that window's client.
    const auto seen = clipboardAsSeenBy(*target);
    EXPECT_EQ(seen.at("UTF8_STRING"), QByteArray("read me"));
    EXPECT_TRUE(pasteboard->contentsWereRequestedBy(reader));
    EXPECT_TRUE(transaction.stillOwnsTemporaryContents());
}

// Whose reads count for a paste is worked out once, at the keystroke; a read is then only compared.
// The target holds its window's client and process, every other connection of that process (a read
// through one counts before its process is known), and the client and process of another program
// whose window is embedded in it (XEmbed), but nothing of a program embedded in another window.
TEST_F(X11Insertion, APasteTargetHoldsItsProcessAndTheProgramsEmbeddedInIt) {
    auto target = startTarget({});
    // The last option is takeFocus: this window is mapped but leaves the focus where it is.
    PasteTargetClient elsewhere(
        PasteTargetClient::Options{"HLVElsewhere", static_cast<long>(::getppid()), {}, false});
    ASSERT_TRUE(test::pumpUntil([&] { return elsewhere.ready(); }, kWaitMs));
    // Two embedded programs are needed: one inside the target that must count, and one inside the
    // other window that must not, although that window belongs to the same process as the target.
    EmbeddedProgram inside(target->window());
    EmbeddedProgram outside(elsewhere.window());
    ASSERT_TRUE(test::pumpUntil([&] { return inside.ready() && outside.ready(); }, kWaitMs));

    X11ClientLookup lookup(connection);
    const PasteTarget reader = pasteboard->pasteTargetFor(target->window());
    // The process is given as 0, so a match can come only from the client's part of the window id.
    EXPECT_TRUE(reader.includes(lookup.baseOf(target->window()), 0));
    // Another connection of this test's process, which runs the target's window.
    EXPECT_TRUE(reader.includes(lookup.baseOf(elsewhere.window()), 0));
    EXPECT_TRUE(reader.includes(lookup.baseOf(inside.window()), 0));
    EXPECT_FALSE(reader.includes(lookup.baseOf(outside.window()), 0));

    const qint64 insideProcess = lookup.clientOf(inside.window()).processIdentifier;
    const qint64 outsideProcess = lookup.clientOf(outside.window()).processIdentifier;
    ASSERT_GT(insideProcess, 0);
    ASSERT_GT(outsideProcess, 0);
    // The embedded program has to be a separate process, otherwise finding it in the list would
    // prove nothing about embedding.
    EXPECT_NE(insideProcess, ::getpid());
    EXPECT_EQ(std::ranges::count(reader.processes, insideProcess), 1);
    // The target's window property names the parent process, yet the process listed is the one
    // that really holds the connection. It appears once, even though two of its windows are open.
    EXPECT_EQ(std::ranges::count(reader.processes, static_cast<qint64>(::getpid())), 1);
    EXPECT_EQ(std::ranges::count(reader.processes, outsideProcess), 0);
}

// A terminal inside an embedder (xterm in tabbed) holds the focus: the keystroke is the terminal's
// (Shift+Insert, reading PRIMARY), not the one the embedder's class would get (Ctrl+V, which the
// terminal hands to its program).
TEST_F(X11Insertion, ATerminalInsideAnEmbedderGetsItsOwnKeystroke) {
    UsersSelections user;
    // The embedder takes the focus first, so the front window is its own when the terminal is
    // embedded in it.
    PasteTargetClient::Options embedderOptions{"HLVEmbedder", static_cast<long>(::getppid()), {}, true};
    PasteTargetClient embedder(std::move(embedderOptions));
    ASSERT_TRUE(test::pumpUntil([&] { return user.ready() && embedder.ready(); }, kWaitMs));
    EmbeddedProgram terminal(embedder.window(), QStringLiteral("XTerm"));
    ASSERT_TRUE(test::pumpUntil([&] { return terminal.ready(); }, kWaitMs));
    catchUpWithTheServer();
    const auto front = workspace->frontmostApplication();
    ASSERT_TRUE(front.has_value());
    // The application is still named after the top-level window, while the class of the focused
    // window inside it is reported separately. The choice of keystroke below depends on the
    // second.
    EXPECT_EQ(front->bundleIdentifier, QStringLiteral("HLVEmbedder"));
    EXPECT_EQ(front->focusedWindowClass, QStringLiteral("XTerm"));

    // This pasteboard stands for PRIMARY. The service gets it as its last argument, since a window
    // that pastes on Shift+Insert reads the transcript from there and not from the clipboard.
    X11Pasteboard primary(connection, QGuiApplication::clipboard(), QClipboard::Selection);
    TextInsertionService service(
        *pasteboard, *workspace, *poster, scheduler, [] { return true; }, &primary);
    service.beginDictationSession();
    EXPECT_EQ(service.copiedTextKeystroke(), PasteKeystroke::shiftInsert);
    // The process id makes the text differ between runs, so text left by an earlier one would not
    // pass for it.
    const QString transcript = QStringLiteral("typed into the tab %1").arg(::getpid());
    EXPECT_EQ(test::await(service.insertFinalText(transcript, service.editingApplication())),
              TextDeliveryResult::insertionSent);
    EXPECT_EQ(test::await(service.pasteCleanup().finish()), TextDeliveryResult::insertedAndClipboardRestored);
    service.endDictationSession();
    EXPECT_EQ(terminal.pastedTexts(), QStringList{transcript});
    EXPECT_TRUE(embedder.pastedTexts().isEmpty());
    // The subscript gives empty data for a missing type, so a lost selection shows as a failed
    // comparison instead of an exception.
    EXPECT_EQ(clipboardAsSeenBy(user.selectionReader)["UTF8_STRING"], kUsersSelection.at("UTF8_STRING"));
}

TEST_F(X11Insertion, NoKeystrokeWhenTheTargetLostTheFocus) {
    auto target = startTarget({});
    // The application is looked up while it still has the focus, so postPaste() below gets a valid
    // target and can refuse only because the focus has moved.
    const auto app = workspace->applicationForWindow(target->window());
    ASSERT_TRUE(app.has_value());
    EXPECT_TRUE(poster->focusIsWithin(target->window()));
    // PointerRoot gives the focus to no particular window, so no other client needs to take it.
    XSetInputFocus(connection->display(), PointerRoot, RevertToPointerRoot, CurrentTime);
    // The server must have processed the change before the poster asks for the focus.
    connection->sync();
    EXPECT_FALSE(poster->focusIsWithin(target->window()));
    EXPECT_FALSE(poster->postPaste(*app));
}

// The check for another program's keyboard grab takes none of its own: a grab, however short,
// moves the focus away from the target and back (a browser fires blur and focus).
TEST_F(X11Insertion, TheGrabCheckLeavesTheTargetsFocusAlone) {
    auto target = startTarget(kUsersClipboard);
    // The client drops the events of its own focus change before it reports ready, so the list
    // starts empty and whatever appears later was caused by the code under test.
    ASSERT_TRUE(target->focusEvents().isEmpty());
    EXPECT_FALSE(poster->isSecureEventInputEnabled());
    TextInsertionService service(*pasteboard, *workspace, *poster, scheduler, [] { return true; });
    service.beginDictationSession();
    const QString transcript = QStringLiteral("Dictated without a blur");
    EXPECT_EQ(test::await(service.insertFinalText(transcript, service.editingApplication())),
              TextDeliveryResult::insertionSent);
    // A live segment follows the final text in the same session, so both ways of delivery are
    // checked for stray focus changes.
    EXPECT_TRUE(test::await(service.insertLiveSegment(QStringLiteral(" and live"))).paste);
    EXPECT_EQ(test::await(service.pasteCleanup().finish()), TextDeliveryResult::insertedAndClipboardRestored);
    service.endDictationSession();
    // The target reads its events in order: any focus change before a paste came before its keys.
    ASSERT_TRUE(test::pumpUntil([&] { return target->pastedTexts().size() == 2; }, kWaitMs));
    EXPECT_EQ(target->pastedTexts(), (QStringList{transcript, QStringLiteral(" and live")}));
    EXPECT_TRUE(target->focusEvents().isEmpty())
        << target->focusEvents().join(QStringLiteral(", ")).toStdString();
}

TEST_F(X11Insertion, AnotherProgramsKeyboardGrabStopsThePaste) {
    auto target = startTarget({});
    // Another program (a password prompt, say) holds the keyboard.
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    // Closing the connection also ends its grab, so an assertion that leaves the test early does
    // not keep the keyboard from the tests after it.
    const std::unique_ptr<Display, int (*)(Display*)> closeOther(other, XCloseDisplay);
    // The grab comes from a second connection because the server treats each connection as a
    // client of its own; for the poster this is another program.
    ASSERT_EQ(
        XGrabKeyboard(other, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync, CurrentTime),
        GrabSuccess);
    XSync(other, False);
    EXPECT_TRUE(poster->isSecureEventInputEnabled());

    TextInsertionService service(*pasteboard, *workspace, *poster, scheduler, [] { return true; });
    service.beginDictationSession();
    // Live text is held back during the grab, and the reason is kept for the caller to show.
    EXPECT_FALSE(test::await(service.insertLiveSegment(QStringLiteral("while grabbed"))).paste);
    EXPECT_EQ(service.liveBlockReason(), LiveInsertionBlock::secureInput);
    // The final text is not lost either: it is left on the clipboard for the user to paste, and
    // the result says so. No keystroke is sent, which the last check of the test confirms.
    EXPECT_EQ(
        test::await(service.insertFinalText(QStringLiteral("at the stop"), service.editingApplication())),
        TextDeliveryResult::copiedFallback);
    service.endDictationSession();
    EXPECT_EQ(pasteboard->dataForType(QStringLiteral("text/plain")), QByteArray("at the stop"));

    // Its grab ended: the check says so, and still took no grab of its own.
    XUngrabKeyboard(other, CurrentTime);
    XSync(other, False);
    EXPECT_FALSE(poster->isSecureEventInputEnabled());
    // A second grab succeeds only if no other client holds one, so a grab left behind by the check
    // above would show here as AlreadyGrabbed.
    EXPECT_EQ(
        XGrabKeyboard(other, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync, CurrentTime),
        GrabSuccess);
    XUngrabKeyboard(other, CurrentTime);
    XSync(other, False);
    EXPECT_TRUE(target->pastedTexts().isEmpty());
}

// The focus moves to a new window before the window manager names it the active one: a press
// at that moment is meant for the new window.
TEST_F(X11Insertion, APressRightAfterAnotherWindowTookTheFocusPastesIntoIt) {
    auto previous = startTarget({});
    QProcess otherApplication;
    // The sleeping process serves only to lend the new window a real process id that differs from
    // the one of the previous window.
    otherApplication.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(otherApplication.waitForStarted());
    PasteTargetClient::Options options{
        "HLVNewWindow", static_cast<long>(otherApplication.processId()), {}, true};
    // The window has the focus, but _NET_ACTIVE_WINDOW still names the previous one, which is the
    // state between a focus change and the window manager's update.
    options.nameActive = false;
    auto focused = std::make_unique<PasteTargetClient>(std::move(options));
    ASSERT_TRUE(test::pumpUntil([&] { return focused->ready(); }, kWaitMs));

    TextInsertionService service(*pasteboard, *workspace, *poster, scheduler, [] { return true; });
    service.beginDictationSession();
    ASSERT_TRUE(service.applicationAtRecordingStart().has_value());
    // The session must follow the focus here; going by the active window property would choose the
    // previous window.
    EXPECT_EQ(service.applicationAtRecordingStart()->window, focused->window());
    EXPECT_TRUE(test::await(service.insertLiveSegment(QStringLiteral("Live"))).paste);
    EXPECT_EQ(test::await(
                  service.insertFinalText(QStringLiteral(" and at the stop"), service.editingApplication())),
              TextDeliveryResult::insertionSent);
    EXPECT_EQ(test::await(service.pasteCleanup().finish()), TextDeliveryResult::insertedAndClipboardRestored);
    service.endDictationSession();
    // The texts are recorded on the target's thread, so the test waits for both before it compares
    // their order.
    ASSERT_TRUE(test::pumpUntil([&] { return focused->pastedTexts().size() == 2; }, kWaitMs));
    EXPECT_EQ(focused->pastedTexts(), (QStringList{"Live", " and at the stop"}));
    EXPECT_TRUE(previous->pastedTexts().isEmpty());
    focused.reset();
    otherApplication.kill();
    otherApplication.waitForFinished();
}

// Covers the notification sent when the active window changes, and how an application counts as
// ended once its window is gone.
TEST_F(X11Insertion, ActivatingAnotherWindowIsReported) {
    auto first = startTarget({});
    std::vector<QVariantMap> activations;
    auto token = workspace->notificationCenter().addObserver(
        Workspace::didActivateApplicationNotification,
        [&](const Notification& n) { activations.push_back(n.userInfo); });
    // Starting a second target moves the focus and the active window property to it, which is the
    // change the observer waits for.
    auto second = startTarget({});
    ASSERT_TRUE(test::pumpUntil([&] { return !activations.empty(); }, kWaitMs));
    EXPECT_EQ(activations.back().value(Workspace::applicationUserInfoKey).toLongLong(),
              static_cast<qint64>(::getppid()));
    // Both targets share a process id and a class, so only the window tells them apart.
    EXPECT_EQ(workspace->frontmostApplication()->window, second->window());
    EXPECT_FALSE(workspace->isTerminated(*workspace->frontmostApplication()));
    // The description of the first window is put together while the window still exists, because
    // its id cannot be asked for after the reset.
    const RunningApplication gone{static_cast<qint64>(::getppid()), QStringLiteral("HLVPasteTarget"),
                                  first->window()};
    first.reset(); // the window is destroyed
    // The process named here is still running, so the answer has to come from the missing window
    // and not from the process id.
    EXPECT_TRUE(workspace->isTerminated(gone));
}

// A window is named in messages by the title it shows: the UTF-8 _NET_WM_NAME where it sets one,
// else its WM_NAME; nothing once it is gone.
TEST_F(X11Insertion, AWindowsTitleIsTheOneItShows) {
    Display* own = XOpenDisplay(nullptr);
    ASSERT_NE(own, nullptr);
    const Window root = DefaultRootWindow(own);
    const Window modern = XCreateSimpleWindow(own, root, 0, 0, 10, 10, 0, 0, 0);
    const Window plain = XCreateSimpleWindow(own, root, 0, 0, 10, 10, 0, 0, 0);
    const QByteArray utf8Title = QStringLiteral("Brief an J\u00F6rg \u2014 Entwurf").toUtf8();
    // This window gets both names, so the result shows which one is preferred; the other window
    // has WM_NAME alone and shows the fallback.
    XChangeProperty(own, modern, XInternAtom(own, "_NET_WM_NAME", False),
                    XInternAtom(own, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(utf8Title.constData()),
                    static_cast<int>(utf8Title.size()));
    XStoreName(own, modern, "old name");
    XStoreName(own, plain, "xterm");
    // The workspace reads through a different connection, so the properties must have reached the
    // server before it looks.
    XSync(own, False);

    const qint64 pid = static_cast<qint64>(::getpid());
    EXPECT_EQ(workspace->windowTitle(RunningApplication{pid, QStringLiteral("Any"), modern}),
              QStringLiteral("Brief an J\u00F6rg \u2014 Entwurf"));
    EXPECT_EQ(workspace->windowTitle(RunningApplication{pid, QStringLiteral("XTerm"), plain}),
              QStringLiteral("xterm"));
    XDestroyWindow(own, plain);
    XSync(own, False);
    // The window id is stale now and the server answers with an error; the lookup has to turn that
    // into an empty title.
    EXPECT_TRUE(workspace->windowTitle(RunningApplication{pid, QStringLiteral("XTerm"), plain}).isEmpty());
    XDestroyWindow(own, modern);
    XCloseDisplay(own);
}

// Sends three segments through the live delivery in one session and checks the clipboard once
// after the last.
TEST_F(X11Insertion, LiveSegmentsArrivePieceByPieceAndTheClipboardComesBack) {
    auto target = startTarget(kUsersClipboard);
    TextInsertionService service(*pasteboard, *workspace, *poster, scheduler, [] { return true; });
    service.beginDictationSession();
    // The first callback prepares the text and returns it unchanged here; the second hands each
    // piece to the service.
    LiveDictationDelivery delivery(
        [](const QString& s) { return s; },
        [&](QString piece) { return service.insertLiveSegment(std::move(piece)); });
    // Each append is awaited before the next, so the pieces arrive in order. The delivery adds the
    // space between them: "Hello", "world" and "again." are pasted as "Hello", " world" and "
    // again."
    for (const char* segment : {"Hello", "world", "again."})
        test::await(delivery.append(QString::fromUtf8(segment)));
    EXPECT_EQ(test::await(service.pasteCleanup().finish()), TextDeliveryResult::insertedAndClipboardRestored);
    service.endDictationSession();
    // No block reason and nothing remaining together mean that the pieces were all sent and none
    // was kept back.
    EXPECT_EQ(service.liveBlockReason(), std::nullopt);
    EXPECT_EQ(delivery.remaining(), QString());
    EXPECT_EQ(target->pastedTexts(), (QStringList{"Hello", " world", " again."}));
    const auto after = clipboardAsSeenBy(*target);
    EXPECT_EQ(after.at("UTF8_STRING"), kUsersClipboard.at("UTF8_STRING"));
    EXPECT_EQ(after.at("text/html"), kUsersClipboard.at("text/html"));
}

// Live insertion into a window that pastes PRIMARY on Shift+Insert, stopped by a switch of
// windows: the rest goes where the keystroke named for it pastes, PRIMARY as well as CLIPBOARD,
// as another client reads them.
TEST_F(X11Insertion, TheRestOfAStoppedLiveInsertionIsWhereShiftInsertPastes) {
    X11Pasteboard primary(connection, QGuiApplication::clipboard(), QClipboard::Selection);
    // The class name is what makes the service choose Shift+Insert for this window, as the check
    // of the keystroke below confirms.
    PasteTargetClient::Options xtermOptions{"XTerm", static_cast<long>(::getppid()), {}, true};
    auto xterm = std::make_unique<PasteTargetClient>(std::move(xtermOptions));
    ASSERT_TRUE(test::pumpUntil([&] { return xterm->ready(); }, kWaitMs));
    catchUpWithTheServer();
    TextInsertionService service(
        *pasteboard, *workspace, *poster, scheduler, [] { return true; }, &primary);
    service.beginDictationSession();
    ASSERT_EQ(service.copiedTextKeystroke(), PasteKeystroke::shiftInsert);
    LiveDictationDelivery delivery(
        [](const QString& s) { return s; },
        [&](QString piece) { return service.insertLiveSegment(std::move(piece)); });

    // Another window becomes active mid-recording (its own process, so another application).
    QProcess other;
    other.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(other.waitForStarted());
    auto browser = std::make_unique<PasteTargetClient>(
        PasteTargetClient::Options{"HLVBrowser", static_cast<long>(other.processId()), {}, true});
    // Waiting for the new window alone is not enough: the service must have noticed the change of
    // focus before the next segment is appended.
    ASSERT_TRUE(test::pumpUntil([&] { return browser->ready() && service.liveFocusChanged(); }, kWaitMs));
    const QString rest = QStringLiteral("the rest of it ") + QString::number(::getpid());
    test::await(delivery.append(rest));
    EXPECT_EQ(service.liveBlockReason(), LiveInsertionBlock::appChanged);
    // The segment comes back whole, so the caller can offer the full text and nothing has been cut
    // off by the stopped paste.
    EXPECT_EQ(delivery.remaining(), rest);
    EXPECT_TRUE(xterm->pastedTexts().isEmpty());
    // Writes the rest for the keystroke named earlier, which has to fill both selections: PRIMARY
    // for Shift+Insert and CLIPBOARD for the usual paste.
    service.writeCopiedText(delivery.remaining());
    service.endDictationSession();

    PasteTargetClient::Options readerOptions{"HLVSelectionReader", static_cast<long>(::getppid()), {}, false};
    // This reader dumps PRIMARY, while the browser client below keeps the default and dumps
    // CLIPBOARD. Together they check both places from outside the writing connection.
    readerOptions.selection = "PRIMARY";
    PasteTargetClient selectionReader(std::move(readerOptions));
    ASSERT_TRUE(test::pumpUntil([&] { return selectionReader.ready(); }, kWaitMs));
    EXPECT_EQ(clipboardAsSeenBy(selectionReader)["UTF8_STRING"], rest.toUtf8());
    EXPECT_EQ(clipboardAsSeenBy(*browser)["UTF8_STRING"], rest.toUtf8());
    browser.reset();
    other.kill();
    other.waitForFinished();
}

// The user may still hold the shortcut when the paste is sent, so the target must see Control
// alone, and the held keys must be down again afterwards.
TEST_F(X11Insertion, HeldModifiersAreReleasedAroundThePasteAndPressedAgain) {
    auto target = startTarget({});
    Display* display = connection->display();
    const KeyCode alt = XKeysymToKeycode(display, XK_Alt_L);
    const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    // A keycode of 0 means that no key on this layout produces the symbol, and the fake events
    // below would have no key to press.
    ASSERT_NE(alt, 0);
    // The user still holds the dictation shortcut.
    XTestFakeKeyEvent(display, alt, True, CurrentTime);
    XTestFakeKeyEvent(display, shift, True, CurrentTime);
    connection->sync();
    const auto app = workspace->frontmostApplication();
    ASSERT_TRUE(app.has_value());
    // Fills the clipboard by hand, since postPaste() is called directly here and sends only the
    // keystroke.
    const ClipboardTransaction transaction(QStringLiteral("plain paste"), *pasteboard);
    ASSERT_TRUE(poster->postPaste(*app));
    ASSERT_TRUE(test::pumpUntil([&] { return !target->pastedTexts().isEmpty(); }, kWaitMs));
    EXPECT_EQ(target->pastedTexts(), QStringList{"plain paste"});
    const unsigned int state = target->pasteKeyStates().at(0);
    // Shift is bit 1, Control 4 and Mod1, usually Alt, 8. With the held keys still down the target
    // would see 1 + 4 + 8 = 13; after their release it sees 4.
    EXPECT_EQ(state & (ControlMask | ShiftMask | Mod1Mask), static_cast<unsigned int>(ControlMask));
    char keys[32] = {};
    XQueryKeymap(display, keys);
    // The server reports 256 keys as 32 bytes with one bit for each: keycode 37, for example, is
    // byte 37 / 8 = 4, bit 37 % 8 = 5.
    const auto down = [&](KeyCode code) { return (keys[code / 8] & (1 << (code % 8))) != 0; };
    EXPECT_TRUE(down(alt));
    EXPECT_TRUE(down(shift));
    // The poster's own Control press must be undone too, or later keys would arrive as shortcuts.
    EXPECT_FALSE(down(XKeysymToKeycode(display, XK_Control_L)));
    // Lets go of the keys that the test pressed; the server would otherwise keep them down for
    // whatever runs next.
    XTestFakeKeyEvent(display, alt, False, CurrentTime);
    XTestFakeKeyEvent(display, shift, False, CurrentTime);
    connection->sync();
}

// A paste releases and presses again the key that the user holds for dictation. The shortcut
// service must not take that for the user letting go, or dictation would stop after the first
// phrase.
TEST_F(X11Insertion, ShortcutHeldThroughLivePastesStaysPressed) {
    auto target = startTarget(kUsersClipboard);
    // The shortcut service listens through the session tap that shares the poster's record.
    VirtualScheduler hotkeyTime;
    NotificationCenter center;
    // The tap gets the same ownKeyEvents as the poster, which lets it tell the poster's key events
    // from those of other programs.
    HotkeyService hotkeys(std::make_unique<XInput2KeyEventTap>(ownKeyEvents, QByteArray()),
                          std::make_unique<QtLocalKeyMonitor>(), hotkeyTime, center);
    std::vector<std::string> calls;
    hotkeys.onPress = [&] { calls.push_back("press"); };
    hotkeys.onRelease = [&] { calls.push_back("release"); };
    hotkeys.start([] { return ShortcutConfiguration::fnHeld(); });

    // Another program (the test's own connection) holds Right Control, which stands for Fn.
    Display* keyboard = XOpenDisplay(nullptr);
    ASSERT_NE(keyboard, nullptr);
    const KeyCode rightControl = XKeysymToKeycode(keyboard, XK_Control_R);
    // Syncing after each event makes the server handle it before the test goes on.
    const auto send = [&](KeyCode code, bool down) {
        XTestFakeKeyEvent(keyboard, code, down ? True : False, CurrentTime);
        XSync(keyboard, False);
    };
    send(rightControl, true);
    // Whatever happens below, the key is let go for the tests after this one.
    const std::unique_ptr<Display, void (*)(Display*)> letGo(keyboard, [](Display* d) {
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Control_R), False, CurrentTime);
        XCloseDisplay(d);
    });
    ASSERT_TRUE(test::pumpUntil([&] { return !calls.empty(); }, kWaitMs));

    TextInsertionService service(*pasteboard, *workspace, *poster, scheduler, [] { return true; });
    service.beginDictationSession();
    QStringList phrases;
    for (const char* phrase : {"First phrase.", "Second phrase."}) {
        phrases << QString::fromUtf8(phrase);
        // Each phrase must be sent while the key is held, and the wait below lets the target read
        // it before the next phrase changes the clipboard.
        EXPECT_TRUE(test::await(service.insertLiveSegment(phrases.back())).paste);
        ASSERT_TRUE(test::pumpUntil([&] { return target->pastedTexts().size() == phrases.size(); }, kWaitMs));
    }
    EXPECT_EQ(test::await(service.pasteCleanup().finish()), TextDeliveryResult::insertedAndClipboardRestored);
    service.endDictationSession();
    EXPECT_EQ(target->pastedTexts(), phrases);
    // The paste released and pressed Right Control again; the tap did not take that for the user.
    EXPECT_FALSE(test::pumpUntil([&] { return calls.size() > 1; }, kQuietMs));
    // The wait before this is expected to run out: it gives a wrongly reported release time to
    // arrive before the calls are compared.
    EXPECT_EQ(calls, (std::vector<std::string>{"press"}));

    // The other program's keys still count: its release ends the shortcut.
    send(rightControl, false);
    ASSERT_TRUE(test::pumpUntil([&] { return calls.size() == 2; }, kWaitMs));
    EXPECT_EQ(calls, (std::vector<std::string>{"press", "release"}));
}

// A terminal hands plain Ctrl+V to its program, so the paste has to come as Ctrl+Shift+V. The
// target pastes on nothing less and counts what it ignores.
TEST_F(X11Insertion, ATerminalGetsCtrlShiftVAndTheClipboardComesBack) {
    QGuiApplication::clipboard()->setText(QStringLiteral("earlier"));
    PasteTargetClient::Options options{"Gnome-terminal", static_cast<long>(::getppid()), kUsersClipboard};
    options.terminal = true;
    PasteTargetClient terminal(std::move(options));
    ASSERT_TRUE(test::pumpUntil([&] { return terminal.ready(); }, kWaitMs));

    TextInsertionService service(*pasteboard, *workspace, *poster, scheduler, [] { return true; });
    service.beginDictationSession();
    const QString transcript = QStringLiteral("ls -la %1").arg(::getpid());
    EXPECT_EQ(test::await(service.insertFinalText(transcript, service.editingApplication())),
              TextDeliveryResult::insertionSent);
    EXPECT_EQ(test::await(service.pasteCleanup().finish()), TextDeliveryResult::insertedAndClipboardRestored);
    service.endDictationSession();

    EXPECT_EQ(terminal.pastedTexts(), QStringList{transcript});
    // A count of 0 means that neither a plain Ctrl+V nor a Shift+Insert was sent before the
    // keystroke that worked.
    EXPECT_EQ(terminal.ignoredKeystrokes(), 0);
    const auto after = clipboardAsSeenBy(terminal);
    EXPECT_EQ(after.at("UTF8_STRING"), kUsersClipboard.at("UTF8_STRING"));
    EXPECT_EQ(after.at("text/html"), kUsersClipboard.at("text/html"));
}

// The top-level window of a process, by its _NET_WM_PID; 0 while there is none.
Window windowOfProcess(Display* display, qint64 pid) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    // Only the root's direct children are searched. That is enough without a window manager, which
    // could put a top-level window inside a frame of its own.
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return 0;
    for (unsigned int i = 0; i < count && found == 0; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* value = nullptr;
        if (XGetWindowProperty(display, children[i], pidAtom, 0, 1, False, AnyPropertyType, &type, &format,
                               &items, &after, &value) == Success &&
            value) {
            // The property has format 32, so Xlib delivers it as a long, and it is read as one
            // before the comparison with the process id.
            if (items == 1 && *reinterpret_cast<const long*>(value) == pid)
                found = children[i];
            // The value belongs to the caller whether or not it matched, so it is freed on each
            // turn.
            XFree(value);
        }
    }
    if (children)
        XFree(children);
    return found;
}

TEST_F(X11Insertion, RealTerminalsReceiveExactlyTheTranscriptAndTheClipboardAndSelectionComeBack) {
    // st pastes the clipboard on Ctrl+Shift+V; xterm has no key for the clipboard and pastes
    // PRIMARY on Shift+Insert, where a Ctrl+V would reach its program as a control character.
    const struct {
        const char* program;
        const char* windowClass;
    } terminals[] = {{"st", "st-256color"}, {"xterm", "XTerm"}};
    X11Pasteboard primary(connection, QGuiApplication::clipboard(), QClipboard::Selection);
    for (const auto& t : terminals) {
        SCOPED_TRACE(t.program);
        // A missing terminal counts as a failure, but the loop goes on, so the other one is still
        // tested.
        const QString executable = QStandardPaths::findExecutable(QString::fromLatin1(t.program));
        if (executable.isEmpty()) {
            ADD_FAILURE() << t.program << " is not installed (see scripts/apt-packages.txt)";
            continue;
        }
        // A new set of owners for each terminal gives both selections known contents again,
        // whatever the previous round left there.
        UsersSelections user;
        ASSERT_TRUE(test::pumpUntil([&] { return user.ready(); }, kWaitMs));
        ASSERT_TRUE(user.clipboardOwner.ownsClipboard() && user.selectionOwner.ownsClipboard());

        QTemporaryDir dir;
        // For st and a process id of 1234 the text is "echo 'dictated' into st 1234", 28 bytes, so
        // head waits for 29 and the key typed at the end is the last one.
        const QString transcript =
            QStringLiteral("echo 'dictated' into %1 %2").arg(t.program).arg(::getpid());
        const QString out = dir.filePath(QStringLiteral("typed"));
        QProcess terminal;
        // The program in the terminal keeps every byte it gets, unbuffered, until one more than
        // the transcript arrived: the test types that one after the delivery, so anything the
        // terminal got besides the transcript shows in the file.
        terminal.start(executable, {QStringLiteral("-e"), QStringLiteral("sh"), QStringLiteral("-c"),
                                    QStringLiteral("stty raw -echo; head -c %1 > '%2'")
                                        .arg(transcript.toUtf8().size() + 1)
                                        .arg(out)});
        ASSERT_TRUE(terminal.waitForStarted());
        Display* display = connection->display();
        Window window = 0;
        // The window appears some time after the process has started, so the search is repeated
        // until one carries its id.
        ASSERT_TRUE(test::pumpUntil(
            [&] { return (window = windowOfProcess(display, terminal.processId())) != 0; }, kWaitMs));
        // There is no window manager: focus the terminal and name it the active window ourselves.
        XWindowAttributes attributes{};
        // A window can exist before it is visible, and the server refuses to focus one that is not
        // viewable.
        ASSERT_TRUE(test::pumpUntil(
            [&] {
                return XGetWindowAttributes(display, window, &attributes) &&
                       attributes.map_state == IsViewable;
            },
            kWaitMs));
        // The program has set up its terminal once the file exists.
        ASSERT_TRUE(test::pumpUntil([&] { return QFile::exists(out); }, kWaitMs));
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        const long active = static_cast<long>(window);
        XChangeProperty(display, DefaultRootWindow(display),
                        XInternAtom(display, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&active), 1);
        connection->sync();
        const auto front = workspace->frontmostApplication();
        ASSERT_TRUE(front.has_value());
        EXPECT_EQ(front->bundleIdentifier, QString::fromLatin1(t.windowClass));

        TextInsertionService service(
            *pasteboard, *workspace, *poster, scheduler, [] { return true; }, &primary);
        // The final text is inserted without a dictation session here, into whichever application
        // the service finds in front.
        EXPECT_EQ(test::await(service.insertFinalText(transcript, service.editingApplication())),
                  TextDeliveryResult::insertionSent);
        EXPECT_EQ(test::await(service.pasteCleanup().finish()),
                  TextDeliveryResult::insertedAndClipboardRestored);

        // The closing key comes from a connection of its own, so to the terminal it is typed by
        // someone other than the poster.
        Display* keyboard = XOpenDisplay(nullptr);
        ASSERT_NE(keyboard, nullptr);
        const KeyCode z = XKeysymToKeycode(keyboard, XK_z);
        XTestFakeKeyEvent(keyboard, z, True, CurrentTime);
        XTestFakeKeyEvent(keyboard, z, False, CurrentTime);
        // Closing the display also sends what is still buffered, so the two key events reach the
        // server without a separate sync.
        XCloseDisplay(keyboard);
        ASSERT_TRUE(test::pumpUntil([&] { return terminal.state() == QProcess::NotRunning; }, kWaitMs))
            << "the terminal's program never got the transcript and the key typed after it";
        QFile typed(out);
        ASSERT_TRUE(typed.open(QIODevice::ReadOnly));
        // An additional byte from the paste, such as a control character, would take a place
        // before the "z" and make the contents differ.
        EXPECT_EQ(typed.readAll(), transcript.toUtf8() + "z");

        // The client that owned the clipboard at the start reads it back. It lost the ownership to
        // the transcript, so it is now asking another client for its own former contents.
        auto clipboardAfter = clipboardAsSeenBy(user.clipboardOwner);
        EXPECT_EQ(clipboardAfter["UTF8_STRING"], kUsersClipboard.at("UTF8_STRING"));
        EXPECT_EQ(clipboardAfter["text/html"], kUsersClipboard.at("text/html"));
        // PRIMARY is read by a separate client and must hold the user's selection again, without
        // the type that marks a temporary transcript.
        auto selectionAfter = clipboardAsSeenBy(user.selectionReader);
        EXPECT_EQ(selectionAfter["UTF8_STRING"], kUsersSelection.at("UTF8_STRING"));
        EXPECT_EQ(selectionAfter.count(ClipboardTransaction::ownershipType().toLatin1()), 0u);
    }
}

// Builds the desktop the way the application would, from Qt's clipboard, and checks that its parts
// talk to this X server.
TEST_F(X11Insertion, TheDesktopOnXcbIsTheX11One) {
    auto target = startTarget({});
    auto desktop = DesktopIntegration::create(QGuiApplication::clipboard());
    ASSERT_TRUE(desktop.isSupported());
    const auto front = desktop.workspace->frontmostApplication();
    ASSERT_TRUE(front.has_value());
    // Finding the target's window shows that the workspace chosen by create() really reads the
    // server's state.
    EXPECT_EQ(front->window, target->window());
    EXPECT_TRUE(desktop.pasteEventPoster->hasPostEventAccess());
    EXPECT_TRUE(desktop.keyEventTap->hasListenAccess());
    // The desktop's own process is the test, not the parent whose id the target's window carries.
    EXPECT_EQ(desktop.workspace->ownProcessIdentifier(), static_cast<qint64>(::getpid()));
}

} // namespace
