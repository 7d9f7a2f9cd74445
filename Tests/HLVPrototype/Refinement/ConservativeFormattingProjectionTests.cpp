#include "HLVPrototype/Refinement/ConservativeFormattingProjection.h"

#include <gtest/gtest.h>

using namespace hlv;
using Projection = ConservativeFormattingProjection;

namespace {

struct ProjectionCase {
    QString original;
    QString candidate;
    std::optional<QString> expected;
};

std::string show(const std::optional<QString>& s) {
    return s ? "\"" + s->toStdString() + "\"" : "none";
}

} // namespace

TEST(ConservativeFormattingProjection, TakesOnlyPunctuationAndRaisedCase) {
    const ProjectionCase cases[] = {
        {u"hello world"_qs, u"Hello, world."_qs, u"Hello, world."_qs},
        // An empty candidate run never removes recognised punctuation.
        {u"yes,"_qs, u"Yes"_qs, u"Yes,"_qs},
        // A lower-case candidate never lowers a recognised letter.
        {u"Hello"_qs, u"hello."_qs, u"Hello."_qs},
        // Only the first letter is ever touched.
        {u"iPhone"_qs, u"IPhone"_qs, u"IPhone"_qs},
        {u"eBay"_qs, u"Ebay"_qs, u"EBay"_qs},
        {u"ebay"_qs, u"EBAY"_qs, u"Ebay"_qs},
        // A dropped word stays, unpaired.
        {u"um hello"_qs, u"Hello."_qs, u"um Hello."_qs},
        // On a tie the later recognised word is paired.
        {u"a a"_qs, u"A."_qs, u"a A."_qs},
        // An added candidate word is dropped.
        {u"one two three"_qs, u"One, two, three, four."_qs, u"One, two, three,"_qs},
        // A reworded word keeps its recognised spelling and takes the candidate's punctuation.
        {u"i think its fine"_qs, u"I think it's fine."_qs, u"I think its fine."_qs},
        // Precomposed and decomposed é are the same word; the recognised form is kept.
        {u"caf\u00E9 ouvert"_qs, u"Cafe\u0301 ouvert."_qs, u"Caf\u00E9 ouvert."_qs},
        {u"cafe\u0301 ouvert"_qs, u"Caf\u00E9, ouvert!"_qs, u"Cafe\u0301, ouvert!"_qs},
        // Full case folding: Straße matches STRASSE; an all-capital candidate raises only the first letter.
        {u"straße frei"_qs, u"STRASSE frei."_qs, u"Straße frei."_qs},
        // ß raised to upper case becomes SS.
        {u"ßa"_qs, u"SSA!"_qs, u"SSa!"_qs},
        // White space of the recognised text collapses to single blanks, nothing at the ends.
        {u"  hello  \n world\t"_qs, u"Hello world"_qs, u"Hello world"_qs},
        // Cyrillic with guillemets.
        {u"привет мир"_qs, u"«Привет», мир!"_qs, u"«Привет», мир!"_qs},
        {u"«привет» мир"_qs, u"Привет мир."_qs, u"«Привет» мир."_qs},
        // Punctuation-only words.
        {u"—"_qs, u"—"_qs, u"—"_qs},
        {u"— yes"_qs, u"Well, yes."_qs, u"—, yes."_qs},
        {u"well — yes"_qs, u"Well, yes."_qs, u"Well, — yes."_qs},
        // Symbols and digits belong to the core.
        {u"price $5 now"_qs, u"Price: $5, now."_qs, u"Price: $5, now."_qs},
        {u"three 3"_qs, u"Three: 3."_qs, u"Three: 3."_qs},
        // Per-cent signs are symbols too, though Unicode files them under punctuation.
        {u"rose by 50%"_qs, u"Rose by 50,"_qs, u"Rose by 50%,"_qs},
        {u"only 5\uFF05 left"_qs, u"Only 5, left."_qs, u"Only 5\uFF05, left."_qs},
        // A letter later in the core is raised when the core opens with a non-letter.
        {u"5g network"_qs, u"5G network."_qs, u"5G network."_qs},
        {u"'til dawn"_qs, u"'Til dawn."_qs, u"'Til dawn."_qs},
    };
    for (const ProjectionCase& c : cases) {
        const auto actual = Projection::project(c.original, c.candidate);
        EXPECT_EQ(actual, c.expected)
            << c.original.toStdString() << " | " << c.candidate.toStdString() << " -> " << show(actual);
    }
}

