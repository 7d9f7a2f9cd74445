#include "HLVPlatform/Text/RegularExpression.h"

#include <gtest/gtest.h>

using namespace hlv;

TEST(RegularExpression, BadPatternGivesNothingWithAReason) {
    QString reason;
    EXPECT_FALSE(RegularExpression::compile(u"(unclosed"_qs, &reason));
    EXPECT_FALSE(reason.isEmpty());
    EXPECT_TRUE(RegularExpression::compile(u"(?i)(?<![\\p{L}\\p{N}_])ok"_qs));
}

TEST(RegularExpression, ReplaceAllUsesTemplates) {
    const auto re = RegularExpression::compile(u"\\s+([,.])"_qs);
    ASSERT_TRUE(re);
    EXPECT_EQ(re->replaceAll(u"a , b  ."_qs, u"$1"_qs), u"a, b."_qs);
    EXPECT_EQ(re->replaceAll(u"none"_qs, u"$1"_qs), u"none"_qs);
}

TEST(RegularExpression, CaseInsensitiveWholeWordOverCyrillic) {
    const auto re = RegularExpression::compile(u"(?i)(?<![\\p{L}\\p{N}_])ну(?![\\p{L}\\p{N}_])"_qs);
    ASSERT_TRUE(re);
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
