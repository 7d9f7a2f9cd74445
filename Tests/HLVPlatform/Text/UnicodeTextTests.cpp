/*
 * Checks how text is cut into user-perceived characters and words, trimmed, classified, compared
 * and upper-cased by Unicode rules rather than by single UTF-16 units. Most tests are tables of
 * input and expected result, many of them mixing precomposed letters with letters followed by a
 * combining mark. Functions that return views into their input are compared through copies made
 * while that input is still alive.
 */
#include "HLVPlatform/Text/UnicodeText.h"

#include <QStringList>

#include <gtest/gtest.h>

using namespace hlv;
namespace ut = hlv::UnicodeText;

namespace {

// Copies the views into strings so that a whole result can be compared with an expected list. The
// text the views point into must still exist when this runs.
QStringList toList(const std::vector<QStringView>& views) {
    QStringList out;
    for (QStringView v : views)
        out << v.toString();
    return out;
}

} // namespace

TEST(UnicodeText, GraphemesKeepClustersWhole) {
    struct Case {
        QString text;
        QStringList expected;
    } cases[] = {
        {QString(), {}},
        {u"ab"_qs, {u"a"_qs, u"b"_qs}},
        {u"e\u0301x"_qs, {u"e\u0301"_qs, u"x"_qs}},     // combining acute stays with its letter
        {u"a\r\nb"_qs, {u"a"_qs, u"\r\n"_qs, u"b"_qs}}, // CR LF is one character
        {u"\U0001F44D\U0001F3FD!"_qs, {u"\U0001F44D\U0001F3FD"_qs, u"!"_qs}}, // emoji with skin tone
        {u"\U0001F1F7\U0001F1FA"_qs, {u"\U0001F1F7\U0001F1FA"_qs}},           // flag: two regional indicators
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toList(ut::graphemes(c.text)), c.expected) << c.text.toStdString();
        // The count has to agree with the number of pieces from graphemes(), down to 0 for an
        // empty text.
        EXPECT_EQ(ut::graphemeCount(c.text), c.expected.size());
    }
}