TEST(ConservativeFormattingProjection, SignsTouchingAWordAreNeverSwappedOrDropped) {
    const ProjectionCase cases[] = {
        // The model swaps or drops a sign that is part of the word: the recognised word stays.
        {u"tag @john now"_qs, u"Tag #john now."_qs, u"Tag @john now."_qs},
        {u"use #tag here"_qs, u"Use @tag here."_qs, u"Use #tag here."_qs},
        {u"i like c#"_qs, u"I like C."_qs, u"I like C#."_qs},
        {u"the __init__ method"_qs, u"The 'init' method."_qs, u"The '__init__' method."_qs},
        {u"see §5 now"_qs, u"See (5) now."_qs, u"See (§5) now."_qs},
        {u"about 5′ tall"_qs, u"About 5, tall."_qs, u"About 5′, tall."_qs},
        {u"price *note"_qs, u"Price: note."_qs, u"Price: *note."_qs},
        {u"write to a/"_qs, u"Write to a."_qs, u"Write to a/."_qs},
        // Unchanged signs pair exactly; punctuation between the words is still the model's.
        {u"tag @john now"_qs, u"Tag, @john, now."_qs, u"Tag, @john, now."_qs},
        {u"learn c++ and/or c# today"_qs, u"Learn C++ and/or C#, today!"_qs,
         u"Learn C++ and/or C#, today!"_qs},
        {u"me & you"_qs, u"Me & you."_qs, u"Me & you."_qs},
        {u"up 50% now"_qs, u"Up (50%) now."_qs, u"Up (50%) now."_qs},
        {u"#tag"_qs, u"\"#tag\"."_qs, u"\"#tag\"."_qs},
    };
    for (const ProjectionCase& c : cases) {
        const auto actual = Projection::project(c.original, c.candidate);
        EXPECT_EQ(actual, c.expected)
            << c.original.toStdString() << " | " << c.candidate.toStdString() << " -> " << show(actual);
    }
}

TEST(ConservativeFormattingProjection, RefusesWithoutWordsOrWithTooFewExactPairs) {
    const ProjectionCase cases[] = {
        {QString(), u"Hello."_qs, std::nullopt},
        {u"hello"_qs, QString(), std::nullopt},
        {u" \n\t "_qs, u"Hello."_qs, std::nullopt},
        {u"hello"_qs, u"   "_qs, std::nullopt},
        // A merged word pairs as a substitution: 0 exact pairs, 2 × 0 < 1.
        {u"hello world"_qs, u"Hello-world."_qs, std::nullopt},
        // Punctuation inside the core makes the cores differ.
        {u"12.5"_qs, u"12,5"_qs, std::nullopt},
        // Two words against three need at least one exact pair.
        {u"red car"_qs, u"A blue bus."_qs, std::nullopt},
        {u"red car"_qs, u"A red bus."_qs, u"red car."_qs},
        // Four against four need two.
        {u"one two three four"_qs, u"One, 2, 3, 4."_qs, std::nullopt},
        {u"one two three four"_qs, u"One, two, 3, 4."_qs, u"One, two, three, four."_qs},
        // A complete rewrite is refused.
        {u"привет как дела"_qs, u"Hello, how are you?"_qs, std::nullopt},
    };
    for (const ProjectionCase& c : cases) {
        const auto actual = Projection::project(c.original, c.candidate);
        EXPECT_EQ(actual, c.expected)
            << c.original.toStdString() << " | " << c.candidate.toStdString() << " -> " << show(actual);
    }
}

