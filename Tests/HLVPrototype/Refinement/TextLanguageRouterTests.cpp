/*
 * Checks how a text is sorted into russian, english, mixed or none by the script of its words, and
 * how the routing provider then picks one of three slots. A recognizer with a fixed answer and a
 * call counter makes the mixed cases predictable, while one test runs the CLD2 recognizer on real
 * sentences. The provider tests put fakes into the slots. A fake answers in capitals by default
 * and records the texts it was given, so the result and the call lists together show which slot
 * was used and that the others were left alone.
 */
#include "HLVPrototype/Refinement/AutomaticLanguageRefinementProvider.h"
#include "HLVPrototype/Refinement/TextLanguageRouter.h"

#include "AwaitThrowing.h"
#include "FakeRefinementProvider.h"
#include "TestSupport/TestHelpers.h"

#include <gtest/gtest.h>

using namespace hlv;
using hlv::test::FakeRefinementProvider;

namespace {

// Answers a fixed language and counts how often it was asked.
class FixedRecognizer final : public DominantLanguageRecognizer {
public:
    // Passing std::nullopt makes a recognizer that has no opinion, which is a case of its own for
    // classify.
    explicit FixedRecognizer(std::optional<QString> answer) : m_answer(std::move(answer)) {}
    std::optional<QString> dominantLanguage(const QString&) const override {
        // The count is mutable because the interface method is const; the tests read it to learn
        // whether a text reached the recognizer at all.
        ++asked;
        return m_answer;
    }
    mutable int asked = 0;

private:
    std::optional<QString> m_answer;
};

// Turns the enum into a word, so that a failed comparison prints "mixed" against "russian" instead
// of raw values. The switch has no default label, which lets the compiler warn when an enumerator
// is added without a name here.
const char* name(RefinementLanguage l) {
    switch (l) {
    case RefinementLanguage::russian:
        return "russian";
    case RefinementLanguage::english:
        return "english";
    case RefinementLanguage::mixed:
        return "mixed";
    case RefinementLanguage::none:
        return "none";
    }
    // Reached just for a value outside the enumerators handled above.
    return "?";
}

} // namespace

// Words are counted per script. A text with no word of either script is none, one with Latin words
// alone is english, and Cyrillic words win when they are at least as many as the Latin ones. Where
// Latin words outnumber them the recognizer is asked; here it answers "en", so those rows come out
// as mixed.
TEST(TextLanguageRouter, ClassifiesByScriptLetters) {
    const FixedRecognizer notRussian(u"en"_qs);
    struct Case {
        QString text;
        RefinementLanguage expected;
    } cases[] = {
        {QString(), RefinementLanguage::none},
        {u"   "_qs, RefinementLanguage::none},
        {u"42 %"_qs, RefinementLanguage::none},
        {u"café crème"_qs, RefinementLanguage::english}, // ASCII letters count, é and è do not
        {u"éàü"_qs, RefinementLanguage::none},
        {u"Ωμέγα"_qs, RefinementLanguage::none}, // Greek is neither
        {u"中文 123"_qs, RefinementLanguage::none},
        {u"Привет, мир"_qs, RefinementLanguage::russian},
        {u"Привіт, світе"_qs, RefinementLanguage::russian}, // Ukrainian
        {u"Здраво, ђаче"_qs, RefinementLanguage::russian},  // Serbian
        {u"\u0400"_qs, RefinementLanguage::russian},        // first Cyrillic code point
        {u"\u052F"_qs, RefinementLanguage::russian},        // last Cyrillic Supplement code point
        {u"\u03FF"_qs, RefinementLanguage::none},           // just below the range (Greek)
        {u"\u0530 \u1C80"_qs, RefinementLanguage::none},    // just above; Cyrillic Extended-C is outside
        {u"@ Z a z"_qs, RefinementLanguage::english},
        {u"[`{"_qs, RefinementLanguage::none},             // neighbours of the ASCII letter ranges
        {u"Привет hello"_qs, RefinementLanguage::russian}, // 1 against 1: a tie goes to Russian
        {u"Привет hello world"_qs, RefinementLanguage::mixed},
        {u"Привет мир hello"_qs, RefinementLanguage::russian},
        {u"Tesla-Модель hello"_qs, RefinementLanguage::mixed}, // the mixed word counts for both: 1 against 2
        {u"Tesla-Модель привет"_qs, RefinementLanguage::russian},
        {u"Привет 123 456 hello"_qs, RefinementLanguage::russian}, // digit words count for neither
    };
    // Comparing names and streaming the text tells which row failed, as the rows have no label of
    // their own.
    for (const Case& c : cases)
        EXPECT_EQ(name(TextLanguageRouter::classify(c.text, notRussian)), name(c.expected))
            << c.text.toStdString();
}

