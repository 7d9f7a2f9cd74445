#include "HLVPlatform/Pasteboard/X11Pasteboard.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVPlatform/Workspace/X11WindowPing.h"
#include "HLVPrototype/Dictation/DictationState.h"
#include "HLVPrototype/Dictation/Insertion/ClipboardTransaction.h"
#include "HLVPrototype/Dictation/Insertion/TextInsertionService.h"
#include "HLVPrototype/Dictation/LiveDictationDelivery.h"
#include "PasteTargetClient.h"
#include "TestSupport/TestHelpers.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <unistd.h>

// Last: Xlib's macros would clash with the headers above.
#include "X11InsertionFixture.h"

#include "ForeignWindow.h"

#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>

using namespace hlv;
using namespace hlv::x11test;

namespace {

// Runs the delivery on virtual time, turning the event loop between steps, until it is over: the
// result, and the paste its keystroke sent.
TextDelivery deliver(QCoro::Task<TextDelivery> delivery, VirtualScheduler& time) {
    for (int step = 0; step < 100 && !delivery.isReady(); ++step) {
        time.advance(TextInsertionService::activationPollInterval);
        test::pumpUntil([] { return false; }, test::kOnePass);
    }
    EXPECT_TRUE(delivery.isReady());
    if (!delivery.isReady())
        return TextDelivery{TextDeliveryResult::copiedFallback, nullptr};
    return test::await(std::move(delivery));
}

// The clean-up of the latest paste, once `waited` of virtual time has passed.
TextDeliveryResult cleanupAfter(TextInsertionService& service, VirtualScheduler& time, Duration waited) {
    auto cleanup = service.pasteCleanup().finish();
    time.advance(waited);
    EXPECT_TRUE(cleanup.isReady());
    if (!cleanup.isReady())
        return TextDeliveryResult::insertionSent;
    return test::await(std::move(cleanup)).value_or(TextDeliveryResult::insertionSent);
}

const QString kOwnPasteKey = QStringLiteral("Copied \u2014 press that window\u2019s own paste key");

// The focused window of a test: a terminal whose class the app does not list (Ctrl+V goes to its
// program), or a focus that takes no text at all. Both let the paste keystroke go unread.
class UnreadFocus {
public:
    enum class Kind { unlistedTerminal, takesNoText };

