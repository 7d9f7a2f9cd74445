/*
 * Exercises pattern compiling, matching, replacing and escaping with small inputs whose results
 * are written out in full. Patterns go in by two ways: compile() gives nothing and a reason for a
 * bad one, while the constructor always yields an object that may be invalid. The two escaping
 * helpers are checked by a round trip: an escaped pattern must match just its own source text, and
 * an escaped template must insert just its own source text.
 */
#include "HLVPlatform/Text/RegularExpression.h"

#include <gtest/gtest.h>

#include <optional>

using namespace hlv;

TEST(RegularExpression, BadPatternGivesNothingWithAReason) {
    QString reason;
    EXPECT_FALSE(RegularExpression::compile(u"(unclosed"_qs, &reason));
    EXPECT_FALSE(reason.isEmpty());
    // The reason pointer may be left out. The look-behind here is the same word boundary that the
    // Cyrillic test relies on.
    EXPECT_TRUE(RegularExpression::compile(u"(?i)(?<![\\p{L}\\p{N}_])ok"_qs));
}

TEST(RegularExpression, ReplaceAllUsesTemplates) {
    const auto re = RegularExpression::compile(u"\\s+([,.])"_qs);
    ASSERT_TRUE(re);
    // The match covers the blanks and the mark after them, and $1 puts back only the mark, so " ,"
    // becomes "," and "  ." becomes ".".
    EXPECT_EQ(re->replaceAll(u"a , b  ."_qs, u"$1"_qs), u"a, b."_qs);
    EXPECT_EQ(re->replaceAll(u"none"_qs, u"$1"_qs), u"none"_qs);
}

TEST(RegularExpression, CaseInsensitiveWholeWordOverCyrillic) {
    const auto re = RegularExpression::compile(u"(?i)(?<![\\p{L}\\p{N}_])ну(?![\\p{L}\\p{N}_])"_qs);
    ASSERT_TRUE(re);
    // In "нуль" the look-ahead meets the letter л, and in "ну_" it meets the underscore, so both
    // stay. "НУ" is replaced because (?i) folds case outside ASCII too.
    EXPECT_EQ(re->replaceAll(u"Ну нуль ну_ НУ"_qs, u"X"_qs), u"X нуль ну_ X"_qs);
}

TEST(RegularExpression, EscapedPatternMatchesItselfLiterally) {
    const QString literals[] = {
        u"node.js"_qs,   u"a+b*c?"_qs,   u"(x)[y]{z}"_qs, u"^$|\\"_qs,      u"new york"_qs,
        u"a#b-c&d~e"_qs, u"C++ / C#"_qs, u"\\Q\\E"_qs,    u"привет.мир"_qs, u"e\u0301"_qs,
    };
    for (const QString& literal : literals) {
        SCOPED_TRACE(literal.toStdString());
        const auto re = RegularExpression::compile(RegularExpression::escapedPattern(literal));
        ASSERT_TRUE(re);
        // The brackets show the extent of the match: one that was too short would leave part of
        // the literal between them, and one that was too long would swallow a bracket.
        EXPECT_EQ(re->replaceAll(u"<"_qs + literal + u">"_qs, u"#"_qs), u"<#>"_qs);
    }
    // Pattern characters lose their meaning.
    const auto dot = RegularExpression::compile(RegularExpression::escapedPattern(u"node.js"_qs));
    EXPECT_FALSE(dot->containsMatch(u"nodexjs"_qs));
}

TEST(RegularExpression, EscapedPatternQuotesTheBlank) {
    EXPECT_EQ(RegularExpression::escapedPattern(u"you know"_qs), u"you\\ know"_qs);
    EXPECT_EQ(RegularExpression::escapedPattern(u"abc123"_qs), u"abc123"_qs);
    EXPECT_EQ(RegularExpression::escapedPattern(u"a.b"_qs), u"a\\.b"_qs);
}

TEST(RegularExpression, EscapedTemplateInsertsLiterally) {
    const auto re = RegularExpression::compile(u"(x)"_qs);
    ASSERT_TRUE(re);
    const QString literals[] = {u"$1"_qs, u"\\"_qs, u"\\1 $0 $$"_qs, u"plain"_qs, u"a\\$b"_qs};
    for (const QString& literal : literals)
        EXPECT_EQ(re->replaceAll(u"[x]"_qs, RegularExpression::escapedTemplate(literal)),
                  u"["_qs + literal + u"]"_qs)
            << literal.toStdString();
}

TEST(RegularExpression, WholeFirstAndEveryMatch) {
    using Span = RegularExpression::Span;
    struct Row {
        const char16_t* pattern;
        const char16_t* text;
        bool whole;
        std::optional<Span> first;
        QStringList all;
    };
    const Row rows[] = {
        {u"\\d+(?:[.,]\\d+)*",
         u"1,5 and 20.25.3 and ٣٤",
         false,
         Span{0, 3},
         {u"1,5"_qs, u"20.25.3"_qs, u"٣٤"_qs}},
        {u"[0-9a-f]{4}", u"beef", true, Span{0, 4}, {u"beef"_qs}},
        {u"[0-9a-f]{4}", u"beef\n", false, Span{0, 4}, {u"beef"_qs}},
        {u"(?s)<t>.*?</t>", u"a<t>x\ny</t>b<t></t>", false, Span{1, 11}, {u"<t>x\ny</t>"_qs, u"<t></t>"_qs}},
        {u"^[ \\t]*[0-9]{1,9}(?=[.)])", u" \t12) x", false, Span{0, 4}, {u" \t12"_qs}},
        {u"x", u"", false, std::nullopt, {}},
        // A pattern that does not compile matches nothing.
        {u"(unclosed", u"(unclosed", false, std::nullopt, {}},
    };
    for (const Row& row : rows) {
        // The constructor is used instead of compile() so that the row with the broken pattern can
        // go through the same four checks.
        const RegularExpression re{QString::fromUtf16(row.pattern)};
        const QString text = QString::fromUtf16(row.text);
        SCOPED_TRACE(re.pattern().toStdString() + " on " + text.toStdString());
        // "beef\n" is the telling row: the pattern is found at its start, but the trailing line
        // break keeps the match from being whole.
        EXPECT_EQ(re.matchesWhole(text), row.whole);
        // A Span holds the start and the end, with the end not included: "<t>x\ny</t>" starts at
        // 1, is 10 units long, and so gives {1, 11}.
        EXPECT_EQ(re.firstMatch(text), row.first);
        EXPECT_EQ(re.containsMatch(text), row.first.has_value());
        EXPECT_EQ(re.allMatches(text), row.all);
    }
    const RegularExpression broken(u"(unclosed"_qs);
    EXPECT_FALSE(broken.isValid());
    // An invalid expression hands the text back unchanged, even when the text equals the pattern.
    EXPECT_EQ(broken.replaceAll(u"(unclosed"_qs, u"x"_qs), u"(unclosed"_qs);
}
