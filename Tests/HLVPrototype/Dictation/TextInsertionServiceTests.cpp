/*
 * Checks how dictated text reaches another application: the transcript goes on the clipboard, a
 * paste keystroke is posted, and the clipboard is settled afterwards. No real time passes, because
 * delivery and cleanup tasks move when a test advances the virtual scheduler, so a task is started
 * first, time is advanced next and resultOf() comes last. Sending the key and settling the
 * clipboard give separate results, which is why many tests run a delivery and then
 * pasteCleanup().finish(). Others cover live segments, which are refused with a recorded reason
 * where a final text is copied, and a quit, which settles the clipboard at once through
 * restorePendingClipboardNow().
 */
#include "HLVPlatform/Logging/Log.h"
#include "TextInsertionRig.h"

using namespace hlv;
using namespace hlv::insertiontest;
using R = TextDeliveryResult;
using B = LiveInsertionBlock;

namespace {

// Both delays are pinned from each side: the delivery is still open at 99 ms and done at 100 ms,
// and the cleanup is still open 0.79 s after the paste and done at 0.8 s.
TEST_F(TextInsertion, FinalDeliveryPastesIntoTheFrontAppAndRestoresTheClipboard) {
    service.beginDictationSession();
    auto delivery = service.insertFinalText(QStringLiteral("Hello there."), service.editingApplication());
    // Even an application already in front gets 25 ms + 75 ms before the keystroke.
    scheduler.advance(std::chrono::milliseconds(99));
    EXPECT_FALSE(delivery.isReady());
    EXPECT_TRUE(poster.posted.empty());
    scheduler.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(resultOf(delivery), R::insertionSent);
    // The target is activated once even though it was already in front.
    EXPECT_EQ(workspace.activations(), std::vector<RunningApplication>{editor});
    ASSERT_EQ(poster.posted, std::vector<RunningApplication>{editor});
    EXPECT_EQ(pasted, QStringList{"Hello there."});
    // This asserts that the marker type is there. A missing type gives std::nullopt, which equals
    // no QByteArray, not even a default-constructed one.
    EXPECT_EQ(pasteboard.dataForType("org.nspasteboard.ConcealedType"), QByteArray());

    auto cleanup = finishCleanup();
    scheduler.advance(seconds(0.79));
    EXPECT_FALSE(cleanup.isReady());
    // The window has read the text already, yet the transcript stays until the delay is over.
    EXPECT_EQ(pasteboard.dataForType("text/plain"), QByteArray("Hello there."));
    scheduler.advance(seconds(0.01));
    EXPECT_EQ(resultOf(cleanup), R::insertedAndClipboardRestored);
    EXPECT_EQ(pasteboard.items(), userContents());
}

// Someone copying while the paste is watched keeps what they copied. Whether the paste went in is
// whether the window had read it before, also when the copy came within the same poll (a clipboard
// manager that takes every new clipboard at once).
TEST_F(TextInsertion, CopyingDuringTheRestoreDelayKeepsTheNewContents) {
    // When the window reads the transcript, relative to the user's copy 0.4 s after the keystroke.
    enum class Read { atTheKeystroke, justBeforeTheCopy, never };
    const struct {
        const char* name;
        Read read;
    } cases[] = {
        {"read first", Read::atTheKeystroke},
        {"read just before, within one poll", Read::justBeforeTheCopy},
        {"unread", Read::never},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the fixture's clipboard, so each one starts by putting the user's
        // contents back.
        pasteboard.simulateExternalWrite(userContents());
        // The reader is removed and not put back, so the case that reads at the keystroke has to
        // stay first in the table.
        if (c.read != Read::atTheKeystroke)
            poster.onPost = nullptr;
        auto delivery = service.insertFinalText(QStringLiteral("dictated"), service.editingApplication());
        scheduler.advance(seconds(0.1));
        // Kept beyond the cleanup: its paste still answers wasRead() and outcome() once the
        // clipboard has settled, while the result itself stays insertionSent.
        const TextDelivery sent = resultOf(delivery);
        EXPECT_EQ(sent, R::insertionSent);
        auto cleanup = finishCleanup();
        // Halfway through the 0.8 s restore delay, so the user's copy below lands while the
        // transcript is still being watched.
        scheduler.advance(seconds(0.4));
        // No time is advanced between this read and the copy that follows, so no poll can see the
        // read on its own. It has to be counted although the transcript has already been replaced.
        if (c.read == Read::justBeforeTheCopy) {
            EXPECT_EQ(pasteboard.simulateExternalRead("text/plain", editor.window), QByteArray("dictated"));
        }
        const std::vector<PasteboardItem> fresh{PasteboardItem{{{"text/plain", "copied by the user"}}}};
        pasteboard.simulateExternalWrite(fresh);
        scheduler.advance(seconds(0.4));
        EXPECT_EQ(resultOf(cleanup), R::insertionSentClipboardChanged);
        EXPECT_EQ(pasteboard.items(), fresh);
        ASSERT_TRUE(sent.paste);
        // The result is the same in all three cases. Whether the text went in is told by wasRead()
        // alone.
        EXPECT_EQ(sent.paste->wasRead(), c.read != Read::never);
        EXPECT_EQ(sent.paste->outcome(), R::insertionSentClipboardChanged);
    }
}

TEST_F(TextInsertion, AWriterBetweenWritingAndCheckingIsReportedAndNotOverwritten) {
    // The other writer strikes inside the post itself, after the transcript was put on the
    // clipboard and before the delivery returns.
    poster.onPost = [this](const RunningApplication&) {
        pasteboard.simulateExternalWrite({PasteboardItem{{{"text/plain", "clipboard tool"}}}});
    };
    auto delivery = service.insertFinalText(QStringLiteral("dictated"), service.editingApplication());
    scheduler.advance(seconds(0.1));
    const TextDelivery sent = resultOf(delivery);
    EXPECT_EQ(sent, R::insertionSentClipboardChanged);
    // Nothing is left to restore: the contents now belong to another writer, and giving the user's
    // old ones back would overwrite them.
    EXPECT_FALSE(service.pasteCleanup().hasPending());
    EXPECT_EQ(pasteboard.dataForType("text/plain"), QByteArray("clipboard tool"));
    // The window could only read the other writer's contents: the paste did not go in.
    ASSERT_TRUE(sent.paste);
    EXPECT_FALSE(sent.paste->wasRead());
    EXPECT_EQ(sent.paste->outcome(), R::insertionSentClipboardChanged);
}

// Were the second paste to save the clipboard while "one" still lay there, it would later give
// back "one" instead of the user's contents. Waiting for the first restore prevents that.
TEST_F(TextInsertion, TwoPastesApartRestoreTheUsersOriginalContents) {
    auto first = service.insertFinalText(QStringLiteral("one"), service.editingApplication());
    scheduler.advance(seconds(0.1));
    EXPECT_EQ(resultOf(first), R::insertionSent);
    scheduler.advance(seconds(0.2));
    auto second = service.insertFinalText(QStringLiteral("two"), service.editingApplication());
    // The second waits for the first restore (0.8 s after the first paste) before it writes.
    scheduler.advance(seconds(0.49));
    // The first keystroke went out at 0.1 s, so its restore is due at 0.9 s. It is now 0.79 s, and
    // the second text, asked for at 0.3 s, is still held back.
    EXPECT_EQ(poster.posted.size(), 1u);
    // This reaches 1.29 s, which leaves room for the restore at 0.9 s and the second delivery's
    // own 0.1 s before its keystroke.
    scheduler.advance(seconds(0.5));
    EXPECT_EQ(resultOf(second), R::insertionSent);
    EXPECT_EQ(pasted, (QStringList{"one", "two"}));
    auto cleanup = finishCleanup();
    scheduler.advance(seconds(1.0));
    EXPECT_EQ(resultOf(cleanup), R::insertedAndClipboardRestored);
    EXPECT_EQ(pasteboard.items(), userContents());
}

// A window that pastes PRIMARY gets the transcript there too. A paste no window read is left on
// both: the key the window pastes with is then not known, and its own key finds the dictation
// whether it reads the clipboard or the selection. A late read gives both back.
TEST_F(TextInsertion, AWindowThatPastesPrimaryGetsTheTranscriptThereAndBothComeBack) {
    // What the target window reads, and when. With primaryLate it reads nothing until the request
    // timeout has passed.
    enum class Reads { clipboard, primary, nothing, primaryLate };
    const struct {
        const char* windowClass;
        // Where the transcript lies need not be where it is read: Emacs finds it on PRIMARY too
        // but reads the clipboard.
        bool onPrimary; // at the keystroke
        Reads reads;
        // What finish() gives at the request timeout. A late read afterwards changes the paste's
        // own outcome, which the last block of the loop checks.
        R outcome;
        // Inside an embedder, the class of the window that holds the focus.
        const char* focusedClass = "";
    } cases[] = {
        {"org.example.Editor", false, Reads::clipboard, R::insertedAndClipboardRestored},
        {"st-256color", false, Reads::clipboard, R::insertedAndClipboardRestored},
        {"XTerm", true, Reads::primary, R::insertedAndClipboardRestored},
        {"URxvt", true, Reads::primary, R::insertedAndClipboardRestored},
        {"Emacs", true, Reads::clipboard, R::insertedAndClipboardRestored},
        {"tabbed", true, Reads::primary, R::insertedAndClipboardRestored, "XTerm"},
        {"XTerm", true, Reads::nothing, R::copiedFallback},
        {"tabbed", true, Reads::nothing, R::copiedFallback, "URxvt"},
        {"org.example.Editor", false, Reads::nothing, R::copiedFallback},
        {"kitty", false, Reads::nothing, R::copiedFallback},
        // Its own key, unknown to the app, turns out to be Shift+Insert (xterm -class MyXTerm).
        {"MyXTerm", false, Reads::primaryLate, R::copiedFallback},
        {"XTerm", true, Reads::primaryLate, R::copiedFallback},
    };
    // Differs from both the transcript and the user's clipboard, so a PRIMARY that was left alone
    // or given back can be told from one that was overwritten.
    const std::vector<PasteboardItem> selected{
        PasteboardItem{{{"text/plain", "selected in another window"}}}};
    for (const auto& c : cases) {
        const bool unread = c.reads == Reads::nothing || c.reads == Reads::primaryLate;
        SCOPED_TRACE(std::string(c.windowClass) + (c.reads == Reads::nothing       ? " unread"
                                                   : c.reads == Reads::primaryLate ? " read late"
                                                                                   : ""));
        InMemoryPasteboard primary;
        primary.simulateExternalWrite(selected);
        pasteboard.simulateExternalWrite(userContents());
        // The fixture's service has no PRIMARY, so each case builds one that does, on the
        // fixture's clipboard, poster and scheduler. It is declared after primary and therefore
        // destroyed before it, so its pointer stays valid for its whole life.
        TextInsertionService withPrimary(
            pasteboard, workspace, poster, scheduler, [] { return true; }, &primary);
        // The last field is the class of the focused window inside an embedder. The tabbed rows
        // name XTerm and URxvt there and expect the same placement as those terminals have on
        // their own.
        const RunningApplication target{4242, QString::fromLatin1(c.windowClass), 11,
                                        QString::fromLatin1(c.focusedClass)};
        workspace.setFrontmost(target);
        std::optional<QByteArray> read;
        std::optional<QByteArray> primaryAtPaste;
        // PRIMARY is sampled inside the post because that is the moment the window would read it.
        // Later the cleanup may have given the selection back or, after an unread paste, put the
        // transcript there.
        poster.onPost = [&](const RunningApplication&) {
            primaryAtPaste = primary.dataForType("text/plain");
            if (c.reads == Reads::clipboard)
                read = pasteboard.simulateExternalRead("text/plain", target.window);
            else if (c.reads == Reads::primary)
                read = primary.simulateExternalRead("text/plain", target.window);
        };
        auto delivery =
            withPrimary.insertFinalText(QStringLiteral("dictated"), withPrimary.editingApplication());
        scheduler.advance(seconds(0.1));
        const TextDelivery sent = resultOf(delivery);
        // insertionSent says that the key went out, not that the text arrived, so it holds for the
        // unread cases as well.
        EXPECT_EQ(sent.result, R::insertionSent);
        ASSERT_TRUE(sent.paste);
        EXPECT_EQ(primaryAtPaste,
                  c.onPrimary ? QByteArray("dictated") : QByteArray("selected in another window"));
        if (!unread) {
            EXPECT_EQ(read, QByteArray("dictated"));
        }
        auto cleanup = withPrimary.pasteCleanup().finish();
        // Long enough for both endings: a paste that was read settles after the shorter restore
        // delay, an unread one when this timeout runs out.
        scheduler.advance(TextInsertionService::transcriptRequestTimeout);
        EXPECT_EQ(resultOf(cleanup), c.outcome);
        // Unread, the transcript stays for the user to paste on the clipboard and the selection,
        // kept for good (no owner marker). Read, both come back.
        if (unread) {
            EXPECT_EQ(pasteboard.dataForType("text/plain"), QByteArray("dictated"));
            EXPECT_EQ(primary.dataForType("text/plain"), QByteArray("dictated"));
            EXPECT_EQ(primary.dataForType(ClipboardTransaction::ownershipType()), std::nullopt);
            // The text lies on both the clipboard and the selection, where the window's own key
            // finds it either way, so no particular keystroke is named.
            EXPECT_EQ(withPrimary.copiedTextKeystroke(), std::nullopt);
        } else {
            EXPECT_EQ(pasteboard.items(), userContents());
            EXPECT_EQ(primary.items(), selected);
        }
        if (!c.onPrimary && !unread) {
            // The selection was written from outside and looked at by the test, and neither counts
            // as an operation. An empty list therefore means that the service did nothing to a
            // PRIMARY this window does not paste from.
            EXPECT_TRUE(primary.operations().isEmpty());
        }
        if (c.reads == Reads::primaryLate) {
            // finish() has already reported copiedFallback, but the text left behind is still
            // watched, so a read two seconds later counts.
            scheduler.advance(seconds(2.0));
            EXPECT_EQ(primary.simulateExternalRead("text/plain", target.window), QByteArray("dictated"));
            scheduler.advance(TextInsertionService::transcriptRequestPollInterval);
            // The poll has noticed the read, but nothing is given back yet: the restore delay
            // starts again from here, which leaves the reader time to finish.
            EXPECT_EQ(primary.dataForType("text/plain"), QByteArray("dictated"));
            scheduler.advance(TextInsertionService::clipboardRestoreDelay);
            // The paste's outcome moves on from the copiedFallback that finish() gave, although
            // the cleanup task ended long ago.
            EXPECT_EQ(sent.paste->outcome(), R::insertedAndClipboardRestored);
            EXPECT_EQ(pasteboard.items(), userContents());
            EXPECT_EQ(primary.items(), selected);
        }
    }
}

// Text left for the user to paste names the keystroke that pastes in the window it was meant
// for, and lies where that keystroke reads it.
TEST_F(TextInsertion, CopiedTextNamesAndServesThePasteKeystrokeOfItsWindow) {
    const struct {
        const char* windowClass;
        PasteKeystroke keystroke;
        // Whether the copy has to lie on PRIMARY as well, because the named keystroke reads it
        // there: Shift+Insert in XTerm does, the two Ctrl+V variants do not.
        bool onPrimary;
    } cases[] = {
        {"org.example.Editor", PasteKeystroke::controlV, false},
        {"kitty", PasteKeystroke::controlShiftV, false},
        {"XTerm", PasteKeystroke::shiftInsert, true},
    };
    const std::vector<PasteboardItem> selected{
        PasteboardItem{{{"text/plain", "selected in another window"}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.windowClass);
        InMemoryPasteboard primary;
        primary.simulateExternalWrite(selected);
        TextInsertionService withPrimary(
            pasteboard, workspace, poster, scheduler, [] { return true; }, &primary);
        // Before any session or delivery there is no window to go by, and Ctrl+V is the answer.
        EXPECT_EQ(withPrimary.copiedTextKeystroke(), PasteKeystroke::controlV) << "no window yet";
        workspace.setFrontmost(RunningApplication{4242, QString::fromLatin1(c.windowClass), 11});
        withPrimary.beginDictationSession();
        // Without the permission to post keys the delivery ends as a copy, which is the state in
        // which the user needs to be told a keystroke.
        poster.postEventAccess = false;
        auto delivery =
            withPrimary.insertFinalText(QStringLiteral("dictated"), withPrimary.editingApplication());
        scheduler.advance(seconds(0.1));
        EXPECT_EQ(resultOf(delivery), R::copiedFallback);
        // The keystroke is asked for after the session has ended, so it must not depend on the
        // session's target still being there.
        withPrimary.endDictationSession();
        EXPECT_EQ(withPrimary.copiedTextKeystroke(), c.keystroke);
        EXPECT_EQ(pasteboard.dataForType("text/plain"), QByteArray("dictated"));
        // Only the XTerm case gives up the other window's selection. The other two keep it, since
        // their keystroke reads the clipboard.
        EXPECT_EQ(primary.dataForType("text/plain"),
                  c.onPrimary ? QByteArray("dictated") : QByteArray("selected in another window"));
        poster.postEventAccess = true;
    }
}

// The answerings a quit asked of the clipboard since `from`, each within a millisecond of the
// expected (the limits are rounded up to whole milliseconds).
void expectAnswerings(const InMemoryPasteboard& pasteboard, std::size_t from,
                      const std::vector<InMemoryPasteboard::Answering>& expected) {
    const auto& all = pasteboard.answerings();
    // The count is exact, so a serve too many fails as well as a missing one. It is an ASSERT
    // because the loop below indexes by it; a failure returns from this helper while the calling
    // test goes on.
    ASSERT_EQ(all.size() - from, expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // One is a whole millisecond here. Rounding up can add one when a remainder such as 0.8 s
        // - 0.5 s comes out a hair above 300 ms.
        EXPECT_NEAR(all[from + i].atLeast.count(), expected[i].atLeast.count(), 1) << i;
        EXPECT_NEAR(all[from + i].limit.count(), expected[i].limit.count(), 1) << i;
    }
}

// A quit's serve: at least `atLeast`, then on while programs still read, within the limit for that.
InMemoryPasteboard::Answering servedAtLeast(Duration atLeast) {
    // The two parts are rounded up separately and then added, so the limit is the least time plus
    // the whole allowance for readers that have not finished.
    const auto least = std::chrono::ceil<std::chrono::milliseconds>(atLeast);
    return {least,
            least + std::chrono::ceil<std::chrono::milliseconds>(TextInsertionService::readersFinishLimit)};
}

// A quit within a paste's restore delay finishes that paste first: the window's requests are
// answered until the delay ends, and on while windows still read, so one that asks a moment after
// the quit began still gets the text and its read counts; so does a window reading the copy left
// for it as the quit begins. A paste the window has read then gives the user's clipboard back, kept
// for a clipboard manager that polls, whoever else reads it meanwhile; one it has not read (a busy
// window) leaves the dictation for it, as an unread paste does, not the user's old clipboard, which
// the window would paste.
TEST_F(TextInsertion, AQuitFinishesThePasteThenRestoresAfterAReadAndLeavesTheDictationOfAnUnreadOne) {
    using std::chrono::milliseconds;
    // When the window reads, relative to the quit. whileTheQuitAnswers means during the first
    // serve, before the user's contents are back.
    enum class Read { atTheKeystroke, whileTheQuitAnswers, never };
    const struct {
        const char* name;
        Read read;
        // Counted from the keystroke. The last row waits out the request timeout, so that quit
        // finds a copy left for the window instead of a paste within its restore delay.
        Duration quitAfter; // the keystroke
    } cases[] = {
        {"read", Read::atTheKeystroke, Duration::zero()},
        {"read, quit later in the delay", Read::atTheKeystroke, seconds(0.5)},
        {"read just after the quit began", Read::whileTheQuitAnswers, Duration::zero()},
        {"unread", Read::never, Duration::zero()},
        {"the copy left read as the quit begins", Read::whileTheQuitAnswers,
         TextInsertionService::transcriptRequestTimeout},
    };
    // Kept because the loop switches the fixture's reader off for some cases and on again for
    // others.
    const auto reader = poster.onPost;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pasteboard.simulateExternalWrite(userContents());
        poster.onPost = c.read == Read::atTheKeystroke ? reader : nullptr;
        // The answerings pile up over the cases, so each case counts from here.
        const std::size_t before = pasteboard.answerings().size();
        pasteboard.whileAnswering = [&](milliseconds) {
            // One more than before means that the first serve is running, which still offers the
            // dictation. A read during the second serve would get the user's own contents and
            // prove nothing about the paste.
            if (c.read == Read::whileTheQuitAnswers && pasteboard.answerings().size() == before + 1)
                pasteboard.simulateExternalRead("text/plain", editor.window);
        };
        auto delivery = service.insertFinalText(QStringLiteral("in flight"), service.editingApplication());
        scheduler.advance(seconds(0.1));
        const TextDelivery sent = resultOf(delivery);
        EXPECT_EQ(sent, R::insertionSent);
        // True for the last row alone: there the watch has given up on the window before the quit
        // begins.
        const bool copyLeft = c.quitAfter >= TextInsertionService::transcriptRequestTimeout;
        std::optional<QCoro::Task<TextDeliveryResult>> watch;
        // Started before time moves on, so that it can report copiedFallback when the request
        // timeout passes. Only the last row needs it.
        if (copyLeft)
            watch.emplace(finishCleanup());
        scheduler.advance(c.quitAfter);
        if (copyLeft) {
            EXPECT_EQ(resultOf(*watch), R::copiedFallback);
        }
        // Runs to its end without the scheduler: the serves, the outcome and the clipboard are all
        // checked below before any more time passes.
        service.restorePendingClipboardNow();
        const bool read = c.read != Read::never;
        // The first serve lasts at least for what remains of the restore delay: 0.8 s for a quit
        // right at the keystroke, 0.3 s for one half a second later. A copy already left has no
        // delay to finish, hence zero.
        std::vector<InMemoryPasteboard::Answering> expectedAnswers{servedAtLeast(
            copyLeft ? Duration::zero() : TextInsertionService::clipboardRestoreDelay - c.quitAfter)};
        // A second serve follows only a read: it offers the user's restored contents long enough
        // for a polling clipboard manager to see them. An unread dictation stays as it is and gets
        // no second one.
        if (read)
            expectedAnswers.push_back(servedAtLeast(TextInsertionService::pollingManagerSight));
        expectAnswerings(pasteboard, before, expectedAnswers);
        ASSERT_TRUE(sent.paste);
        EXPECT_EQ(sent.paste->wasRead(), read);
        EXPECT_EQ(sent.paste->outcome(), read ? R::insertedAndClipboardRestored : R::copiedFallback);
        InMemoryPasteboard copy; // the copy's form: private markers, no owner marker
        // Written by the service's own function, so the comparison covers each marker of the copy
        // and not just its text.
        TextInsertionService::writePrivateText(QStringLiteral("in flight"), std::nullopt, copy);
        const std::vector<PasteboardItem> expected = read ? userContents() : copy.items();
        EXPECT_EQ(pasteboard.items(), expected);
        auto cleanup = finishCleanup();
        scheduler.advance(seconds(1));
        // Asked after the quit, finish() still gives the settled result. With a copy left, the
        // watch above has taken that result already, so nothing is asserted.
        if (!copyLeft) {
            EXPECT_EQ(resultOf(cleanup), read ? R::insertedAndClipboardRestored : R::copiedFallback);
        }
        EXPECT_EQ(pasteboard.items(), expected); // the late wake-up does not restore twice
        // The callback refers to this iteration's c and before, so it must not stay installed
        // after they are gone.
        pasteboard.whileAnswering = nullptr;
    }
}

// The user's contents given back shortly before a quit are kept for the rest of a polling
// manager's look at them, and on while programs still read them; given back earlier, or taken by
// another writer since, nothing waits.
TEST_F(TextInsertion, AQuitKeepsTheUsersContentsGivenBackJustBeforeItForAManagerThatPolls) {
    const struct {
        const char* name;
        // Counted from the moment the user's contents came back, not from the keystroke.
        Duration quitAfterTheRestore;
        bool userCopiesMeanwhile;
        // The least time the quit has to go on serving, which is the manager's sight less the time
        // already gone. No value means that the quit serves nothing at all.
        std::optional<Duration> kept;
    } cases[] = {
        {"just after", seconds(0.2), false, TextInsertionService::pollingManagerSight - seconds(0.2)},
        {"long after", TextInsertionService::pollingManagerSight, false, std::nullopt},
        {"after the user copied", seconds(0.2), true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pasteboard.simulateExternalWrite(userContents());
        auto delivery =
            service.insertFinalText(QStringLiteral("restored before the quit"), service.editingApplication());
        scheduler.advance(seconds(0.1));
        EXPECT_EQ(resultOf(delivery), R::insertionSent);
        auto cleanup = finishCleanup();
        // Ends exactly at the restore, so the time advanced next is the age of the restored
        // contents when the quit begins.
        scheduler.advance(TextInsertionService::clipboardRestoreDelay);
        EXPECT_EQ(resultOf(cleanup), R::insertedAndClipboardRestored);
        scheduler.advance(c.quitAfterTheRestore);
        // The clipboard now belongs to someone else, so there is nothing of ours left to keep
        // alive even though only 0.2 s have passed.
        if (c.userCopiesMeanwhile)
            pasteboard.simulateExternalWrite({PasteboardItem{{{"text/plain", "copied since"}}}});
        const std::size_t before = pasteboard.answerings().size();
        service.restorePendingClipboardNow();
        std::vector<InMemoryPasteboard::Answering> expected;
        if (c.kept)
            expected.push_back(servedAtLeast(*c.kept));
        expectAnswerings(pasteboard, before, expected);
    }
}

// A dictation still waiting for an earlier paste's watch when the quit begins never goes out: the
// user's contents the quit gave back stay, and no key is sent.
TEST_F(TextInsertion, ADictationWaitingForAnEarlierPasteWhenTheQuitBeginsIsNotSent) {
    const QString second = QStringLiteral("waits %1").arg(QCoreApplication::applicationPid());
    auto first = service.insertFinalText(QStringLiteral("one"), service.editingApplication());
    scheduler.advance(seconds(0.1));
    EXPECT_EQ(resultOf(first), R::insertionSent);
    // Asked for right after the first keystroke, so it has to wait for that paste's watch before
    // it may write.
    auto waiting = service.insertFinalText(second, service.editingApplication());
    scheduler.advance(seconds(0.2));
    service.restorePendingClipboardNow();
    // Far longer than the rest of the first delay and the second delivery's own 0.1 s together, so
    // a text that was merely late would have gone out by now.
    scheduler.advance(seconds(2));
    // The result has the name of a copy, but the text is not on the clipboard: the last check
    // finds the user's contents there.
    EXPECT_EQ(resultOf(waiting), R::copiedFallback);
    EXPECT_EQ(poster.posted.size(), 1u);
    EXPECT_EQ(pasted, QStringList{"one"});
    EXPECT_EQ(pasteboard.items(), userContents());
}

TEST_F(TextInsertion, QuittingDoesNotRestoreOverAnotherWriter) {
    // With the paste unread, the quit would otherwise leave the dictation on the clipboard. The
    // other writer's contents must win over that as well as over the user's old ones.
    poster.onPost = nullptr;
    auto delivery = service.insertFinalText(QStringLiteral("in flight"), service.editingApplication());
    scheduler.advance(seconds(0.1));
    EXPECT_EQ(resultOf(delivery), R::insertionSent);
    const std::vector<PasteboardItem> fresh{PasteboardItem{{{"text/plain", "newer"}}}};
    pasteboard.simulateExternalWrite(fresh);
    service.restorePendingClipboardNow();
    EXPECT_EQ(pasteboard.items(), fresh);
}

// One way to keep a paste from going out. setUp changes a workspace and poster that would
// otherwise allow it, and liveReason is what a live attempt has to record.
struct DispatchCase {
    const char* name;
    std::function<void(InMemoryWorkspace&, RecordingPasteEventPoster&)> setUp;
    // False passes no target at all, which gives the same reason as a target that has quit.
    bool hasTarget;
    B liveReason;
};

TEST_F(TextInsertion, NoPasteWhenAConditionFailsFinalCopiesLiveRecordsWhy) {
    const std::vector<DispatchCase> cases = {
        {"no target", [](auto&, auto&) {}, false, B::noTarget},
        {"target quit", [](auto& w, auto&) { w.terminate(editor.processIdentifier); }, true, B::noTarget},
        {"another app in front", [](auto& w, auto&) { w.setFrontmost(browser); }, true, B::targetNotActive},
        {"nothing in front", [](auto& w, auto&) { w.setFrontmost(std::nullopt); }, true, B::targetNotActive},
        {"secure input", [](auto&, auto& p) { p.secureEventInput = true; }, true, B::secureInput},
        {"no permission", [](auto&, auto& p) { p.postEventAccess = false; }, true, B::noPermission},
        {"no key events", [](auto&, auto& p) { p.eventsAvailable = false; }, true, B::eventsUnavailable},
        {"secure input and no permission",
         [](auto&, auto& p) {
             // Two conditions fail at once to fix which one is named: secure input comes before
             // the missing permission.
             p.secureEventInput = true;
             p.postEventAccess = false;
         },
         true, B::secureInput},
        {"not in front and secure",
         [](auto& w, auto& p) {
             // Likewise, a target that is not in front comes before secure input.
             w.setFrontmost(browser);
             p.secureEventInput = true;
         },
         true, B::targetNotActive},
    };
    for (bool liveOnly : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (liveOnly ? " (live)" : " (final)"));
            // Built anew for each case, because setUp changes are lasting and the check for an
            // empty operations() list needs an unused clipboard. The local poster hides the
            // fixture's.
            VirtualScheduler s;
            InMemoryPasteboard p;
            p.simulateExternalWrite(userContents());
            InMemoryWorkspace w{ourselves.processIdentifier};
            w.setFrontmost(editor);
            RecordingPasteEventPoster poster;
            c.setUp(w, poster);
            TextInsertionService svc{p, w, poster, s, [] { return true; }};
            const auto target = c.hasTarget ? std::optional(editor) : std::nullopt;
            // Called directly, this neither activates the target nor waits, so the result is there
            // without advancing time. It is copiedFallback in both modes; what tells them apart is
            // the reason and the clipboard checked below.
            EXPECT_EQ(svc.dispatchPasteOrCopy(QStringLiteral("words"), target, liveOnly), R::copiedFallback);
            EXPECT_TRUE(poster.posted.empty());
            EXPECT_FALSE(svc.pasteCleanup().hasPending());
            if (liveOnly) {
                EXPECT_EQ(svc.liveBlockReason(), c.liveReason);
                EXPECT_EQ(p.items(), userContents());
                // Not even a write that was undone again: a blocked live attempt leaves the
                // clipboard alone from start to end.
                EXPECT_TRUE(p.operations().isEmpty());
            } else {
                EXPECT_EQ(svc.liveBlockReason(), std::nullopt);
                EXPECT_EQ(p.dataForType("text/plain"), QByteArray("words"));
                EXPECT_EQ(p.dataForType("org.nspasteboard.TransientType"), QByteArray());
                // The owner marker belongs to text that will be taken back. This copy is for the
                // user to paste, so it must not carry one, while the transient marker stays.
                EXPECT_EQ(p.dataForType(ClipboardTransaction::ownershipType()), std::nullopt);
            }
        }
    }
}

