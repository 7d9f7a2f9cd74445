/*
 * Runs a table of transcripts through the repair of unknown-token markers and compares each UTF-8
 * result with the expected text. A marker next to Cyrillic text becomes the letter ё, and
 * elsewhere it is dropped, unless the row names a language, which then decides alone.
 */
#include "HLVPrototype/Speech/ParakeetUnknownTokenRecovery.h"

#include <gtest/gtest.h>

namespace hlv {
namespace {

struct RecoveryCase {
    const char* text;
    // With nullopt the text around the marker decides. A given language overrides it: "ru" puts ё
    // even between Latin words, while "en" and the empty string drop the marker even inside a
    // Russian word.
    std::optional<const char*> language;
    const char* expected;
};

TEST(ParakeetUnknownTokenRecovery, repairsOrDropsEachMarker) {
    // The capital Ё is expected at the start of the text and after a sentence end, not after a
    // comma, so two leading markers give "Ёё".
    for (const RecoveryCase& c : std::initializer_list<RecoveryCase>{
             {"все <unk>лки", std::nullopt, "все ёлки"},
             {"<unk>лка стоит", std::nullopt, "Ёлка стоит"},
             {"Он ушёл. <unk>ж тоже", std::nullopt, "Он ушёл. Ёж тоже"},
             {"Правда?\n <unk>ж", std::nullopt, "Правда?\n Ёж"},
             {"Да, <unk>ж", std::nullopt, "Да, ёж"},
             {"hello <unk> world", std::nullopt, "hello world"},
             {"привет <unk> мир", std::nullopt, "привет ё мир"},
             {"hello <unk> мир", std::nullopt, "hello мир"},
             {"hello <unk>world", std::nullopt, "hello world"},
             {"abc<unk>д", std::nullopt, "abcёд"},
             {"one <unk> two", "ru", "one ё two"},
             {"<unk> one", "ru", "Ё one"},
             {"все <unk>лки", "en", "все лки"},
             {"все <unk>лки", "", "все лки"},
             {"<unk>", std::nullopt, ""},
             {"<unk><unk>лка", std::nullopt, "Ёёлка"},
             {"a\t\t<unk>  b", std::nullopt, "a b"},
             {"  keep  spaces  ", std::nullopt, "  keep  spaces  "},
             {"<UNK> stays", std::nullopt, "<UNK> stays"},
             {"ԱԲ <unk> x", std::nullopt, "ԱԲ x"},
             {"Ԁԁ <unk> x", std::nullopt, "Ԁԁ x"},
         }) {
        // The test is on the optional, not on its text, so an empty language reaches the call as a
        // present value and not as nullopt.
        const std::optional<QString> language =
            c.language ? std::optional<QString>(QString::fromUtf8(*c.language)) : std::nullopt;
        EXPECT_EQ(ParakeetUnknownTokenRecovery::apply(QString::fromUtf8(c.text), language).toStdString(),
                  c.expected)
            << c.text;
    }
}

} // namespace
} // namespace hlv