// The text has one Cyrillic word against three Latin ones, so the counts alone cannot make it
// russian. "ru" from the recognizer turns it into russian, while "en" and no answer both leave it
// mixed.
TEST(TextLanguageRouter, RecogniserDecidesMixedTextsOnlyWhenItSaysRussian) {
    const QString latinHeavy = u"Привет hello world again"_qs;
    const FixedRecognizer russian(u"ru"_qs);
    const FixedRecognizer english(u"en"_qs);
    const FixedRecognizer silent(std::nullopt);
    EXPECT_EQ(TextLanguageRouter::classify(latinHeavy, russian), RefinementLanguage::russian);
    EXPECT_EQ(TextLanguageRouter::classify(latinHeavy, english), RefinementLanguage::mixed);
    EXPECT_EQ(TextLanguageRouter::classify(latinHeavy, silent), RefinementLanguage::mixed);
    // Single-script texts never ask.
    EXPECT_EQ(TextLanguageRouter::classify(u"hello"_qs, russian), RefinementLanguage::english);
    // The recognizer would say "en" here, so the result also shows that its answer is not used for
    // a Cyrillic text.
    EXPECT_EQ(TextLanguageRouter::classify(u"привет"_qs, english), RefinementLanguage::russian);
    // One call each, from the mixed text: the single-script texts above passed the same two
    // recognizers and did not raise the counts.
    EXPECT_EQ(russian.asked, 1);
    EXPECT_EQ(english.asked, 1);
}

TEST(TextLanguageRouter, ScriptWordCounts) {
    using Counts = TextLanguageRouter::ScriptWordCounts;
    // A hyphen does not split a word, and a word with letters of both scripts adds one to each
    // count. The first number is the Cyrillic count, the second the Latin one.
    EXPECT_EQ(TextLanguageRouter::scriptWordCounts(u"Tesla-Модель"_qs), (Counts{1, 1}));
    // Runs of spaces and the line break act as separators and make no empty words; 42 has no
    // letters, so two Cyrillic words and one Latin word remain.
    EXPECT_EQ(TextLanguageRouter::scriptWordCounts(u"  привет\nмир  hello 42 "_qs), (Counts{2, 1}));
    EXPECT_EQ(TextLanguageRouter::scriptWordCounts(QString()), (Counts{0, 0}));
}

// Runs the real detector, on sentences long enough to give it something to decide by.
TEST(TextLanguageRouter, Cld2RecognisesRussianAndEnglish) {
    const Cld2LanguageRecognizer cld2;
    EXPECT_EQ(cld2.dominantLanguage(
                  u"Сегодня мы обсуждаем новый проект и его сроки, а также бюджет на следующий год."_qs),
              std::optional<QString>(u"ru"_qs));
    EXPECT_EQ(cld2.dominantLanguage(
                  u"Today we are discussing the new project and its deadlines, and the budget."_qs),
              std::optional<QString>(u"en"_qs));
    // An empty text gives no language rather than a default one, so callers have to handle the
    // missing answer.
    EXPECT_EQ(cld2.dominantLanguage(QString()), std::nullopt);
    // Mostly Russian with an English product name: the recogniser wins over the word counts.
    EXPECT_EQ(TextLanguageRouter::classify(
                  u"Я вчера купил новый iPhone Pro Max в магазине возле дома и очень доволен"_qs),
              RefinementLanguage::russian);
}