TEST_F(TextInsertion, FocusLostRightBeforeThePasteIsNoPaste) {
    // Here the refusal comes from the poster and not from the workspace, where the editor is still
    // in front.
    poster.targetHasFocus = false;
    EXPECT_EQ(service.dispatchPasteOrCopy(QStringLiteral("late"), editor, false), R::copiedFallback);
    EXPECT_EQ(pasteboard.dataForType("text/plain"), QByteArray("late"));
    EXPECT_EQ(pasteboard.dataForType(ClipboardTransaction::ownershipType()), std::nullopt);

    // The final attempt left its copy on the clipboard, so the user's contents go back before the
    // live one is tried.
    pasteboard.simulateExternalWrite(userContents());
    EXPECT_EQ(service.dispatchPasteOrCopy(QStringLiteral("late"), editor, true), R::copiedFallback);
    EXPECT_EQ(service.liveBlockReason(), B::targetNotActive);
    // The user's contents are there as soon as the call returns, with no delayed restore pending.
    EXPECT_EQ(pasteboard.items(), userContents());
    EXPECT_FALSE(service.pasteCleanup().hasPending());
}

TEST_F(TextInsertion, NoKeystrokeWhenTheTranscriptDidNotLandOnTheClipboard) {
    // Writes now leave no trace. A keystroke sent regardless would paste the user's old clipboard
    // into the window, which is why the transcript has to be confirmed there first.
    pasteboard.setWritesLost(true);
    EXPECT_EQ(service.dispatchPasteOrCopy(QStringLiteral("lost"), editor, true), R::copiedFallback);
    // None of the known conditions failed, so no more precise reason can be given.
    EXPECT_EQ(service.liveBlockReason(), B::unknown);
    EXPECT_EQ(service.dispatchPasteOrCopy(QStringLiteral("lost"), editor, false), R::copiedFallback);
    EXPECT_TRUE(poster.posted.empty());
    EXPECT_FALSE(service.pasteCleanup().hasPending());
    EXPECT_EQ(pasteboard.items(), userContents());
}