    UnreadFocus(Kind kind, Display* display) {
        if (kind == Kind::unlistedTerminal) {
            PasteTargetClient::Options options{
                "HLVUnlistedTerminal", static_cast<long>(::getppid()), {}, true};
            options.terminal = true;
            m_terminal = std::make_unique<PasteTargetClient>(std::move(options));
            return;
        }
        // It plays the window manager too, as the target client does: it names itself active.
        m_plain = std::make_unique<test::ForeignWindow>();
        m_v = XKeysymToKeycode(display, XK_v);
        const long pid = static_cast<long>(::getppid());
        XChangeProperty(display, m_plain->window(), XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL,
                        32, PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        const long active = static_cast<long>(m_plain->window());
        XChangeProperty(display, DefaultRootWindow(display),
                        XInternAtom(display, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&active), 1);
        XSync(display, False);
    }
    bool ready() const { return !m_terminal || m_terminal->ready(); }
    unsigned long window() const { return m_terminal ? m_terminal->window() : m_plain->window(); }
    // Paste keystrokes that reached it.
    int keystrokes() {
        if (m_terminal)
            return m_terminal->ignoredKeystrokes();
        const auto keys = m_plain->drain();
        return static_cast<int>(std::ranges::count(keys, test::ForeignWindow::Key{true, m_v}));
    }
    bool gotKeystroke() { return keystrokes() > 0; }

private:
    std::unique_ptr<PasteTargetClient> m_terminal;
    std::unique_ptr<test::ForeignWindow> m_plain;
    unsigned m_v = 0;
};

bool haveClipboardReaderProgram() {
    return QFileInfo(QStringLiteral("/usr/bin/xclip")).isExecutable();
}

// A window that takes the paste keystroke for something else never asks for the transcript. The
// dictation is then left as a copy is where the window's own paste key reads it, whichever that key
// is: on the clipboard, and on PRIMARY, so Shift+Insert pastes the dictation, not the user's older
// selection (xterm gets Shift+Insert; an xterm whose class is not listed gets Ctrl+V, and its
// Shift+Insert reads PRIMARY too). The copy's message does not name the keystroke that did nothing
// there.
TEST_F(X11Insertion, AWindowThatTookThePasteKeystrokeForSomethingElseLeavesTheDictationToPaste) {
    // The second gets Shift+Insert, which reads PRIMARY: the transcript goes there too, and stays.
    const char* const windowClasses[] = {
        "HLVUnlistedTerminal", // gets Ctrl+V and hands it to its program
        "XTerm",               // gets Shift+Insert, bound to something else
    };
    X11Pasteboard primary(connection, QGuiApplication::clipboard(), QClipboard::Selection);
    for (const char* windowClass : windowClasses) {
        SCOPED_TRACE(windowClass);
        UsersSelections user;
        PasteTargetClient::Options targetOptions{windowClass, static_cast<long>(::getppid()), {}, true};
        targetOptions.terminal = true;
        PasteTargetClient target(std::move(targetOptions));
        ASSERT_TRUE(test::pumpUntil([&] { return user.ready() && target.ready(); }, kWaitMs));
        catchUpWithTheServer();

        VirtualScheduler time;
        TextInsertionService service(
            *pasteboard, *workspace, *poster, time, [] { return true; }, &primary);
        service.beginDictationSession();
        ASSERT_TRUE(service.applicationAtRecordingStart().has_value());
        EXPECT_EQ(service.applicationAtRecordingStart()->window, target.window());
        const QString transcript = QStringLiteral("dictated into %1 %2").arg(windowClass).arg(::getpid());
        EXPECT_EQ(deliver(service.insertFinalText(transcript, service.editingApplication()), time).result,
                  TextDeliveryResult::insertionSent);
        // The keystroke arrived and went elsewhere; the window asks for nothing.
        ASSERT_TRUE(test::pumpUntil([&] { return target.ignoredKeystrokes() == 1; }, kWaitMs));
        // Where Shift+Insert reads, the transcript took PRIMARY (seen without reading it, which
        // would count as the paste).
        if (qstrcmp(windowClass, "XTerm") == 0) {
            EXPECT_TRUE(test::pumpUntil([&] { return !user.selectionOwner.ownsClipboard(); }, kWaitMs));
        }

        auto cleanup = service.pasteCleanup().finish();
        time.advance(TextInsertionService::transcriptRequestTimeout);
        ASSERT_TRUE(cleanup.isReady());
        EXPECT_EQ(test::await(std::move(cleanup)), TextDeliveryResult::copiedFallback);
        service.endDictationSession();
        EXPECT_TRUE(target.pastedTexts().isEmpty());

        // Another application reads the dictation from the clipboard, kept for good (no owner
        // marker) and still marked for clipboard managers.
        auto clipboard = clipboardAsSeenBy(user.clipboardOwner);
        EXPECT_EQ(clipboard["UTF8_STRING"], transcript.toUtf8());
        EXPECT_EQ(clipboard.count(ClipboardTransaction::ownershipType().toLatin1()), 0u);
        EXPECT_EQ(clipboard.count("org.nspasteboard.ConcealedType"), 1u);
        // What Shift+Insert pastes there.
        auto selection = clipboardAsSeenBy(user.selectionReader);
        EXPECT_EQ(selection["UTF8_STRING"], transcript.toUtf8());
        EXPECT_EQ(selection.count(ClipboardTransaction::ownershipType().toLatin1()), 0u);
        EXPECT_EQ(DictationState::copied(service.copiedTextKeystroke()).title(),
                  QStringLiteral("Copied \u2014 press that window\u2019s own paste key"));
    }
}

// Another program reading the dictation is not the window reading it: a clipboard manager reads
// every copy, and one that respects secrets asks only for the password-manager hint. Beside a
// terminal whose class the app does not list, and beside a focus that takes no text, the paste
// stays unread: the dictation is left on the clipboard, and the user is told to paste it.
TEST_F(X11Insertion, AnotherProgramReadingTheDictationLeavesAnUnreadPasteToPaste) {
    ASSERT_TRUE(haveClipboardReaderProgram())
        << "xclip is missing (Debian package xclip; `make test` installs it)";
    enum class Reader { clipboardManager, passwordHintReader };
    for (const Reader reader : {Reader::clipboardManager, Reader::passwordHintReader}) {
        std::unique_ptr<ClipboardManagerProcess> manager;
        if (reader == Reader::clipboardManager) {
            manager = std::make_unique<ClipboardManagerProcess>();
            ASSERT_EQ(manager->start(), QString());
        }
        for (const auto kind : {UnreadFocus::Kind::unlistedTerminal, UnreadFocus::Kind::takesNoText}) {
            SCOPED_TRACE(
                std::string(reader == Reader::clipboardManager ? "clipboard manager" : "hint reader") +
                (kind == UnreadFocus::Kind::unlistedTerminal ? ", unlisted terminal" : ", no text"));
            UsersSelections user;
            UnreadFocus focus(kind, connection->display());
            ASSERT_TRUE(test::pumpUntil([&] { return user.ready() && focus.ready(); }, kWaitMs));
            catchUpWithTheServer();
            if (manager) { // it is up once it has read the user's clipboard
                ASSERT_TRUE(test::pumpUntil([&] { return user.clipboardOwner.selectionRequestsServed() > 0; },
                                            kWaitMs))
                    << manager->output().toStdString();
            }

            VirtualScheduler time;
            TextInsertionService service(*pasteboard, *workspace, *poster, time, [] { return true; });
            service.beginDictationSession();
            ASSERT_TRUE(service.applicationAtRecordingStart().has_value());
            EXPECT_EQ(service.applicationAtRecordingStart()->window, focus.window());
            const QString transcript = QStringLiteral("dictated beside another reader %1").arg(::getpid());
            const TextDelivery sent =
                deliver(service.insertFinalText(transcript, service.editingApplication()), time);
            EXPECT_EQ(sent, TextDeliveryResult::insertionSent);
            ASSERT_TRUE(test::pumpUntil([&] { return focus.gotKeystroke(); }, kWaitMs));

            // The other program reads the dictation while the clean-up waits for the window.
            if (manager)
                ASSERT_TRUE(test::pumpUntil(
                    [&] { return pasteboard->contentsWereRequestedBy(PasteTarget::anyReader()); }, kWaitMs));
            else
                EXPECT_EQ(readClipboardInAnotherProgram(QStringLiteral("x-kde-passwordManagerHint")),
                          QByteArray("secret"));
            EXPECT_FALSE(pasteboard->contentsWereRequestedBy(pasteboard->pasteTargetFor(focus.window())));
            ASSERT_TRUE(sent.paste);
            EXPECT_FALSE(sent.paste->wasRead());

            EXPECT_EQ(cleanupAfter(service, time, TextInsertionService::transcriptRequestTimeout),
                      TextDeliveryResult::copiedFallback);
            service.endDictationSession();
            EXPECT_EQ(clipboardAsSeenBy(user.clipboardOwner)["UTF8_STRING"], transcript.toUtf8());
            EXPECT_EQ(DictationState::copied(service.copiedTextKeystroke()).title(), kOwnPasteKey);
        }
        if (manager) {
            EXPECT_TRUE(manager->running()) << manager->output().toStdString();
        }
    }
}

// The target's program may read through another window or connection of its own, one it opens
// after the paste too: that is its read. So is a read by another program whose window is embedded
// in the target's (XEmbed: the window with the focus is that program's). Where the server does not
// tell processes, a read is known by its client alone: the window's own read and the embedded
// window's still count, and another program's still does not (a second connection of the target's
// process then counts as another program).
TEST_F(X11Insertion, TheTargetsOwnProgramReadingThroughAnyOfItsClientsCounts) {
    ASSERT_TRUE(haveClipboardReaderProgram())
        << "xclip is missing (Debian package xclip; `make test` installs it)";
    using P = X11ClientLookup::Processes;
    enum class Reader {
        theWindow,
        anotherConnectionOfItsProcess,
        aConnectionItOpensAfterThePaste,
        aWindowEmbeddedFromAnotherProgram,
        anotherProgram
    };
    const struct {
        const char* name;
        P processes;
        Reader reader;
        TextDeliveryResult outcome;
    } cases[] = {
        {"another connection", P::askServer, Reader::anotherConnectionOfItsProcess,
         TextDeliveryResult::insertedAndClipboardRestored},
        {"a connection opened after the paste", P::askServer, Reader::aConnectionItOpensAfterThePaste,
         TextDeliveryResult::insertedAndClipboardRestored},
        {"an embedded window", P::askServer, Reader::aWindowEmbeddedFromAnotherProgram,
         TextDeliveryResult::insertedAndClipboardRestored},
        {"clients only, an embedded window", P::unknown, Reader::aWindowEmbeddedFromAnotherProgram,
         TextDeliveryResult::insertedAndClipboardRestored},
        {"clients only, the window", P::unknown, Reader::theWindow,
         TextDeliveryResult::insertedAndClipboardRestored},
        {"clients only, another program", P::unknown, Reader::anotherProgram,
         TextDeliveryResult::copiedFallback},
        {"clients only, another connection", P::unknown, Reader::anotherConnectionOfItsProcess,
         TextDeliveryResult::copiedFallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        X11Pasteboard clipboard(connection, QGuiApplication::clipboard(), QClipboard::Clipboard, c.processes);
        UsersSelections user;
        // The window reads on Ctrl+V, or, as a terminal, lets it go to its program.
        PasteTargetClient::Options options{"HLVUnlistedTerminal", static_cast<long>(::getppid()), {}, true};
        options.terminal = c.reader != Reader::theWindow;
        PasteTargetClient target(std::move(options));
        ASSERT_TRUE(test::pumpUntil([&] { return user.ready() && target.ready(); }, kWaitMs));
        // The embedded window takes the focus inside the target's; the target stays the active one.
        std::unique_ptr<EmbeddedProgram> embedded;
        if (c.reader == Reader::aWindowEmbeddedFromAnotherProgram) {
            embedded = std::make_unique<EmbeddedProgram>(target.window());
            ASSERT_TRUE(test::pumpUntil([&] { return embedded->ready(); }, kWaitMs));
        }
        catchUpWithTheServer();

        VirtualScheduler time;
        TextInsertionService service(clipboard, *workspace, *poster, time, [] { return true; });
        service.beginDictationSession();
        ASSERT_TRUE(service.applicationAtRecordingStart().has_value());
        EXPECT_EQ(service.applicationAtRecordingStart()->window, target.window());
        const QString transcript = QStringLiteral("read by %1 %2").arg(QLatin1String(c.name)).arg(::getpid());
        EXPECT_EQ(deliver(service.insertFinalText(transcript, service.editingApplication()), time).result,
                  TextDeliveryResult::insertionSent);
        switch (c.reader) {
        case Reader::theWindow:
            EXPECT_TRUE(
                test::pumpUntil([&] { return target.pastedTexts() == QStringList{transcript}; }, kWaitMs));
            break;
        case Reader::anotherConnectionOfItsProcess:
            // The user's clipboard owner runs in this test's process, as the target does.
            EXPECT_EQ(clipboardAsSeenBy(user.clipboardOwner)["UTF8_STRING"], transcript.toUtf8());
            break;
        case Reader::aConnectionItOpensAfterThePaste: {
            PasteTargetClient opened(UsersSelections::owner("HLVLateReader", {}, "CLIPBOARD"));
            ASSERT_TRUE(test::pumpUntil([&] { return opened.ready(); }, kWaitMs));
            EXPECT_EQ(clipboardAsSeenBy(opened)["UTF8_STRING"], transcript.toUtf8());
            break;
        }
        case Reader::aWindowEmbeddedFromAnotherProgram:
            EXPECT_TRUE(
                test::pumpUntil([&] { return embedded->pastedTexts() == QStringList{transcript}; }, kWaitMs));
            EXPECT_TRUE(target.pastedTexts().isEmpty());
            break;
        case Reader::anotherProgram:
            EXPECT_EQ(readClipboardInAnotherProgram(QStringLiteral("UTF8_STRING")), transcript.toUtf8());
            break;
        }
        EXPECT_EQ(cleanupAfter(service, time, TextInsertionService::transcriptRequestTimeout), c.outcome);
        service.endDictationSession();
        // Read or not, the clipboard holds what the user will paste next.
        const QByteArray expected = c.outcome == TextDeliveryResult::copiedFallback
                                        ? transcript.toUtf8()
                                        : kUsersClipboard.at("UTF8_STRING");
        EXPECT_EQ(clipboardAsSeenBy(user.clipboardOwner)["UTF8_STRING"], expected);
    }
}

// A window busy at the paste reads after the watch gave up on it, and its request carries the time of
// its key event (mousepad's does; st's carries CurrentTime), older than anything this process has
// seen since. The copy left for the user is the same claim of the clipboard, so the request is
// served, and the read counts: the paste went in, and the user's clipboard comes back.
TEST_F(X11Insertion, ALateRequestCarryingTheKeystrokesTimeIsServedAndCounts) {
    UsersSelections user;
    PasteTargetClient::Options options{"HLVBusyEditor", static_cast<long>(::getppid()), {}, true};
    options.busy = true;
    PasteTargetClient editor(std::move(options));
    ASSERT_TRUE(test::pumpUntil([&] { return user.ready() && editor.ready(); }, kWaitMs));
    catchUpWithTheServer();

    VirtualScheduler time;
    TextInsertionService service(*pasteboard, *workspace, *poster, time, [] { return true; });
    service.beginDictationSession();
    const QString transcript = QStringLiteral("read late with the key's time %1").arg(::getpid());
    const TextDelivery sent =
        deliver(service.insertFinalText(transcript, service.editingApplication()), time);
    EXPECT_EQ(sent, TextDeliveryResult::insertionSent);
    ASSERT_TRUE(test::pumpUntil([&] { return editor.heldPastes() == 1; }, kWaitMs));
    const std::shared_ptr<Paste> paste = sent.paste;
    ASSERT_TRUE(paste);
    // The app's idea of the server's time moves past the key event's, as it does in a running app.
    catchUpWithTheServer();
    EXPECT_EQ(cleanupAfter(service, time, TextInsertionService::transcriptRequestTimeout),
              TextDeliveryResult::copiedFallback);
    catchUpWithTheServer();

    editor.readHeldPaste();
    ASSERT_TRUE(test::pumpUntil([&] { return !editor.pastedTexts().isEmpty(); }, kWaitMs));
    EXPECT_EQ(editor.pastedTexts(), QStringList{transcript});
    for (int poll = 0; poll < 20 && !paste->wasRead(); ++poll) {
        time.advance(TextInsertionService::transcriptRequestPollInterval);
        test::pumpUntil([] { return false; }, test::kOnePass);
    }
    EXPECT_TRUE(paste->wasRead());
    EXPECT_EQ(paste->outcome(), TextDeliveryResult::insertedAndClipboardRestored);
    service.endDictationSession();
    EXPECT_EQ(clipboardAsSeenBy(user.clipboardOwner)["UTF8_STRING"], kUsersClipboard.at("UTF8_STRING"));
}

// The desktop's window manager, as far as a question to a window goes: the one client that redirects
// what is done to the root window's children, and so hears every answer sent to the root too.
class RedirectingWindowManager {
public:
    RedirectingWindowManager() : m_display(XOpenDisplay(nullptr)) {
        if (!m_display)
            return;
        X11ErrorTrap trap(m_display);
        XSelectInput(m_display, DefaultRootWindow(m_display),
                     SubstructureRedirectMask | SubstructureNotifyMask);
        m_redirects = !trap.failed();
    }
    ~RedirectingWindowManager() {
        if (m_display)
            XCloseDisplay(m_display);
    }
    RedirectingWindowManager(const RedirectingWindowManager&) = delete;
    RedirectingWindowManager& operator=(const RedirectingWindowManager&) = delete;
    bool redirects() const { return m_redirects; }

private:
    Display* m_display;
    bool m_redirects = false;
};

// A window that has not read the paste when the watch would give up is asked whether its program
// handles events (_NET_WM_PING), beside a window manager or none, whichever mask its toolkit answers
// with. One busy at the paste holds the keystroke and answers only once it is done: it is told
// busy, and its read, when it comes, ends as a late read does, with both selections the user's
// again. One that took the keystroke for something else answers at once: today's copy.
TEST_F(X11Insertion, AWindowThatDoesNotAnswerWhenAskedIsBusyAndItsLateReadCounts) {
    constexpr long gtkMask = SubstructureNotifyMask | SubstructureRedirectMask;
    constexpr long qtMask = StructureNotifyMask | SubstructureRedirectMask;
    const struct {
        const char* name;
        bool busy; // else a terminal that takes Ctrl+V for its program
        long answerMask;
        bool besideAWindowManager;
    } cases[] = {
        {"busy", true, gtkMask, false},
        {"busy, beside a window manager", true, qtMask, true},
        {"ignores the key", false, gtkMask, false},
        {"ignores the key, beside a window manager", false, qtMask, true},
        {"ignores the key, answering as Qt does", false, qtMask, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsersSelections user;
        PasteTargetClient::Options options{"HLVAskedWindow", static_cast<long>(::getppid()), {}, true};
        options.busy = c.busy;
        options.terminal = !c.busy;
        options.pingAnswerMask = c.answerMask;
        PasteTargetClient target(std::move(options));
        ASSERT_TRUE(test::pumpUntil([&] { return user.ready() && target.ready(); }, kWaitMs));
        // Once every window is up: a window mapped now would wait for the manager's say.
        std::optional<RedirectingWindowManager> windowManager;
        if (c.besideAWindowManager) {
            windowManager.emplace();
            ASSERT_TRUE(windowManager->redirects());
        }
        catchUpWithTheServer();

        VirtualScheduler time;
        X11WindowPing ping(connection);
        X11Pasteboard primary(connection, QGuiApplication::clipboard(), QClipboard::Selection);
        TextInsertionService service(
            *pasteboard, *workspace, *poster, time, [] { return true; }, &primary, &ping);
        service.beginDictationSession();
        const QString transcript = QStringLiteral("asked: %1 %2").arg(c.name).arg(::getpid());
        const TextDelivery sent =
            deliver(service.insertFinalText(transcript, service.editingApplication()), time);
        ASSERT_EQ(sent.result, TextDeliveryResult::insertionSent);
        ASSERT_TRUE(sent.paste);
        ASSERT_TRUE(test::pumpUntil(
            [&] { return c.busy ? target.heldPastes() == 1 : target.ignoredKeystrokes() == 1; }, kWaitMs));
        catchUpWithTheServer();

        auto cleanup = service.pasteCleanup().finish();
        time.advance(TextInsertionService::transcriptRequestTimeout);
        // Asked now; the answer, if any, comes on the server in its own time.
        if (c.busy) {
            EXPECT_FALSE(cleanup.isReady());
        }
        EXPECT_EQ(
            test::pumpUntil([&] { return ping.answered(sent.paste->target); }, c.busy ? kQuietMs : kWaitMs),
            !c.busy);
        time.advance(c.busy ? TextInsertionService::pingAnswerLimit
                            : TextInsertionService::transcriptRequestPollInterval);
        ASSERT_TRUE(cleanup.isReady());
        EXPECT_EQ(test::await(std::move(cleanup)), TextDeliveryResult::copiedFallback);
        EXPECT_EQ(sent.paste->windowBusy(), c.busy);
        EXPECT_EQ(target.pingsAnswered(), c.busy ? 0 : 1);
        if (!c.busy) {
            service.endDictationSession();
            EXPECT_EQ(clipboardAsSeenBy(user.clipboardOwner)["UTF8_STRING"], transcript.toUtf8());
            continue;
        }

        // Done, the window reads with its held keystroke, and answers.
        catchUpWithTheServer();
        target.readHeldPaste();
        ASSERT_TRUE(test::pumpUntil([&] { return !target.pastedTexts().isEmpty(); }, kWaitMs));
        EXPECT_EQ(target.pastedTexts(), QStringList{transcript});
        for (int poll = 0; poll < 20 && !sent.paste->wasRead(); ++poll) {
            time.advance(TextInsertionService::transcriptRequestPollInterval);
            test::pumpUntil([] { return false; }, test::kOnePass);
        }
        EXPECT_TRUE(sent.paste->readLate());
        time.advance(TextInsertionService::clipboardRestoreDelay);
        EXPECT_EQ(sent.paste->outcome(), TextDeliveryResult::insertedAndClipboardRestored);
        EXPECT_TRUE(test::pumpUntil([&] { return target.pingsAnswered() == 1; }, kWaitMs));
        service.endDictationSession();
        EXPECT_EQ(target.pastedTexts(), QStringList{transcript});
        EXPECT_EQ(clipboardAsSeenBy(user.clipboardOwner)["UTF8_STRING"], kUsersClipboard.at("UTF8_STRING"));
        EXPECT_EQ(clipboardAsSeenBy(user.selectionReader)["UTF8_STRING"], kUsersSelection.at("UTF8_STRING"));
    }
}

// A quit while the window is reading: its request waits for this process to answer it. The quit
// answers the requests already made before it ends the watches, and within the paste's restore
// delay those made until that delay ends (a window asking a few milliseconds after the quit began),
// so that read counts: the paste went in, and the user's clipboard comes back, where the dictation
// left for the clipboard manager would be pasted a second time. So does a read of the copy left
// after the watch gave up, also one asked for just after the quit began: the quit serves while
// windows still ask, and the window gets the text once. A window that asked for nothing still gets
// the dictation left for it, on the clipboard only: the selection goes with the process. The window
// is another program's, embedded in the target (st in tabbed).
TEST_F(X11Insertion, AQuitAnswersTheRequestsAlreadyMadeBeforeItDecidesWhetherThePasteWasRead) {
    enum class Reads {
        duringTheWatch,
        justAfterTheQuitBegins,
        theCopyLeft,
        theCopyLeftAsTheQuitBegins,
        nothing
    };
    const struct {
        const char* name;
        Reads reads;
    } cases[] = {
        {"reading during the watch", Reads::duringTheWatch},
        {"asking just after the quit began", Reads::justAfterTheQuitBegins},
        {"reading the copy left", Reads::theCopyLeft},
        {"reading the copy left just after the quit began", Reads::theCopyLeftAsTheQuitBegins},
        {"asking nothing", Reads::nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsersSelections user;
        PasteTargetClient::Options options{"HLVTabbedEditor", static_cast<long>(::getppid()), {}, true};
        PasteTargetClient target(std::move(options));
        ASSERT_TRUE(test::pumpUntil([&] { return user.ready() && target.ready(); }, kWaitMs));
        EmbeddedProgram editor(target.window(), {}, true);
        ASSERT_TRUE(test::pumpUntil([&] { return editor.ready(); }, kWaitMs));
        catchUpWithTheServer();

        VirtualScheduler time;
        X11Pasteboard primary(connection, QGuiApplication::clipboard(), QClipboard::Selection);
        TextInsertionService service(
            *pasteboard, *workspace, *poster, time, [] { return true; }, &primary);
        service.beginDictationSession();
        const QString transcript = QStringLiteral("read at the quit: %1 %2").arg(c.name).arg(::getpid());
        const TextDelivery sent =
            deliver(service.insertFinalText(transcript, service.editingApplication()), time);
        EXPECT_EQ(sent.result, TextDeliveryResult::insertionSent);
        ASSERT_TRUE(sent.paste);
        ASSERT_TRUE(test::pumpUntil([&] { return editor.heldPastes() == 1; }, kWaitMs));
        const bool copyLeft = c.reads == Reads::theCopyLeft || c.reads == Reads::theCopyLeftAsTheQuitBegins;
        if (copyLeft) {
            EXPECT_EQ(cleanupAfter(service, time, TextInsertionService::transcriptRequestTimeout),
                      TextDeliveryResult::copiedFallback);
            catchUpWithTheServer();
        }
        if (c.reads == Reads::duringTheWatch || c.reads == Reads::theCopyLeft) {
            editor.readHeldPaste();
            // The request is this process's to answer; nothing here turns the event loop.
            ASSERT_TRUE(editor.waitUntilAsked(1));
        }
        if (c.reads == Reads::justAfterTheQuitBegins || c.reads == Reads::theCopyLeftAsTheQuitBegins)
            editor.readHeldPasteSoon();

        QElapsedTimer quit;
        quit.start();
        service.restorePendingClipboardNow();
        // Within the restore delay, and a polling manager's look after a restore, each served on while
        // programs still read, no longer.
        EXPECT_LT(quit.elapsed(), toSeconds(TextInsertionService::clipboardRestoreDelay +
                                            TextInsertionService::pollingManagerSight +
                                            2 * TextInsertionService::readersFinishLimit) *
                                          1000 +
                                      500);
        std::printf("[ quit took %lld ms: %s ]\n", static_cast<long long>(quit.elapsed()), c.name);
        const bool read = c.reads != Reads::nothing;
        EXPECT_EQ(sent.paste->wasRead(), read);
        const TextDeliveryResult outcome =
            read ? TextDeliveryResult::insertedAndClipboardRestored : TextDeliveryResult::copiedFallback;
        EXPECT_EQ(sent.paste->outcome(), outcome);
        time.advance(TextInsertionService::transcriptRequestTimeout);
        EXPECT_EQ(sent.paste->outcome(), outcome);
        service.endDictationSession();
        if (read) {
            EXPECT_TRUE(
                test::pumpUntil([&] { return editor.pastedTexts() == QStringList{transcript}; }, kWaitMs));
        }
        EXPECT_EQ(clipboardAsSeenBy(user.clipboardOwner)["UTF8_STRING"],
                  read ? kUsersClipboard.at("UTF8_STRING") : transcript.toUtf8());
        EXPECT_EQ(clipboardAsSeenBy(user.selectionReader)["UTF8_STRING"], kUsersSelection.at("UTF8_STRING"));
    }
}

// Runs one live piece on virtual time, turning the event loop between steps, until it is over.
bool insertLive(LiveDictationDelivery& live, const QString& piece, VirtualScheduler& time) {
    auto append = live.append(piece);
    for (int step = 0; step < 200 && !append.isReady(); ++step) {
        time.advance(TextInsertionService::transcriptRequestPollInterval);
        test::pumpUntil([] { return false; }, test::kOnePass);
    }
    EXPECT_TRUE(append.isReady());
    return append.isReady();
}

// With restoring off the read is still watched, and nothing is restored. A paste the window let go
// is told as a copy, the dictation left on the clipboard. While recording, the first phrase it did
// not read stops live insertion: no further keystroke is sent, and that phrase and every one after
// it are what the recording leaves to paste, in order.
TEST_F(X11Insertion, WithRestoringOffAnUnreadPasteIsStillToldAsACopy) {
    UsersSelections user;
    UnreadFocus focus(UnreadFocus::Kind::unlistedTerminal, connection->display());
    ASSERT_TRUE(test::pumpUntil([&] { return user.ready() && focus.ready(); }, kWaitMs));
    catchUpWithTheServer();
    VirtualScheduler time;
    TextInsertionService service(*pasteboard, *workspace, *poster, time, [] { return false; });

    service.beginDictationSession();
    const QString transcript = QStringLiteral("kept but unread %1").arg(::getpid());
    EXPECT_EQ(deliver(service.insertFinalText(transcript, service.editingApplication()), time).result,
              TextDeliveryResult::insertionSent);
    ASSERT_TRUE(test::pumpUntil([&] { return focus.gotKeystroke(); }, kWaitMs));
    EXPECT_EQ(cleanupAfter(service, time, TextInsertionService::transcriptRequestTimeout),
              TextDeliveryResult::copiedFallback);
    service.endDictationSession();
    auto clipboard = clipboardAsSeenBy(user.clipboardOwner);
    EXPECT_EQ(clipboard["UTF8_STRING"], transcript.toUtf8());
    EXPECT_EQ(clipboard.count(ClipboardTransaction::ownershipType().toLatin1()), 0u);
    EXPECT_EQ(DictationState::copied(service.copiedTextKeystroke()).title(), kOwnPasteKey);

    // Live: three phrases, the window reads none.
    service.beginDictationSession();
    LiveDictationDelivery live(
        [](const QString& piece) { return piece; },
        [&service](QString piece) { return service.insertLiveSegment(std::move(piece)); });
    const QStringList phrases{QStringLiteral("first phrase %1").arg(::getpid()),
                              QStringLiteral("second phrase"), QStringLiteral("third phrase")};
    for (const QString& phrase : phrases)
        ASSERT_TRUE(insertLive(live, phrase, time));
    EXPECT_FALSE(service.pasteCleanup().hasPending());
    service.endDictationSession();
    EXPECT_EQ(service.liveBlockReason(), LiveInsertionBlock::pasteUnread);
    EXPECT_EQ(service.unpastedLiveText(), phrases[0]);
    EXPECT_EQ(live.remaining(), QLatin1Char(' ') + phrases[1] + QLatin1Char(' ') + phrases[2]);
    // The first phrase waits on the clipboard meanwhile; no phrase is lost.
    EXPECT_EQ(clipboardAsSeenBy(user.clipboardOwner)["UTF8_STRING"], phrases[0].toUtf8());
    test::pumpUntil([] { return false; }, kQuietMs);
    EXPECT_EQ(focus.keystrokes(), 2); // the single paste's and the first phrase's
}

} // namespace
