/*
 * Checks that long text is cut into pieces of at most forty words, refined one piece at a time by
 * a base provider, and put together again with its white space intact. The first tests look at the
 * split alone; the later ones run refine() against a fake base that scripts replies, records its
 * calls and can hold them at a gate. In split text a failed or blank answer falls back to the
 * piece's own words, while a cancellation ends the whole run. Text that fits one piece skips both
 * the fallback and the cancellation check.
 */
#include "HLVPrototype/Refinement/BoundedRefinementProvider.h"

#include "AwaitThrowing.h"
#include "FakeRefinementProvider.h"
#include "TestSupport/TestHelpers.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace hlv;
using hlv::test::FakeRefinementProvider;
using Piece = BoundedRefinementProvider::Piece;

namespace {

// Words "w1" … "wN", each followed by the separator the function picks for it.
QString wordsText(int count, const QString& leading = {}, const QString& trailing = {},
                  std::function<QString(int)> separatorAfter = {}) {
    QString text = leading;
    for (int i = 1; i <= count; ++i) {
        text += QStringLiteral("w%1").arg(i);
        // No separator follows the last word, so `trailing` is exactly the white space at the end
        // of the text.
        if (i < count)
            text += separatorAfter ? separatorAfter(i) : QStringLiteral(" ");
    }
    return text + trailing;
}

QString joined(const std::vector<Piece>& pieces) {
    QString out;
    // A piece carries the white space in front of it, so the separator comes before the text.
    for (const Piece& p : pieces)
        out += p.separator + p.text;
    return out;
}

int wordCount(const QString& text) {
    // Skipping empty parts keeps white space at either end from counting as a word, so blank text
    // gives 0.
    return static_cast<int>(text.split(QRegularExpression(u"\\s+"_qs), Qt::SkipEmptyParts).size());
}

} // namespace

TEST(BoundedRefinementProvider, PiecesRejoinToTheExactInput) {
    const auto mixedSeparators = [](int i) {
        return i % 7 == 0 ? u"\n"_qs : i % 5 == 0 ? u" \t "_qs : i == 40 ? u"\n  "_qs : u" "_qs;
    };
    // Empty and blank input still give one piece, with no words in it, rather than no pieces.
    // Longer text fills each piece to 40 before opening the next: 85 words make 40, 40 and 5.
    struct Case {
        QString text;
        std::vector<int> wordsPerPiece;
    } cases[] = {
        {QString(), {0}},
        {u"   \n\t"_qs, {0}},
        {wordsText(1), {1}},
        {wordsText(40, u"  "_qs, u"\n"_qs, mixedSeparators), {40}},
        {wordsText(41, u"\n "_qs, u" \n"_qs, mixedSeparators), {40, 1}},
        {wordsText(80), {40, 40}},
        {wordsText(85, u"\t"_qs, u"  "_qs, mixedSeparators), {40, 40, 5}},
        {wordsText(121), {40, 40, 40, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.left(40).toStdString());
        const auto pieces = BoundedRefinementProvider::pieces(c.text);
        EXPECT_EQ(joined(pieces), c.text);
        // This must stop the test on a mismatch, because the loop below indexes both lists.
        ASSERT_EQ(pieces.size(), c.wordsPerPiece.size());
        for (std::size_t i = 0; i < pieces.size(); ++i)
            EXPECT_EQ(wordCount(pieces[i].text), c.wordsPerPiece[i]) << "piece " << i;
    }
}

TEST(BoundedRefinementProvider, SeparatorsAreTheWhiteSpaceBetweenRuns) {
    // 41 words: the second piece's separator is exactly the white space between words 40 and 41.
    const QString text41 =
        wordsText(41, u" \n "_qs, u"\n\n"_qs, [](int i) { return i == 40 ? u"\n  "_qs : u" "_qs; });
    const auto pieces = BoundedRefinementProvider::pieces(text41);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].separator, u" \n "_qs); // leading white space opens the first piece
    EXPECT_TRUE(pieces[0].text.startsWith(u"w1 "_qs));
    EXPECT_TRUE(pieces[0].text.endsWith(u"w40"_qs));
    EXPECT_EQ(pieces[1].separator, u"\n  "_qs);
    EXPECT_EQ(pieces[1].text, u"w41\n\n"_qs); // trailing white space belongs to the last piece

    // A single piece is the whole input, white space included.
    const QString text40 = wordsText(40, u"  "_qs, u" "_qs);
    // The separator is empty here and the two leading blanks stay in the text, whereas in split
    // text the leading white space becomes the first piece's separator.
    EXPECT_EQ(BoundedRefinementProvider::pieces(text40), (std::vector<Piece>{{QString(), text40}}));
}