// The slots are passed in the order russian, english, multilingual. The recognizer answers "en",
// which keeps "Привет hello world" (1 against 2) mixed and so sends it to the multilingual slot.
TEST(AutomaticLanguageRefinementProvider, RoutesEachTextToItsSlot) {
    auto russian = std::make_shared<FakeRefinementProvider>(u"ru"_qs);
    auto english = std::make_shared<FakeRefinementProvider>(u"en"_qs);
    auto multi = std::make_shared<FakeRefinementProvider>(u"multi"_qs);
    auto recognizer = std::make_shared<FixedRecognizer>(u"en"_qs);
    AutomaticLanguageRefinementProvider router(u"automatic-language-routing-v1"_qs, russian, english, multi,
                                               recognizer);
    EXPECT_EQ(router.providerID(), u"automatic-language-routing-v1"_qs);

    EXPECT_EQ(test::awaitThrowing(router.refine(u"привет"_qs)), u"ПРИВЕТ"_qs);
    EXPECT_EQ(test::awaitThrowing(router.refine(u"hello"_qs)), u"HELLO"_qs);
    EXPECT_EQ(test::awaitThrowing(router.refine(u"Привет hello world"_qs)), u"ПРИВЕТ HELLO WORLD"_qs);
    // A text without Cyrillic or ASCII letters comes back as it is; the call lists below show that
    // it reached no slot.
    EXPECT_EQ(test::awaitThrowing(router.refine(u"42 %"_qs)), u"42 %"_qs);
    EXPECT_EQ(test::awaitThrowing(router.refine(QString())), QString());
    // Exact lists, so a text sent to two slots, or to the wrong one as well, fails here even if
    // the returned text is right.
    EXPECT_EQ(russian->calls, QStringList{u"привет"_qs});
    EXPECT_EQ(english->calls, QStringList{u"hello"_qs});
    EXPECT_EQ(multi->calls, QStringList{u"Привет hello world"_qs});
}

TEST(AutomaticLanguageRefinementProvider, EmptySlotsAndFallbacks) {
    auto multi = std::make_shared<FakeRefinementProvider>(u"multi"_qs);
    auto recognizer = std::make_shared<FixedRecognizer>(std::nullopt);
    // The slots as the coordinator fills them without SAGE: no russian, no english.
    AutomaticLanguageRefinementProvider router(u"automatic-language-routing-v1"_qs, nullptr, nullptr, multi,
                                               recognizer);
    EXPECT_EQ(test::awaitThrowing(router.refine(u"hello"_qs)),
              u"HELLO"_qs); // English falls back to multilingual
    EXPECT_EQ(test::awaitThrowing(router.refine(u"Привет мир"_qs)),
              u"Привет мир"_qs); // Russian is not sent to the fallback
    // The Russian text is missing from the list, so it came back untouched without a call to the
    // multilingual provider.
    EXPECT_EQ(multi->calls, QStringList{u"hello"_qs});

    // With no slot filled there is nothing to fall back on, and the text is returned as given.
    AutomaticLanguageRefinementProvider empty(u"x"_qs, nullptr, nullptr, nullptr, recognizer);
    EXPECT_EQ(test::awaitThrowing(empty.refine(u"hello"_qs)), u"hello"_qs);
}

// The router does not judge an answer: even a blank one is passed on, and it is the pipeline that
// replaces a blank refinement with the recognised text. An error or a cancellation ends in the
// original text instead of reaching the caller.
TEST(AutomaticLanguageRefinementProvider, AnswerPassesUnchangedAndFailuresKeepTheText) {
    using Reply = FakeRefinementProvider::Reply;
    struct Case {
        const char* name;
        Reply reply;
        QString expected;
    } cases[] = {
        {"answer", u"Hello."_qs, u"Hello."_qs},
        {"blank answer", u"  "_qs, u"  "_qs},
        {"error", HLVError::smartModelMissing(), u"hello"_qs},
        {"cancelled", FakeRefinementProvider::Cancel{}, u"hello"_qs},
    };
    for (const Case& c : cases) {
        // The reply is captured by reference to the table row, which outlives the fake made in
        // this round.
        auto multi =
            std::make_shared<FakeRefinementProvider>(u"m"_qs, [&](const QString&, int) { return c.reply; });
        // The real recognizer serves just to fill the parameter: "hello" has one script, so
        // classify does not ask it.
        AutomaticLanguageRefinementProvider router(u"r"_qs, nullptr, nullptr, multi, Cld2LanguageRecognizer::shared());
        EXPECT_EQ(test::awaitThrowing(router.refine(u"hello"_qs)), c.expected) << c.name;
    }
}
