// Whether the window a paste was meant for read the transcript: only its own program's read
// counts, with restoring on or off, and a paste it never read is left to paste.
#include "TextInsertionRig.h"

using namespace hlv;
using namespace hlv::insertiontest;
using R = TextDeliveryResult;
using B = LiveInsertionBlock;

namespace {

// Only a read by the target's own program counts, with restoring on or off: a clipboard
// manager reads every write. With restoring off nothing comes back, and the watch ends at the read.
TEST_F(TextInsertion, OnlyTheTargetsOwnReadCountsWithRestoringOnOrOff) {
    enum class Reader { target, clipboardManager, nobody };
    constexpr quint64 managerWindow = 99;
    const struct {
        const char* name;
        bool restore;
        Reader reader;
        Duration over; // after the paste
        R outcome;
        bool usersContentsBack;
    } cases[] = {
        {"restoring, read", true, Reader::target, seconds(0.8), R::insertedAndClipboardRestored, true},
        {"restoring, manager", true, Reader::clipboardManager, seconds(3.0), R::copiedFallback, false},
        {"kept, read", false, Reader::target, Duration::zero(), R::insertedAndTranscriptKept, false},
        {"kept, manager", false, Reader::clipboardManager, seconds(3.0), R::copiedFallback, false},
        {"kept, nobody", false, Reader::nobody, seconds(3.0), R::copiedFallback, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restoreSetting = c.restore;
        pasteboard.simulateExternalWrite(userContents());
        poster.onPost = [&](const RunningApplication& app) {
            if (c.reader != Reader::nobody)
                pasteboard.simulateExternalRead("text/plain",
                                                c.reader == Reader::target ? app.window : managerWindow);
        };
        service.beginDictationSession();
        const QString text = QStringLiteral("dictated ") + QString::number(pasteboard.changeCount());
        auto delivery = service.insertFinalText(text, service.editingApplication());
        scheduler.advance(seconds(0.1));
        const TextDelivery sent = resultOf(delivery);
        EXPECT_EQ(sent, R::insertionSent);
        ASSERT_TRUE(sent.paste);
        EXPECT_EQ(sent.paste->wasRead(), c.reader == Reader::target);
        auto cleanup = finishCleanup();
        if (c.over > Duration::zero()) {
            scheduler.advance(c.over - std::chrono::milliseconds(10));
            EXPECT_FALSE(cleanup.isReady());
            scheduler.advance(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(resultOf(cleanup), c.outcome);
        if (c.usersContentsBack) {
            EXPECT_EQ(pasteboard.items(), userContents());
        } else {
            EXPECT_EQ(pasteboard.dataForType("text/plain"), text.toUtf8());
        }
        // Left to paste: kept for good, and the keystroke that did nothing is not named.
        if (c.outcome == R::copiedFallback) {
            EXPECT_EQ(pasteboard.dataForType(ClipboardTransaction::ownershipType()), std::nullopt);
            EXPECT_EQ(service.copiedTextKeystroke(), std::nullopt);
        }
        service.endDictationSession();
    }
}

// A slow target's request is waited for; once it came, the window may still be reading (a browser
// asks for the types, then the text, and drops a paste whose owner changed meanwhile): the
// transcript stays the restore delay after the read, as after a prompt one.
TEST_F(TextInsertion, RestoreWaitsForASlowTargetToAskForTheTranscript) {
    poster.onPost = nullptr; // the target reads late
    auto delivery = service.insertFinalText(QStringLiteral("slow"), service.editingApplication());
    scheduler.advance(seconds(0.1));
    EXPECT_EQ(resultOf(delivery), R::insertionSent);
    auto cleanup = finishCleanup();
    scheduler.advance(seconds(1.4));
    EXPECT_FALSE(cleanup.isReady());
    EXPECT_EQ(pasteboard.simulateExternalRead("text/plain", editor.window), QByteArray("slow"));
    scheduler.advance(TextInsertionService::clipboardRestoreDelay - std::chrono::milliseconds(1));
    EXPECT_FALSE(cleanup.isReady());
    EXPECT_EQ(pasteboard.dataForType("text/plain"), QByteArray("slow"));
    // The read is seen at the next look, at most one poll interval after it.
    scheduler.advance(TextInsertionService::transcriptRequestPollInterval * 2);
    EXPECT_EQ(resultOf(cleanup), R::insertedAndClipboardRestored);
    EXPECT_EQ(pasteboard.items(), userContents());
}

// A window that took the keystroke for something else never reads the transcript: after the
// bounded wait it is left on the clipboard as a copy is, and the keystroke that did nothing there
// is not the one the user is told to press.
TEST_F(TextInsertion, ATranscriptNobodyAskedForIsNotPastedAndStaysOnTheClipboardAsACopy) {
    poster.onPost = nullptr;
    service.beginDictationSession();
    const QString text = QStringLiteral("unread ") + QString::number(pasteboard.changeCount());
    auto delivery = service.insertFinalText(text, service.editingApplication());
    scheduler.advance(seconds(0.1));
    EXPECT_EQ(resultOf(delivery), R::insertionSent);
    EXPECT_EQ(service.copiedTextKeystroke(), PasteKeystroke::controlV);
    auto cleanup = finishCleanup();
    const QStringList writesAtTheKeystroke = pasteboard.operations();
    scheduler.advance(seconds(2.9));
    EXPECT_FALSE(cleanup.isReady());
    scheduler.advance(seconds(0.1));
    EXPECT_EQ(resultOf(cleanup), R::copiedFallback);
    // Nothing is written anew: a new write would take the clipboard with a new time, and a late
    // request carrying the older time of the window's key event would be refused.
    EXPECT_EQ(pasteboard.operations(), writesAtTheKeystroke);
    InMemoryPasteboard copy; // the copy fallback's form: private markers, no owner marker
    TextInsertionService::writePrivateText(text, std::nullopt, copy);
    EXPECT_EQ(pasteboard.items(), copy.items());
    EXPECT_EQ(pasteboard.dataForType(ClipboardTransaction::ownershipType()), std::nullopt);
    EXPECT_EQ(service.copiedTextKeystroke(), std::nullopt);
    EXPECT_EQ(service.unpastedLiveText(), QString());

    // Copied again for the same window: still no keystroke named. A paste it reads names its
    // keystroke again.
    service.writeCopiedText(text);
    EXPECT_EQ(service.copiedTextKeystroke(), std::nullopt);
    poster.onPost = [this](const RunningApplication& app) {
        pasted << QString::fromUtf8(
            pasteboard.simulateExternalRead("text/plain", app.window).value_or("<none>"));
    };
    auto second = service.insertFinalText(QStringLiteral("read"), service.editingApplication());
    scheduler.advance(seconds(0.1));
    EXPECT_EQ(resultOf(second), R::insertionSent);
    auto secondCleanup = finishCleanup();
    scheduler.advance(seconds(0.8));
    EXPECT_EQ(resultOf(secondCleanup), R::insertedAndClipboardRestored);
    EXPECT_EQ(pasteboard.dataForType("text/plain"), text.toUtf8());
    EXPECT_EQ(service.copiedTextKeystroke(), PasteKeystroke::controlV);
}

// A window that has not read the transcript when the watch would give up is asked whether its
// program handles events, where it lets itself be asked. One that answers took the keystroke for
// something else; one that does not answer in time is busy and still holds the keystroke, and its
// read, once it comes, ends as a late read does: pasted, the user's clipboard back. A window that
// reads while it is asked has read the paste.
TEST_F(TextInsertion, AWindowThatHasNotReadIsAskedWhetherItIsBusy) {
    enum class Window { cannotBeAsked, answers, staysBusy, readsWhileAsked };
    const struct {
        const char* name;
        Window window;
        Duration verdict; // after the keystroke
        R outcome;
        bool busy;
    } cases[] = {
        {"cannot be asked", Window::cannotBeAsked, TextInsertionService::transcriptRequestTimeout,
         R::copiedFallback, false},
        {"answers", Window::answers, TextInsertionService::transcriptRequestTimeout, R::copiedFallback,
         false},
        {"stays busy", Window::staysBusy,
         TextInsertionService::transcriptRequestTimeout + TextInsertionService::pingAnswerLimit,
         R::copiedFallback, true},
        {"reads while asked", Window::readsWhileAsked,
         TextInsertionService::transcriptRequestTimeout + seconds(0.5) +
             TextInsertionService::clipboardRestoreDelay,
         R::insertedAndClipboardRestored, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pasteboard.simulateExternalWrite(userContents());
        poster.onPost = nullptr;
        ping = RecordingWindowPing();
        if (c.window != Window::cannotBeAsked)
            ping.askable.insert(editor.window);
        if (c.window == Window::answers)
            ping.answering.insert(editor.window);
        service.beginDictationSession();
        const QString text = QStringLiteral("asked ") + QString::number(pasteboard.changeCount());
        auto delivery = service.insertFinalText(text, service.editingApplication());
        scheduler.advance(seconds(0.1));
        const TextDelivery sent = resultOf(delivery);
        ASSERT_TRUE(sent.paste);
        auto cleanup = finishCleanup();
        const Duration justBefore = std::chrono::milliseconds(1);
        Duration elapsed = TextInsertionService::transcriptRequestTimeout - justBefore;
        scheduler.advance(elapsed);
        EXPECT_TRUE(ping.asked.empty());
        if (c.window == Window::readsWhileAsked) {
            scheduler.advance(seconds(0.5));
            elapsed += seconds(0.5);
            pasteboard.simulateExternalRead("text/plain", editor.window);
        }
        scheduler.advance(c.verdict - justBefore - elapsed);
        EXPECT_FALSE(cleanup.isReady());
        scheduler.advance(TextInsertionService::transcriptRequestPollInterval);
        EXPECT_EQ(resultOf(cleanup), c.outcome);
        EXPECT_EQ(ping.asked.size(), c.window == Window::cannotBeAsked ? 0u : 1u);
        EXPECT_EQ(sent.paste->windowBusy(), c.busy);
        if (c.window == Window::staysBusy) {
            // The window is done: its held keystroke reads the copy left for it.
            EXPECT_EQ(pasteboard.dataForType("text/plain"), text.toUtf8());
            scheduler.advance(seconds(2.0));
            pasteboard.simulateExternalRead("text/plain", editor.window);
            scheduler.advance(TextInsertionService::transcriptRequestPollInterval +
                              TextInsertionService::clipboardRestoreDelay);
            EXPECT_TRUE(sent.paste->readLate());
            EXPECT_EQ(sent.paste->outcome(), R::insertedAndClipboardRestored);
            EXPECT_EQ(pasteboard.items(), userContents());
        }
        service.endDictationSession();
    }
}

// A window busy when the keystroke came reads after the watch gave up: while the copy left for the
// user still sits on the clipboard, and within Paste::lateReadLimit of the keystroke, that read is
// the paste's. It is told as pasted and the user's clipboard comes back (the restore delay after
// the read, as after a prompt read: the window may still be reading), so following the copy's
// words cannot paste the dictation twice. A copy a newer paste covered and then gave back sits
// there again. A read of someone else's copy, or one too late, is not.
TEST_F(TextInsertion, AReadAfterTheLimitIsThePastesWhileItsCopyWaits) {
    enum class Before { nothing, userCopies, newerPasteGivesItBack };
    const struct {
        const char* name;
        bool restore;
        Duration readAt; // after the keystroke
        Before before;
        std::optional<R> outcome; // none: stays the copy it was told as
    } cases[] = {
        {"restoring, 4 s", true, seconds(4.0), Before::nothing, R::insertedAndClipboardRestored},
        {"kept, 4 s", false, seconds(4.0), Before::nothing, R::insertedAndTranscriptKept},
        {"restoring, just in time", true, Paste::lateReadLimit - seconds(0.1), Before::nothing,
         R::insertedAndClipboardRestored},
        {"restoring, too late", true, Paste::lateReadLimit + seconds(0.05), Before::nothing, std::nullopt},
        {"after the user copied", true, seconds(4.0), Before::userCopies, std::nullopt},
        {"given back by a newer paste", true, seconds(9.6), Before::newerPasteGivesItBack,
         R::insertedAndClipboardRestored},
        {"kept, given back by a newer paste", false, seconds(9.6), Before::newerPasteGivesItBack,
         R::insertedAndTranscriptKept},
    };
    const std::vector<PasteboardItem> usersCopy{PasteboardItem{{{"text/plain", "copied meanwhile"}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restoreSetting = c.restore;
        pasteboard.simulateExternalWrite(userContents());
        poster.onPost = nullptr;
        service.beginDictationSession();
        const QString text = QStringLiteral("read late ") + QString::number(pasteboard.changeCount());
        auto delivery = service.insertFinalText(text, service.editingApplication());
        scheduler.advance(seconds(0.1));
        const TextDelivery sent = resultOf(delivery);
        EXPECT_EQ(sent, R::insertionSent);
        const std::shared_ptr<Paste> paste = sent.paste;
        ASSERT_TRUE(paste);
        int readsSeen = 0;
        paste->whenRead([&] { ++readsSeen; });
        auto cleanup = finishCleanup();
        scheduler.advance(TextInsertionService::transcriptRequestTimeout);
        EXPECT_EQ(resultOf(cleanup), R::copiedFallback);
        EXPECT_EQ(service.copiedTextKeystroke(), std::nullopt);
        if (c.before == Before::userCopies) {
            scheduler.advance(seconds(0.5));
            pasteboard.simulateExternalWrite(usersCopy);
        }
        if (c.before == Before::newerPasteGivesItBack) {
            // Another window, which reads at once: once it has, the copy comes back.
            scheduler.advance(seconds(1.5));
            workspace.setFrontmost(browser);
            poster.onPost = [this](const RunningApplication& app) {
                pasteboard.simulateExternalRead("text/plain", app.window);
            };
            auto newer = service.insertFinalText(QStringLiteral("newer"), service.editingApplication());
            scheduler.advance(seconds(0.1));
            EXPECT_EQ(resultOf(newer), R::insertionSent);
            EXPECT_EQ(pasteboard.dataForType("text/plain"), QByteArray("newer"));
            auto newerCleanup = finishCleanup();
            scheduler.advance(TextInsertionService::clipboardRestoreDelay);
            EXPECT_EQ(resultOf(newerCleanup), R::insertedAndClipboardRestored);
            EXPECT_EQ(pasteboard.dataForType("text/plain"), text.toUtf8());
            poster.onPost = nullptr;
            workspace.setFrontmost(editor);
        }
        scheduler.advance(c.readAt - (scheduler.now() - paste->sentAt()));
        pasteboard.simulateExternalRead("text/plain", editor.window);
        scheduler.advance(TextInsertionService::transcriptRequestPollInterval);
        if (c.outcome == R::insertedAndClipboardRestored) {
            // The window may still be reading: the dictation stays the restore delay after its read,
            // as after a prompt read, and only then is the paste told as in.
            scheduler.advance(TextInsertionService::clipboardRestoreDelay -
                              TextInsertionService::transcriptRequestPollInterval -
                              std::chrono::milliseconds(1));
            EXPECT_EQ(paste->outcome(), R::copiedFallback);
            EXPECT_EQ(readsSeen, 0);
            EXPECT_EQ(pasteboard.dataForType("text/plain"), text.toUtf8());
            // A paste meanwhile waits for the clipboard to come back.
            EXPECT_TRUE(service.pasteCleanup().hasPending());
            scheduler.advance(TextInsertionService::transcriptRequestPollInterval +
                              std::chrono::milliseconds(1));
        }

        EXPECT_EQ(poster.posted.size(), c.before == Before::newerPasteGivesItBack ? 2u : 1u);
        poster.posted.clear();
        EXPECT_EQ(paste->outcome(), c.outcome.value_or(R::copiedFallback));
        EXPECT_EQ(paste->wasRead(), c.outcome.has_value());
        EXPECT_EQ(readsSeen, c.outcome ? 1 : 0);
        if (c.before == Before::userCopies)
            EXPECT_EQ(pasteboard.items(), usersCopy);
        else if (c.outcome == R::insertedAndClipboardRestored)
            EXPECT_EQ(pasteboard.items(), userContents());
        else
            EXPECT_EQ(pasteboard.dataForType("text/plain"), text.toUtf8());
        // Read: the keystroke pastes there after all, and is named again.
        if (c.outcome) {
            EXPECT_EQ(service.copiedTextKeystroke(), PasteKeystroke::controlV);
        }
        // Nothing more happens after the limit.
        scheduler.advance(Paste::lateReadLimit);
        EXPECT_EQ(paste->outcome(), c.outcome.value_or(R::copiedFallback));
        service.endDictationSession();
    }
}

// Live pieces: one the window did not read stops live insertion, with restoring on or off; it and
// everything after it are what the recording leaves to copy, and the clipboard the later pieces
// would have captured is never mistaken for the user's. A clipboard manager's read of it does not
// count.
TEST_F(TextInsertion, ALivePieceTheWindowDidNotReadStopsLiveInsertion) {
    for (const bool restore : {true, false}) {
        SCOPED_TRACE(restore ? "restoring" : "kept");
        restoreSetting = restore;
        pasted.clear();
        service.beginDictationSession();
        int posts = 0;
        poster.onPost = [&](const RunningApplication& app) {
            const quint64 reader = ++posts == 1 ? app.window : quint64{99};
            pasted << QString::fromUtf8(
                pasteboard.simulateExternalRead("text/plain", reader).value_or("<none>"));
        };
        auto first = service.insertLiveSegment(QStringLiteral("Hello"));
        scheduler.advance(seconds(0.1));
        EXPECT_TRUE(resultOf(first).paste);
        auto second = service.insertLiveSegment(QStringLiteral(" world"));
        scheduler.advance(seconds(1));
        EXPECT_TRUE(resultOf(second).paste);
        auto third = service.insertLiveSegment(QStringLiteral(" again"));
        scheduler.advance(TextInsertionService::transcriptRequestTimeout);
        EXPECT_FALSE(resultOf(third).paste);
        EXPECT_EQ(posts, 2);
        EXPECT_EQ(pasted, (QStringList{"Hello", " world"}));
        EXPECT_EQ(service.liveBlockReason(), B::pasteUnread);
        EXPECT_EQ(service.lastLiveDeliveryResult(), R::copiedFallback);
        EXPECT_EQ(service.unpastedLiveText(), QStringLiteral(" world"));
        EXPECT_EQ(pasteboard.dataForType("text/plain"), QByteArray(" world"));
        EXPECT_EQ(pasteboard.dataForType(ClipboardTransaction::ownershipType()), std::nullopt);
        EXPECT_EQ(service.copiedTextKeystroke(), std::nullopt);
        EXPECT_FALSE(service.pasteCleanup().hasPending());
        // A new recording starts with nothing left over.
        service.beginDictationSession();
        EXPECT_EQ(service.unpastedLiveText(), QString());
        EXPECT_EQ(service.liveBlockReason(), std::nullopt);
    }
}

} // namespace