TEST(BoundedRefinementProvider, WordsAreGraphemeRunsBetweenUnicodeWhiteSpace) {
    // No-break space and ideographic space separate words; a combining mark stays in its word.
    QString text;
    // The white space goes in front of word i: no-break for odd i, ideographic for even i. Word 41
    // is odd, so the second piece's separator is the no-break space.
    for (int i = 1; i <= 41; ++i)
        text += (i > 1 ? (i % 2 ? u"\u00A0"_qs : u"\u3000"_qs) : QString()) + u"e\u0301"_qs;
    const auto pieces = BoundedRefinementProvider::pieces(text);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[1].separator, u"\u00A0"_qs);
    EXPECT_EQ(pieces[1].text, u"e\u0301"_qs);
    EXPECT_EQ(joined(pieces), text);
}

TEST(BoundedRefinementProvider, OnePieceGoesWholeToTheBaseAndItsErrorPassesThrough) {
    // Empty, blank and exactly 40 words: each is a single piece.
    for (const QString& text : {QString(), u"  \n "_qs, wordsText(40, u" "_qs, u"\n"_qs)}) {
        auto base = std::make_shared<FakeRefinementProvider>(u"base"_qs, [](const QString&, int) {
            return FakeRefinementProvider::Reply(HLVError::smartRefinementFailed());
        });
        BoundedRefinementProvider bounded(base);
        EXPECT_THROW(test::awaitThrowing(bounded.refine(text)), HLVError);
        // One call with the untouched input, surrounding white space included.
        EXPECT_EQ(base->calls, QStringList{text});
    }
    // Its answer passes unchanged, blank included.
    auto blank = std::make_shared<FakeRefinementProvider>(
        u"base"_qs, [](const QString&, int) { return FakeRefinementProvider::Reply(u"   "_qs); });
    // In split text a blank answer would be discarded for the original words; here it replaces
    // "hi".
    EXPECT_EQ(test::awaitThrowing(BoundedRefinementProvider(blank).refine(u"hi"_qs)), u"   "_qs);
}

TEST(BoundedRefinementProvider, ReportsTheBaseIdentifier) {
    BoundedRefinementProvider bounded(std::make_shared<FakeRefinementProvider>(u"sage-x"_qs));
    EXPECT_EQ(bounded.providerID(), u"sage-x"_qs);
}

