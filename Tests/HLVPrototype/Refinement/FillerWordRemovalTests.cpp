#include "HLVPrototype/Refinement/FillerWordRemoval.h"

#include <gtest/gtest.h>

using namespace hlv;

TEST(FillerWordRemoval, RemovesFillersAndRepairsTheText) {
    struct Case {
        QString input, expected;
    } cases[] = {
        {u"Um, I think, you know, it works"_qs, u"I think, it works"_qs},
        {u"ну короче давай"_qs, u"Давай"_qs},
        {u"в   общем, да"_qs, u"Да"_qs}, // any white space inside a phrase
        {u"в\nобщем да"_qs, u"Да"_qs},
        {u"UM hello"_qs, u"Hello"_qs}, // case does not matter
        {u"hello um."_qs, u"Hello."_qs},
        {u"it is kind of basically sort of done"_qs, u"It is done"_qs},
        {u"это как бы типа значит эм ээ работает"_qs, u"Это работает"_qs},
        {u"Ну, короче, я пошёл"_qs, u"Я пошёл"_qs}, // no comma left at the front
        {u"Ну, ну, ну, да"_qs, u"Да"_qs},           // a run of commas merges to one
        {u"Ну. Короче, да"_qs, u"Да"_qs},
        {u"um? really"_qs, u"? really"_qs}, // a question mark at the front stays
        {u"first line.\num second line"_qs, u"First line. second line"_qs},
        {u"a  \t b\n\nc"_qs, u"A b c"_qs}, // white space collapses even without fillers
        {u"so , what ; then !"_qs, u"So, what; then!"_qs},
        {u"yes,, um, no"_qs, u"Yes, no"_qs},
        {u"humor"_qs, u"Humor"_qs}, // fillers inside words stay
        {u"типаж"_qs, u"Типаж"_qs},
        {u"um_x"_qs, u"Um_x"_qs},
        {u"um1 2uh"_qs, u"Um1 2uh"_qs},
        {u"ßum"_qs, u"SSum"_qs}, // full upper-case mapping of the first character
        {u"  ok  "_qs, u"Ok"_qs},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FillerWordRemoval::apply(c.input), c.expected) << c.input.toStdString();
}

TEST(FillerWordRemoval, TextOfOnlyFillersComesBackUnchanged) {
    for (const QString& input : {u"um uh"_qs, u"Ну, короче."_qs, u"  um \n"_qs, QString(), u"   "_qs})
        EXPECT_EQ(FillerWordRemoval::apply(input), input) << input.toStdString();
}

TEST(FillerWordRemoval, KeepsTheStoredPhraseList) {
    EXPECT_EQ(FillerWordRemoval::fillers(),
              (QStringList{u"как бы"_qs, u"в общем"_qs, u"короче"_qs, u"типа"_qs, u"значит"_qs, u"ну"_qs,
                           u"ээ"_qs, u"эм"_qs, u"you know"_qs, u"kind of"_qs, u"sort of"_qs, u"basically"_qs,
                           u"um"_qs, u"uh"_qs}));
}