TEST_F(TextInsertion, SessionTargetIsTheFrontAppUnlessItIsUsOrAMenuBarApp) {
    struct Case {
        const char* name;
        std::optional<RunningApplication> front;
        bool qualifies;
    };
    for (const auto& c : std::vector<Case>{{"editor", editor, true},
                                           {"ourselves", ourselves, false},
                                           {"control center", controlCenter, false},
                                           {"nothing", std::nullopt, false}}) {
        SCOPED_TRACE(c.name);
        workspace.setFrontmost(c.front);
        // Each case begins a new session without ending the one before, so the previous target
        // must not carry over: after the editor, the next case expects none.
        service.beginDictationSession();
        EXPECT_EQ(service.applicationAtRecordingStart(), c.qualifies ? c.front : std::nullopt);
        EXPECT_FALSE(service.liveFocusChanged());
    }
}

TEST_F(TextInsertion, WithoutTargetTheFirstLiveSegmentIsBlocked) {
    for (const auto& front : {std::optional(ourselves), std::optional(controlCenter)}) {
        workspace.setFrontmost(front);
        service.beginDictationSession();
        // Having no target is not yet a block. The reason is recorded when the first segment is
        // tried.
        EXPECT_EQ(service.liveBlockReason(), std::nullopt);
        // An application that comes forward later is not taken as the target. That choice was made
        // when the recording began.
        workspace.simulateActivation(editor);
        auto segment = service.insertLiveSegment(QStringLiteral("a"));
        scheduler.runDue();
        // An empty paste is how a live segment says that no keystroke went out.
        EXPECT_FALSE(resultOf(segment).paste);
        EXPECT_EQ(service.liveBlockReason(), B::noTarget);
        EXPECT_TRUE(poster.posted.empty());
        EXPECT_TRUE(pasteboard.operations().isEmpty());
    }
}