TEST(BoundedRefinementProvider, PiecesAreRefinedInOrderAndJoinedWithTheirSeparators) {
    const QString text =
        wordsText(85, u"\n"_qs, u" "_qs, [](int i) { return i == 40 ? u"\n\n"_qs : u" "_qs; });
    auto base = std::make_shared<FakeRefinementProvider>();
    const QString result = test::awaitThrowing(BoundedRefinementProvider(base).refine(text));
    const auto pieces = BoundedRefinementProvider::pieces(text);
    // 85 words make three calls. Each receives only the text of its piece; the separators are kept
    // back and added when joining.
    ASSERT_EQ(base->calls.size(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(base->calls[i], pieces[static_cast<std::size_t>(i)].text);
    // White space has no case, so upper-casing the whole input equals joining the upper-cased
    // pieces with their separators.
    EXPECT_EQ(result, text.toUpper());
}

TEST(BoundedRefinementProvider, FailedOrBlankPieceKeepsItsOwnText) {
    const QString text = wordsText(120);
    const auto pieces = BoundedRefinementProvider::pieces(text);
    struct Case {
        const char* name;
        FakeRefinementProvider::Reply secondReply;
    } cases[] = {
        {"error", HLVError::smartRefinementFailed()},
        {"blank", u"  \n "_qs},
        {"empty", QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto base = std::make_shared<FakeRefinementProvider>(u"base"_qs, [&](const QString& t, int call) {
            // Calls count from 0, so call 1 is the middle piece of three, with good answers on
            // both sides of it.
            return call == 1 ? c.secondReply : FakeRefinementProvider::Reply(t.toUpper());
        });
        const QString result = test::awaitThrowing(BoundedRefinementProvider(base).refine(text));
        // Only words 41 to 80 stay in lower case. The text opens with a word, so the first piece
        // has no separator to add.
        EXPECT_EQ(result, pieces[0].text.toUpper() + pieces[1].separator + pieces[1].text +
                              pieces[2].separator + pieces[2].text.toUpper());
    }
    // An answer is taken untrimmed.
    auto padded = std::make_shared<FakeRefinementProvider>(u"base"_qs, [](const QString& t, int) {
        return FakeRefinementProvider::Reply(u" "_qs + t + u" "_qs);
    });
    // Three blanks end up between w40 and w41: the padding after the first answer, the separator,
    // and the padding before the second answer.
    EXPECT_EQ(test::awaitThrowing(BoundedRefinementProvider(padded).refine(wordsText(41))),
              u" "_qs + wordsText(40) + u" "_qs + u" "_qs + u" w41 "_qs);
}

TEST(BoundedRefinementProvider, CancellationBetweenPiecesEndsWithoutPartialText) {
    const QString text = wordsText(120);
    std::stop_source source;
    auto base = std::make_shared<FakeRefinementProvider>();
    // The stop is requested while the first piece is being answered. The fake still returns that
    // answer, so it is the check before the second piece that ends the run.
    base->onCall = [&](int call, std::stop_token) {
        if (call == 0)
            source.request_stop();
    };
    EXPECT_THROW(test::awaitThrowing(BoundedRefinementProvider(base).refine(text, source.get_token())),
                 CancellationError);
    // The first answer had arrived, but it is dropped with the exception instead of being returned
    // as partial text.
    EXPECT_EQ(base->calls.size(), 1);

    // Already cancelled: no piece is sent.
    auto untouched = std::make_shared<FakeRefinementProvider>();
    // A stop source cannot be reset, so its token is already stopped when this run begins.
    EXPECT_THROW(test::awaitThrowing(BoundedRefinementProvider(untouched).refine(text, source.get_token())),
                 CancellationError);
    EXPECT_TRUE(untouched->calls.isEmpty());

    // One piece: no cancellation check of its own; the base decides.
    auto single = std::make_shared<FakeRefinementProvider>();
    // The token is stopped here too, but this fake ignores it and answers, so the text comes back
    // refined.
    EXPECT_EQ(
        test::awaitThrowing(BoundedRefinementProvider(single).refine(u"short text"_qs, source.get_token())),
        u"SHORT TEXT"_qs);
}

TEST(BoundedRefinementProvider, CancellationFromTheBaseIsPassedOnAtOnce) {
    // The second call reports a cancellation instead of an error. It must not be treated as a
    // failed piece, which would keep its words and go on to the third.
    auto base = std::make_shared<FakeRefinementProvider>(u"base"_qs, [](const QString& t, int call) {
        return call == 1 ? FakeRefinementProvider::Reply(FakeRefinementProvider::Cancel{})
                         : FakeRefinementProvider::Reply(t);
    });
    EXPECT_THROW(test::awaitThrowing(BoundedRefinementProvider(base).refine(wordsText(120))),
                 CancellationError);
    // The third piece is never sent.
    EXPECT_EQ(base->calls.size(), 2);
}

TEST(BoundedRefinementProvider, NextPieceStartsOnlyAfterThePreviousAnswer) {
    test::Gate gate;
    auto base = std::make_shared<FakeRefinementProvider>();
    base->gate = &gate;
    BoundedRefinementProvider bounded(base);
    // The task runs up to the gate before anything awaits it, so the first call is already waiting
    // when the loop starts.
    auto task = bounded.refine(wordsText(85));
    for (int piece = 0; piece < 3; ++piece) {
        // Exactly one call may wait at a time; a provider that sent the pieces together would show
        // three here.
        ASSERT_EQ(gate.waiting(), 1u) << "piece " << piece;
        EXPECT_EQ(base->calls.size(), piece + 1);
        // Releasing the call lets the task run on to the next piece before releaseOne() returns,
        // so the next round finds the new call without an event loop.
        gate.releaseOne();
    }
    EXPECT_EQ(base->maxInFlight, 1);
    // All three calls have been released by now, so nothing is left to hold the task back.
    EXPECT_EQ(test::awaitThrowing(std::move(task)), wordsText(85).toUpper());
}