TEST(UnicodeText, WordsSplitOnEveryWhiteSpaceCharacter) {
    struct Case {
        QString text;
        QStringList expected;
    } cases[] = {
        {QString(), {}},
        {u"   \n\t "_qs, {}},
        {u"  hello   world \n"_qs, {u"hello"_qs, u"world"_qs}},
        {u"a\u00A0b\u2003c\u3000d\u0085e\u2028f"_qs, {u"a"_qs, u"b"_qs, u"c"_qs, u"d"_qs, u"e"_qs, u"f"_qs}},
        {u"a\r\nb"_qs, {u"a"_qs, u"b"_qs}},
        // Zero-width space is not White_Space: it does not split.
        {u"a\u200Bb"_qs, {u"a\u200Bb"_qs}},
        {u"«Привет», мир!"_qs, {u"«Привет»,"_qs, u"мир!"_qs}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(toList(ut::words(c.text)), c.expected) << c.text.toStdString();
}

TEST(UnicodeText, WordRangesPointIntoTheText) {
    const QString text = u"  one\n\ntwo "_qs;
    const auto ranges = ut::wordRanges(text);
    ASSERT_EQ(ranges.size(), 2u);
    // Offsets count from the start of the text and the end is not included: two blanks put "one"
    // at 2 to 5, and the two line breaks at 5 and 6 put "two" at 7 to 10. The empty stretch
    // between the line breaks yields no range.
    EXPECT_EQ(ranges[0], (ut::TextRange{2, 5}));
    EXPECT_EQ(ranges[1], (ut::TextRange{7, 10}));
}

TEST(UnicodeText, TrimmedRemovesWhiteSpaceAndLineBreaksAtBothEnds) {
    // Only the ends are cut, so the blank between a and b stays. The result becomes a string
    // within the same statement, while the temporary argument is still alive.
    EXPECT_EQ(ut::trimmed(u" \n\t a b \u00A0\r\n"_qs).toString(), u"a b"_qs);
    EXPECT_EQ(ut::trimmed(u"   "_qs).toString(), QString());
    EXPECT_EQ(ut::trimmed(u"x"_qs).toString(), u"x"_qs);
}

TEST(UnicodeText, CharacterProperties) {
    struct Case {
        QString character;
        bool letter, upper, lower, punctuation;
    } cases[] = {
        {u"a"_qs, true, false, true, false},
        {u"Я"_qs, true, true, false, false},
        {u"ß"_qs, true, false, true, false},
        {u"E\u0301"_qs, true, true, false, false}, // decomposed É
        {u"e\u0301"_qs, true, false, true, false}, // decomposed é
        {u"7"_qs, false, false, false, false},
        {u","_qs, false, false, false, true},
        {u"—"_qs, false, false, false, true},
        {u"«"_qs, false, false, false, true},
        {u"_"_qs, false, false, false, true},  // connector punctuation
        {u"$"_qs, false, false, false, false}, // symbols are not punctuation
        {u"+"_qs, false, false, false, false},
        {u"%"_qs, false, false, false, true},        // per cent is Po
        {u"!\u0301"_qs, false, false, false, false}, // a combining mark is not punctuation
        {u"中"_qs, true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.character.toStdString());
        EXPECT_EQ(ut::isLetter(c.character), c.letter);
        // Upper and lower are not opposites: "中" is a letter for which both are false, so neither
        // can be derived from the other.
        EXPECT_EQ(ut::isUppercase(c.character), c.upper);
        EXPECT_EQ(ut::isLowercase(c.character), c.lower);
        EXPECT_EQ(ut::isPunctuation(c.character), c.punctuation);
    }
}

// Equality must ignore case and the way an accent is encoded at the same time, as the "CAFÉ" row
// needs both. It must not ignore the accent itself: "ё" differs from "е", and "cafe" from "café".
TEST(UnicodeText, CaseInsensitiveCanonicalEquality) {
    struct Case {
        QString a, b;
        bool equal;
    } cases[] = {
        {u"Hello"_qs, u"hello"_qs, true},
        {u"caf\u00E9"_qs, u"cafe\u0301"_qs, true}, // precomposed vs decomposed
        {u"CAF\u00C9"_qs, u"cafe\u0301"_qs, true},
        {u"Straße"_qs, u"STRASSE"_qs, true}, // full folding
        {u"ПРИВЕТ"_qs, u"привет"_qs, true},
        {u"ё"_qs, u"е"_qs, false},
        {u"cafe"_qs, u"café"_qs, false},
        {QString(), QString(), true},
        {u"ﬁ"_qs, u"fi"_qs, true}, // ligature folds to its letters
    };
    for (const Case& c : cases)
        EXPECT_EQ(ut::equalsIgnoringCase(c.a, c.b), c.equal)
            << c.a.toStdString() << " / " << c.b.toStdString();
}

TEST(UnicodeText, UpperCasingUsesFullMappingWithoutLocale) {
    EXPECT_EQ(ut::uppercased(u"ß"_qs), u"SS"_qs);
    EXPECT_EQ(ut::uppercased(u"i"_qs), u"I"_qs); // no Turkish dotted capital
    EXPECT_EQ(ut::uppercased(u"ŉ"_qs), u"\u02BCN"_qs);
    // Only the first character changes, yet the text may grow: "ß" becomes "SS", not "Ss", and the
    // later "ß" stays as it is.
    EXPECT_EQ(ut::uppercasingFirstCharacter(u"ßtraße"_qs), u"SStraße"_qs);
    EXPECT_EQ(ut::uppercasingFirstCharacter(u"e\u0301cole"_qs), u"E\u0301cole"_qs);
    // A text that starts with a mark is left alone; the function does not search on for the first
    // letter.
    EXPECT_EQ(ut::uppercasingFirstCharacter(u", я"_qs), u", я"_qs);
    EXPECT_EQ(ut::uppercasingFirstCharacter(QString()), QString());
}