TEST_F(TextInsertion, AnActivationWithoutProcessIdentifierCountsAsASwitch) {
    service.beginDictationSession();
    // Without a process identifier the application cannot be recognised as the target, so it is
    // treated as a different one.
    workspace.simulateActivation(RunningApplication{0, QStringLiteral("unknown"), 99});
    EXPECT_TRUE(service.liveFocusChanged());
}

TEST_F(TextInsertion, LiveSegmentsPasteIntoTheTargetUntilTheUserSwitchesAway) {
    service.beginDictationSession();
    workspace.simulateActivation(editor); // the target itself coming forward changes nothing
    EXPECT_FALSE(service.liveFocusChanged());
    auto first = service.insertLiveSegment(QStringLiteral("Hello"));
    // Runs what is due without moving the clock: unlike a final delivery, a live segment is pasted
    // without the 100 ms wait.
    scheduler.runDue();
    EXPECT_TRUE(resultOf(first).paste);
    EXPECT_EQ(service.lastLiveDeliveryResult(), R::insertionSent);
    EXPECT_EQ(pasted, QStringList{"Hello"});

    workspace.simulateActivation(browser);
    workspace.simulateActivation(editor); // switching back does not undo it
    auto second = service.insertLiveSegment(QStringLiteral(" world"));
    // Long enough that a segment merely held back would have been pasted and would show up in the
    // list below.
    scheduler.advance(seconds(5));
    EXPECT_FALSE(resultOf(second).paste);
    EXPECT_EQ(service.liveBlockReason(), B::appChanged);
    // The first reason stays for the rest of the recording.
    poster.secureEventInput = true;
    auto third = service.insertLiveSegment(QStringLiteral(" again"));
    EXPECT_FALSE(resultOf(third).paste);
    EXPECT_EQ(service.liveBlockReason(), B::appChanged);
    EXPECT_EQ(pasted, QStringList{"Hello"});
    // The last result is that of the segment that went out. The refused ones do not overwrite it.
    EXPECT_EQ(service.lastLiveDeliveryResult(), R::insertionSent);
}

