#include "HLVPrototype/Refinement/PersonalVocabulary.h"

#include <gtest/gtest.h>

using namespace hlv;

TEST(PersonalVocabulary, AppliesRules) {
    struct Case {
        QString vocabulary, input, expected;
    } cases[] = {
        {u"postgresql = PostgreSQL"_qs, u"I use Postgresql and POSTGRESQL"_qs,
         u"I use PostgreSQL and PostgreSQL"_qs},
        {u"postgresql = PostgreSQL"_qs, u"postgresqlx _postgresql 1postgresql"_qs,
         u"postgresqlx _postgresql 1postgresql"_qs},
        {u"postgresql = PostgreSQL"_qs, u"(postgresql)."_qs, u"(PostgreSQL)."_qs},
        // In order, each on the result of the previous.
        {u"a = b\nb = c"_qs, u"a"_qs, u"c"_qs},
        {u"b = c\na = b"_qs, u"a"_qs, u"b"_qs},
        // Pattern characters are matched literally.
        {u"node.js = Node.js"_qs, u"node.js nodexjs"_qs, u"Node.js nodexjs"_qs},
        {u"c++ = C++"_qs, u"I write c++ daily"_qs, u"I write C++ daily"_qs},
        {u"(x) = y"_qs, u"(x) x"_qs, u"y x"_qs},
        // A blank in the spoken form matches exactly one blank.
        {u"new york = New York"_qs, u"new york, new  york"_qs, u"New York, new  york"_qs},
        // Cutting at the equals sign.
        {u"a==b"_qs, u"a"_qs, u"=b"_qs},
        {u"=a=b"_qs, u"a"_qs, u"b"_qs},
        {u"a=\n=a\na =   \nno equals sign"_qs, u"a"_qs, u"a"_qs},
        // Blanks around the forms do not matter; CR of a CRLF line goes with them.
        {u"teh=the"_qs, u"teh cat"_qs, u"the cat"_qs},
        {u"teh   =   the"_qs, u"teh cat"_qs, u"the cat"_qs},
        {u"teh = the\r\n\n\nfoo = bar\r"_qs, u"teh foo"_qs, u"the bar"_qs},
        // Case-insensitive over Cyrillic; the written form keeps its case.
        {u"гугл = Google"_qs, u"Гугл и ГУГЛ, гуглить"_qs, u"Google и Google, гуглить"_qs},
        // The written form is literal.
        {u"price = $1"_qs, u"the price"_qs, u"the $1"_qs},
        {u"dir = C:\\Temp\\$0"_qs, u"open dir"_qs, u"open C:\\Temp\\$0"_qs},
        {u"x = \\"_qs, u"x"_qs, u"\\"_qs},
        {QString(), u"unchanged"_qs, u"unchanged"_qs},
        {u"\n\n"_qs, u"unchanged"_qs, u"unchanged"_qs},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PersonalVocabulary::apply(c.vocabulary, c.input), c.expected)
            << c.vocabulary.toStdString() << " | " << c.input.toStdString();
}