TEST(ConservativeFormattingProjection, TokensSplitPunctuationRunsFromTheCore) {
    struct Case {
        QString word, leading, core, trailing;
    } cases[] = {
        {u"«Привет»,"_qs, u"«"_qs, u"Привет"_qs, u"»,"_qs},
        {u"—"_qs, u"—"_qs, QString(), QString()},
        {u"...!?"_qs, u"...!?"_qs, QString(), QString()},
        {u"(a.b)"_qs, u"("_qs, u"a.b"_qs, u")"_qs},
        {u"$5."_qs, QString(), u"$5"_qs, u"."_qs},
        {u"(50%)."_qs, u"("_qs, u"50%"_qs, u")."_qs},
        {u"%"_qs, QString(), u"%"_qs, QString()},
        {u"2\u2030,"_qs, QString(), u"2\u2030"_qs, u","_qs},
        {u"word"_qs, QString(), u"word"_qs, QString()},
        {u"@john,"_qs, QString(), u"@john"_qs, u","_qs},
        {u"(#tag)"_qs, u"("_qs, u"#tag"_qs, u")"_qs},
        {u"__init__."_qs, QString(), u"__init__"_qs, u"."_qs},
        {u"\"e\u0301\""_qs, u"\""_qs, u"e\u0301"_qs, u"\""_qs},
    };
    for (const Case& c : cases) {
        const Projection::Token token(c.word);
        EXPECT_EQ(token.leading, c.leading) << c.word.toStdString();
        EXPECT_EQ(token.core, c.core) << c.word.toStdString();
        EXPECT_EQ(token.trailing, c.trailing) << c.word.toStdString();
        EXPECT_EQ(token.leading + token.core + token.trailing, c.word);
    }
}

TEST(ConservativeFormattingProjection, AlignmentPairsSubstitutionsAndSkipsInsertions) {
    auto toks = [](std::initializer_list<const char16_t*> words) {
        std::vector<Projection::Token> out;
        for (const char16_t* w : words)
            out.emplace_back(QString::fromUtf16(w));
        return out;
    };
    using Pairing = std::vector<std::optional<std::size_t>>;
    EXPECT_EQ(Projection::alignment({}, toks({u"a"})), Pairing{});
    EXPECT_EQ(Projection::alignment(toks({u"a"}), {}), (Pairing{std::nullopt}));
    EXPECT_EQ(Projection::alignment(toks({u"a", u"b", u"c"}), toks({u"x", u"a", u"b", u"c"})),
              (Pairing{1, 2, 3}));
    EXPECT_EQ(Projection::alignment(toks({u"a", u"b", u"c"}), toks({u"a", u"c"})),
              (Pairing{0, std::nullopt, 1}));
    EXPECT_EQ(Projection::alignment(toks({u"a", u"b"}), toks({u"a", u"z"})), (Pairing{0, 1}));
    EXPECT_EQ(Projection::alignment(toks({u"a", u"a"}), toks({u"A."})), (Pairing{std::nullopt, 0}));
}

TEST(ConservativeFormattingProjection, CapitalisationOnlyRaisesTheFirstLetter) {
    struct Case {
        QString core, candidate, expected;
    } cases[] = {
        {u"hello"_qs, u"Hello"_qs, u"Hello"_qs},
        {u"hello"_qs, u"hello"_qs, u"hello"_qs},
        {u"Hello"_qs, u"hello"_qs, u"Hello"_qs},
        {u"hello"_qs, u"123"_qs, u"hello"_qs}, // candidate without a letter
        {u"123"_qs, u"Abc"_qs, u"123"_qs},     // recognised core without a letter
        {QString(), u"A"_qs, QString()},
        {u"éa"_qs, u"Éa"_qs, u"Éa"_qs},
        {u"e\u0301a"_qs, u"E\u0301a"_qs, u"E\u0301a"_qs},
        {u"ßx"_qs, u"Sx"_qs, u"SSx"_qs},
        {u"中文"_qs, u"Abc"_qs, u"中文"_qs}, // a caseless letter stays
        {u"1st"_qs, u"1St"_qs, u"1St"_qs},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Projection::capitalizedLikeCandidate(c.core, c.candidate), c.expected)
            << c.core.toStdString();
}