// With restoring off the clipboard keeps the dictation: every live piece the window read, in
// order, not only the last; each piece still pastes only itself.
TEST_F(TextInsertion, WithRestoringOffTheClipboardKeepsEveryLivePieceInOrder) {
    // The service asks for the setting through a callback, so changing it after construction takes
    // effect.
    restoreSetting = false;
    service.beginDictationSession();
    const QStringList pieces{QStringLiteral("Hello ") + QString::number(pasteboard.changeCount()),
                             QStringLiteral(" world"), QStringLiteral(" again")};
    for (const QString& piece : pieces) {
        auto inserted = service.insertLiveSegment(piece);
        // Gives each piece time to settle before the next is handed over.
        scheduler.advance(seconds(1));
        EXPECT_TRUE(resultOf(inserted).paste);
    }
    auto cleanup = finishCleanup();
    scheduler.advance(seconds(1));
    EXPECT_EQ(resultOf(cleanup), R::insertedAndTranscriptKept);
    EXPECT_EQ(pasted, pieces);
    // The window received the pieces one by one while the clipboard ends with them joined, so
    // earlier pieces must be put in front of the latest without being pasted again.
    EXPECT_EQ(pasteboard.dataForType("text/plain"), pieces.join(QString()).toUtf8());
    service.endDictationSession();

    // The next dictation starts its own.
    service.beginDictationSession();
    auto next = service.insertLiveSegment(QStringLiteral("Next"));
    scheduler.advance(seconds(1));
    EXPECT_TRUE(resultOf(next).paste);
    // If the pieces gathered before were not dropped with the old session, they would stand in
    // front of "Next" here.
    EXPECT_EQ(pasteboard.dataForType("text/plain"), QByteArray("Next"));
}

