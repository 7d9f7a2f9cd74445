/*
 * Follows a transcript's stay on the clipboard, from saving the user's contents to putting them
 * back, against an in-memory pasteboard. ClipboardSnapshot copies items out and writes them back;
 * ClipboardTransaction keeps such a snapshot while its transcript and owner marker are in place;
 * PasteCleanup runs the later work in turn and reports how the last piece ended. Ownership rests
 * on the change counter and the marker together, so the tests disturb each apart. The cleanup
 * tests use virtual time, where a sleep ends only when the test moves the scheduler on.
 */
#include "HLVPlatform/Pasteboard/InMemoryPasteboard.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVPlatform/Util/Uuid.h"
#include "HLVPrototype/Dictation/Insertion/ClipboardSnapshot.h"
#include "HLVPrototype/Dictation/Insertion/ClipboardTransaction.h"
#include "HLVPrototype/Dictation/Insertion/PasteCleanup.h"
#include "HLVPrototype/Dictation/Insertion/TextInsertionService.h"
#include "TestSupport/TestHelpers.h"

#include <gtest/gtest.h>

using namespace hlv;

namespace {

PasteboardItem item(std::vector<std::pair<const char*, QByteArray>> values) {
    PasteboardItem out;
    for (auto& [type, data] : values)
        out.values.push_back({QString::fromLatin1(type), data});
    return out;
}

// Rich text in one item, an image in another.
std::vector<PasteboardItem> richTextAndImage() {
    // The PNG bytes end in two zeros, so their length, 10, is given; made from the bare literal,
    // the array would stop before the first zero.
    return {item({{"text/plain", "Grüße"}, {"text/html", "<b>Grüße</b>"}, {"text/rtf", "{\\rtf1 G}"}}),
            item({{"image/png", QByteArray("\x89PNG\r\n\x1a\n\0\0", 10)}, {"image/tiff", "II*\0"}})};
}

// Gives the lists in the tests their element type: std::vector{value(...)} deduces a vector that
// compares directly with an item's values.
ClipboardSnapshot::Item::Value value(const QString& type, const QByteArray& data) {
    return {type, data};
}

TEST(ClipboardSnapshot, CaptureAndRestoreBringBackEveryItemWithAllItsTypes) {
    InMemoryPasteboard source;
    source.simulateExternalWrite(richTextAndImage());
    const auto snapshot = ClipboardSnapshot::capture(source);
    ASSERT_EQ(snapshot.items.size(), 2u);
    EXPECT_EQ(snapshot.items[0].values.size(), 3u);
    EXPECT_EQ(snapshot.items[1].values[0], value("image/png", QByteArray("\x89PNG\r\n\x1a\n\0\0", 10)));

    InMemoryPasteboard target;
    target.simulateExternalWrite({item({{"text/plain", "other"}})});
    snapshot.restore(target);
    EXPECT_EQ(target.items(), richTextAndImage());
    // The simulated external write is not logged, only the two steps of the restore. The clear has
    // to come first, or it would wipe what was just written.
    EXPECT_EQ(target.operations(), (QStringList{"clear", "write"}));
}

TEST(ClipboardSnapshot, UnreadableTypesAreDroppedButEveryItemStays) {
    InMemoryPasteboard source;
    source.simulateExternalWrite(
        {item({{"text/plain", "a"}, {"application/x-lazy", "b"}}), item({{"application/x-lazy", "c"}})});
    // Set after the write, so the data is there but reading it fails. The second item has no other
    // type and stays as an item without values, keeping the count at 2.
    source.setUnreadableTypes({"application/x-lazy"});
    const auto snapshot = ClipboardSnapshot::capture(source);
    ASSERT_EQ(snapshot.items.size(), 2u);
    EXPECT_EQ(snapshot.items[0].values, (std::vector{value("text/plain", "a")}));
    EXPECT_TRUE(snapshot.items[1].values.empty());
}

TEST(ClipboardSnapshot, EmptySnapshotLeavesTheClipboardCleared) {
    InMemoryPasteboard empty;
    const auto snapshot = ClipboardSnapshot::capture(empty);
    EXPECT_TRUE(snapshot.items.empty());
    InMemoryPasteboard target;
    target.simulateExternalWrite(richTextAndImage());
    const auto before = target.changeCount();
    // With nothing to put back, restore() clears and skips the write, yet the counter still moves.
    snapshot.restore(target);
    EXPECT_TRUE(target.items().empty());
    EXPECT_EQ(target.operations(), QStringList{"clear"});
    EXPECT_NE(target.changeCount(), before);
}

// Whole lists are compared, so order and exact bytes both count. Without a marker the owner entry
// is left out altogether, which makes 4 values instead of 5.
TEST(ClipboardSnapshot, PrivateTranscriptCarriesTheMarkersInOrder) {
    const auto withMarker =
        ClipboardSnapshot::privateTranscript(QStringLiteral("naïve café"), QByteArray("M-1"));
    ASSERT_EQ(withMarker.items.size(), 1u);
    EXPECT_EQ(
        withMarker.items[0].values,
        (std::vector{value("text/plain", QStringLiteral("naïve café").toUtf8()),
                     value("org.nspasteboard.TransientType", {}), value("org.nspasteboard.ConcealedType", {}),
                     value("x-kde-passwordManagerHint", "secret"),
                     value("app.halvane.temporary-transcript-owner", "M-1")}));
    const auto withoutMarker = ClipboardSnapshot::privateTranscript(QStringLiteral("x"), std::nullopt);
    EXPECT_EQ(withoutMarker.items[0].values.size(), 4u);
    EXPECT_EQ(ClipboardSnapshot::privatePasteboardTypes(),
              (QStringList{"org.nspasteboard.TransientType", "org.nspasteboard.ConcealedType"}));
}

TEST(ClipboardSnapshot, PlainCopyHasMarkerTypesButNoOwner) {
    InMemoryPasteboard pasteboard;
    pasteboard.simulateExternalWrite(richTextAndImage());
    TextInsertionService::writePrivateText(QStringLiteral("kept"), std::nullopt, pasteboard);
    ASSERT_EQ(pasteboard.items().size(), 1u);
    EXPECT_EQ(pasteboard.dataForType("text/plain"), QByteArray("kept"));
    // An empty array means the type is present without data, nullopt that it is absent; these
    // lines rely on that difference to tell the markers from the missing owner.
    EXPECT_EQ(pasteboard.dataForType("org.nspasteboard.TransientType"), QByteArray());
    EXPECT_EQ(pasteboard.dataForType("org.nspasteboard.ConcealedType"), QByteArray());
    EXPECT_EQ(pasteboard.dataForType("app.halvane.temporary-transcript-owner"), std::nullopt);
}

// The snapshot has to come before the write, or previous() would hold "hello" in place of the
// user's two items. The counter kept in ownership() is the one after the transaction's own write,
// so it equals the pasteboard's current count.
TEST(ClipboardTransaction, SavesThePreviousContentsAndWritesTheTranscriptWithAFreshMarker) {
    InMemoryPasteboard pasteboard;
    pasteboard.simulateExternalWrite(richTextAndImage());
    const ClipboardTransaction first(QStringLiteral("hello"), pasteboard);
    EXPECT_EQ(first.previous().items.size(), 2u);
    EXPECT_EQ(first.previous().items[0].values[1], value("text/html", "<b>Grüße</b>"));
    EXPECT_TRUE(isUuidString(QString::fromUtf8(first.ownership().marker)));
    EXPECT_EQ(first.ownership().changeCount, pasteboard.changeCount());
    EXPECT_EQ(pasteboard.dataForType("text/plain"), QByteArray("hello"));
    EXPECT_EQ(pasteboard.dataForType(ClipboardTransaction::ownershipType()), first.ownership().marker);
    EXPECT_TRUE(first.stillOwnsTemporaryContents());

    const ClipboardTransaction second(QStringLiteral("again"), pasteboard);
    EXPECT_NE(second.ownership().marker, first.ownership().marker);
    EXPECT_FALSE(first.stillOwnsTemporaryContents()); // the counter moved
    EXPECT_TRUE(second.stillOwnsTemporaryContents());
}

// Both counter and marker must match. A counted write loses ownership even when the text is the
// same; an uncounted one leaves the counter alone, so only the marker can show the loss, whether
// it has another value or is gone. Reading changes neither.
TEST(ClipboardTransaction, OwnershipIsLostWhenCounterOrMarkerChanges) {
    struct Case {
        const char* name;
        std::function<void(InMemoryPasteboard&, const ClipboardTransaction&)> meddle;
        bool owns;
    };
    const std::vector<Case> cases = {
        {"untouched", [](auto&, auto&) {}, true},
        {"another client copies",
         [](auto& p, auto&) {
             p.simulateExternalWrite({item({{"text/plain", "new"}})});
         },
         false},
        {"same text copied again",
         [](auto& p, auto&) {
             p.simulateExternalWrite({item({{"text/plain", "hello"}})});
         },
         false},
        {"marker replaced, counter missed it",
         [](auto& p, auto&) {
             p.simulateUncountedWrite({item(
                 {{"text/plain", "hello"}, {"app.halvane.temporary-transcript-owner", "someone-else"}})});
         },
         false},
        {"owner type gone, counter missed it",
         [](auto& p, auto&) {
             p.simulateUncountedWrite({item({{"text/plain", "hello"}})});
         },
         false},
        {"another client only reads", [](auto& p, auto&) { p.simulateExternalRead("text/plain", 11); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InMemoryPasteboard pasteboard;
        pasteboard.simulateExternalWrite({item({{"text/plain", "before"}})});
        const ClipboardTransaction transaction(QStringLiteral("hello"), pasteboard);
        c.meddle(pasteboard, transaction);
        EXPECT_EQ(transaction.stillOwnsTemporaryContents(), c.owns);
    }
}

// A QCoro task starts running when called, so the tag is logged at once and its negative when the
// sleep ends. The scheduler and the log are held by reference across the sleep and must outlive
// the task.
QCoro::Task<TextDeliveryResult> after(Scheduler& s, Duration d, TextDeliveryResult r, std::vector<int>& log,
                                      int tag) {
    log.push_back(tag);
    co_await s.sleep(d);
    log.push_back(-tag);
    co_return r;
}

TEST(PasteCleanup, FinishWithNothingPendingReturnsNoneAtOnce) {
    PasteCleanup cleanup;
    auto task = cleanup.finish();
    ASSERT_TRUE(task.isReady());
    EXPECT_EQ(test::await(std::move(task)), std::nullopt);
}

// The first operation runs from 0 to 1.0 s and the second from 1.0 to 1.1 s. Started together,
// they would log 1, 2, -2, -1. The result told is that of the last operation.
TEST(PasteCleanup, OperationsRunOneAfterAnotherAndFinishWaitsForTheLast) {
    VirtualScheduler s;
    PasteCleanup cleanup;
    std::vector<int> log;
    cleanup.schedule(
        [&] { return after(s, seconds(1.0), TextDeliveryResult::insertedAndClipboardRestored, log, 1); });
    cleanup.schedule(
        [&] { return after(s, seconds(0.1), TextDeliveryResult::insertionSentClipboardChanged, log, 2); });
    EXPECT_EQ(log, std::vector<int>{1}); // the second waits for the first
    auto finished = cleanup.finish();
    s.advance(seconds(1.0));
    EXPECT_EQ(log, (std::vector<int>{1, -1, 2}));
    EXPECT_FALSE(finished.isReady());
    s.advance(seconds(0.1));
    ASSERT_TRUE(finished.isReady());
    EXPECT_EQ(test::await(std::move(finished)), TextDeliveryResult::insertionSentClipboardChanged);
    EXPECT_FALSE(cleanup.hasPending());
}

TEST(PasteCleanup, FinishAlsoWaitsForCleanupsScheduledMeanwhile) {
    VirtualScheduler s;
    PasteCleanup cleanup;
    std::vector<int> log;
    cleanup.schedule(
        [&] { return after(s, seconds(0.8), TextDeliveryResult::insertedAndClipboardRestored, log, 1); });
    // Called while only the first cleanup exists, which ends at 0.8 s. The second joins at 0.5 s
    // but runs from 0.8 to 1.6 s, so this same task has to look for later entries before it
    // completes.
    auto finished = cleanup.finish();
    s.advance(seconds(0.5));
    cleanup.schedule(
        [&] { return after(s, seconds(0.8), TextDeliveryResult::insertedAndTranscriptKept, log, 2); });
    s.advance(seconds(0.3));
    EXPECT_FALSE(finished.isReady());
    s.advance(seconds(0.8));
    ASSERT_TRUE(finished.isReady());
    EXPECT_EQ(test::await(std::move(finished)), TextDeliveryResult::insertedAndTranscriptKept);
    EXPECT_FALSE(cleanup.hasPending());
    // A completed entry answers at once.
    cleanup.schedule([&] { return after(s, Duration::zero(), TextDeliveryResult::insertionSent, log, 3); });
    s.runDue();
    // The entry has ended but no finish() has collected it yet, so its result comes back here
    // instead of the none of an empty cleanup.
    auto again = cleanup.finish();
    ASSERT_TRUE(again.isReady());
    EXPECT_EQ(test::await(std::move(again)), TextDeliveryResult::insertionSent);
}

} // namespace
