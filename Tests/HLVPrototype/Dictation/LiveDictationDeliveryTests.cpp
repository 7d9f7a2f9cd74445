/*
 * Checks how dictated segments are cleaned, joined and pasted one at a time, and what is kept once
 * a paste fails. Each append runs the cleaning function, then hands the resulting piece to an
 * insert callback that records it and returns a scripted answer. The first answer other than
 * success blocks the delivery, after which segments still join the text but are no longer
 * inserted.
 */
#include "HLVPrototype/Dictation/LiveDictationDelivery.h"
#include "TestSupport/TestHelpers.h"

#include <gtest/gtest.h>

using namespace hlv;

namespace {

QCoro::Task<TextDelivery> answer(bool ok) {
    co_return TextDelivery{ok ? TextDeliveryResult::insertionSent : TextDeliveryResult::copiedFallback,
                           nullptr};
}

struct Recorder {
    QStringList inserted;
    std::vector<bool> answers; // per attempt; true once they run out
    LiveDictationDelivery::Insert insert() {
        // The callback keeps a pointer to this recorder, so the recorder must outlive the delivery
        // that holds it; the tests declare it first.
        return [this](QString piece) {
            // The number of pieces recorded so far is the index of this attempt, so it must be
            // read before the piece is added.
            const bool ok = inserted.size() < static_cast<qsizetype>(answers.size())
                                ? answers[static_cast<std::size_t>(inserted.size())]
                                : true;
            inserted << piece;
            return answer(ok);
        };
    }
};

QString identity(const QString& s) {
    return s;
}

TEST(LiveDictationDelivery, PiecesAreJoinedWithOneSpaceAndPastedInOrder) {
    Recorder r;
    LiveDictationDelivery delivery(identity, r.insert());
    test::await(delivery.append(QStringLiteral("  hello\n")));
    test::await(delivery.append(QStringLiteral("world ")));
    EXPECT_EQ(delivery.text(), QStringLiteral("hello world"));
    EXPECT_EQ(r.inserted, (QStringList{"hello", " world"}));
    EXPECT_EQ(delivery.remaining(), QString());
    EXPECT_FALSE(delivery.blocked());
}

TEST(LiveDictationDelivery, ASegmentThatCleansToNothingChangesNothing) {
    Recorder r;
    LiveDictationDelivery delivery([](const QString& s) { return QString(s).remove(QStringLiteral("um")); },
                                   r.insert());
    test::await(delivery.append(QStringLiteral("Okay")));
    // The last string is "um" between a no-break space and an em space, so trimming has to cover
    // Unicode spaces too.
    for (const char* empty : {"um", " \t\n ", "", "\u00a0um\u2003"})
        test::await(delivery.append(QString::fromUtf8(empty)));
    EXPECT_EQ(delivery.text(), QStringLiteral("Okay"));
    EXPECT_EQ(r.inserted, QStringList{"Okay"});
}

TEST(LiveDictationDelivery, AfterTheFirstFailureEverythingElseIsOnlyCollected) {
    Recorder r;
    // The third answer would be a success, so a delivery that tried again would show up in the
    // inserted list.
    r.answers = {true, false, true};
    LiveDictationDelivery delivery(identity, r.insert());
    for (const char* segment : {"one", "two", "three"})
        test::await(delivery.append(QString::fromUtf8(segment)));
    EXPECT_EQ(delivery.text(), QStringLiteral("one two three"));
    // The failed piece keeps its leading space, so the rest can be pasted straight after "one".
    EXPECT_EQ(delivery.remaining(), QStringLiteral(" two three"));
    EXPECT_EQ(r.inserted, (QStringList{"one", " two"})); // the third is not tried
    EXPECT_TRUE(delivery.blocked());
}

TEST(LiveDictationDelivery, AFailedFirstPieceHasNoLeadingSpace) {
    Recorder r;
    r.answers = {false};
    LiveDictationDelivery delivery([](const QString& s) { return s.toUpper(); }, r.insert());
    test::await(delivery.append(QStringLiteral("first")));
    test::await(delivery.append(QStringLiteral("second")));
    EXPECT_EQ(delivery.remaining(), QStringLiteral("FIRST SECOND"));
    EXPECT_EQ(delivery.text(), delivery.remaining());
}

} // namespace