// Needs no fixture, since each case builds its own objects. Unlike the dispatch table above, this
// goes through a session and a live segment, with the condition arising while recording.
TEST(TextInsertionLive, ChecksBeforeTouchingTheClipboard) {
    struct Case {
        const char* name;
        std::function<void(InMemoryWorkspace&, RecordingPasteEventPoster&)> setUp;
        B reason;
    };
    const std::vector<Case> cases = {
        {"target quit", [](auto& w, auto&) { w.terminate(editor.processIdentifier); }, B::noTarget},
        {"target behind", [](auto& w, auto&) { w.setFrontmost(browser); }, B::targetNotActive},
        {"nothing in front", [](auto& w, auto&) { w.setFrontmost(std::nullopt); }, B::targetNotActive},
        {"secure input", [](auto&, auto& p) { p.secureEventInput = true; }, B::secureInput},
        {"no permission", [](auto&, auto& p) { p.postEventAccess = false; }, B::noPermission},
        {"no key events", [](auto&, auto& p) { p.eventsAvailable = false; }, B::eventsUnavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualScheduler s;
        InMemoryPasteboard p;
        p.simulateExternalWrite(userContents());
        InMemoryWorkspace w{ourselves.processIdentifier};
        w.setFrontmost(editor);
        RecordingPasteEventPoster poster;
        TextInsertionService svc{p, w, poster, s, [] { return true; }};
        svc.beginDictationSession();
        // Has to follow the start of the session. Were the browser put in front earlier, it would
        // become the target itself and nothing would be blocked.
        c.setUp(w, poster);
        auto segment = svc.insertLiveSegment(QStringLiteral("x"));
        s.advance(seconds(1));
        EXPECT_FALSE(resultOf(segment).paste);
        EXPECT_EQ(svc.liveBlockReason(), c.reason);
        EXPECT_TRUE(poster.posted.empty());
        EXPECT_TRUE(p.operations().isEmpty());
        EXPECT_EQ(p.items(), userContents());
    }
}

TEST_F(TextInsertion, LivePasteLogsWhetherItWasDispatched) {
    QStringList records;
    Log::setSinkForTesting([&](const QString& category, QtMsgType, const QString& record) {
        // Other categories may log during a paste too, so only the live insertion's records are
        // gathered.
        if (category == QLatin1String("live-insertion"))
            records << record;
    });
    service.beginDictationSession();
    auto segment = service.insertLiveSegment(QStringLiteral("logged"));
    scheduler.runDue();
    EXPECT_TRUE(resultOf(segment).paste);
    // The sink refers to the local list, so it is removed before the test returns. The checks
    // above are EXPECTs, which do not leave early, so this line is reached even when they fail.
    Log::setSinkForTesting(nullptr);
    // Exactly one record, and it holds the fact of the dispatch without the dictated text.
    EXPECT_EQ(records, QStringList{"paste_dispatched=true"});
}

TEST_F(TextInsertion, FinalTextGoesToTheAppInFrontAtStopTime) {
    service.beginDictationSession(); // editor
    workspace.setFrontmost(browser);
    // editingApplication() is asked at stop time and gives the application then in front, which
    // wins over the one the recording began in.
    auto delivery = service.insertFinalText(QStringLiteral("to the browser"), service.editingApplication());
    scheduler.advance(seconds(0.1));
    EXPECT_EQ(resultOf(delivery), R::insertionSent);
    EXPECT_EQ(poster.posted, std::vector<RunningApplication>{browser});
}

TEST_F(TextInsertion, FinalDeliveryBringsTheRecordingTargetBackWhenWeAreInFront) {
    service.beginDictationSession(); // editor
    // Our own application cannot be the one being edited, so the target remembered from the start
    // of the recording is used and has to be activated before the keystroke.
    workspace.setFrontmost(ourselves);
    auto delivery =
        service.insertFinalText(QStringLiteral("back to the editor"), service.editingApplication());
    scheduler.advance(seconds(0.1));
    EXPECT_EQ(resultOf(delivery), R::insertionSent);
    EXPECT_EQ(workspace.activations(), std::vector<RunningApplication>{editor});
    EXPECT_EQ(poster.posted, std::vector<RunningApplication>{editor});
}

TEST_F(TextInsertion, ATargetThatNeverComesForwardGetsACopy) {
    service.beginDictationSession();
    workspace.setFrontmost(ourselves);
    // The activation is still asked for but has no effect, so the delivery has to give up by
    // itself instead of waiting without end.
    workspace.setActivationBringsToFront(false);
    auto delivery = service.insertFinalText(QStringLiteral("copied"), service.editingApplication());
    scheduler.advance(std::chrono::milliseconds(499));
    EXPECT_FALSE(delivery.isReady());
    scheduler.advance(std::chrono::milliseconds(1)); // 20 polls of 25 ms
    EXPECT_EQ(resultOf(delivery), R::copiedFallback);
    EXPECT_TRUE(poster.posted.empty());
    EXPECT_EQ(pasteboard.dataForType("text/plain"), QByteArray("copied"));
}

TEST_F(TextInsertion, EndingTheSessionDropsTargetAndObserverButKeepsTheResults) {
    service.beginDictationSession();
    workspace.setFrontmost(browser);
    auto segment = service.insertLiveSegment(QStringLiteral("x"));
    EXPECT_FALSE(resultOf(segment).paste);
    service.endDictationSession();
    EXPECT_EQ(service.applicationAtRecordingStart(), std::nullopt);
    // The reason outlives the session, so it can still be read after the recording has stopped.
    EXPECT_EQ(service.liveBlockReason(), B::targetNotActive);
    workspace.simulateActivation(editor);
    EXPECT_FALSE(service.liveFocusChanged());
}

// A window of another program embedded in the target (a terminal in a tabbed window) reads for
// it. Whose reads count is worked out once, at the keystroke: the polls that wait for a slow read
// only compare.
TEST_F(TextInsertion, AReadByAWindowEmbeddedInTheTargetIsTheTargetsRead) {
    constexpr quint64 embeddedTerminal = 12;
    // Window 12 now counts as part of the editor's window 11, so its read below has to be taken
    // for the target's.
    pasteboard.setEmbeddedWindows(editor.window, {embeddedTerminal});
    poster.onPost = nullptr;
    auto delivery = service.insertFinalText(QStringLiteral("into the tab"), service.editingApplication());
    scheduler.advance(seconds(0.1));
    EXPECT_EQ(resultOf(delivery), R::insertionSent);
    auto cleanup = finishCleanup();
    // Well past the 0.8 s restore delay. Since nothing has read the text, the cleanup goes on
    // waiting and does not restore at that point.
    scheduler.advance(seconds(1.5));
    EXPECT_FALSE(cleanup.isReady());
    EXPECT_EQ(pasteboard.simulateExternalRead("text/plain", embeddedTerminal), QByteArray("into the tab"));
    // One poll to notice the read, then the full restore delay counted from there.
    scheduler.advance(TextInsertionService::transcriptRequestPollInterval +
                      TextInsertionService::clipboardRestoreDelay);
    ASSERT_TRUE(cleanup.isReady());
    EXPECT_EQ(resultOf(cleanup), R::insertedAndClipboardRestored);
    EXPECT_EQ(pasteboard.items(), userContents());
    EXPECT_EQ(pasteboard.pasteTargetsResolved(), 1);
}

} // namespace
