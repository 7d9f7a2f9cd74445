/*
 * Checks how a token table turns ids into text and how such a table is read from a file. The text
 * cases share one small table built in memory; the loading cases write theirs to a temporary
 * folder, where malformed ones must give no vocabulary and an error text.
 */
#include "Vocabulary.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>

namespace hlv::speech {
namespace {

Vocabulary sample() {
    return Vocabulary({"<unk>", "<|nospeech|>", "<pad>", "\u2581Hello", ",", "\u2581wor", "ld", "\u2581",
                       "\u2581?", "\u2581(maybe)", "\u2581\u0432\u0441\u0435", "\u043b\u043a\u0438",
                       "\u2581_x", "<|pnc|>", "\u2581\u2581", "!", "\u25813", "<blk>"});
}

struct DetokenizeCase {
    const char* name;
    std::vector<int> ids;
    const char* text;
};

TEST(Vocabulary, detokenizesLikeTheModelsOwnRules) {
    const Vocabulary v = sample();
    ASSERT_EQ(v.blankId(), 17);
    // For example, {3, 14, 7, 5, 6} puts 2 + 1 + 1 = 4 spaces between "Hello" and "world", and one
    // remains.
    for (const DetokenizeCase& c : std::initializer_list<DetokenizeCase>{
             {"words and a comma", {3, 4, 5, 6}, "Hello, world"},
             {"space before punctuation goes", {3, 8}, "Hello?"},
             {"a quirk kept: no space before an opening parenthesis", {3, 9}, "Hello(maybe)"},
             {"control tokens vanish", {1, 3, 2, 13, 17, 4}, "Hello,"},
             {"runs of spaces become one", {3, 14, 7, 5, 6}, "Hello world"},
             {"leading and trailing spaces go", {7, 3, 7}, "Hello"},
             {"digits and underscores are word characters", {3, 16, 12}, "Hello 3 _x"},
             {"non-ASCII letters are word characters", {10, 7, 11}, "\u0432\u0441\u0435 \u043b\u043a\u0438"},
             {"the unknown marker is kept with its space",
              {10, 7, 0, 11},
              "\u0432\u0441\u0435 <unk>\u043b\u043a\u0438"},
             {"marker at the start", {0, 11}, "<unk>\u043b\u043a\u0438"},
             {"punctuation right after a word", {3, 15}, "Hello!"},
             {"out-of-range ids are skipped", {-1, 3, 99}, "Hello"},
             {"nothing", {}, ""},
         })
        EXPECT_EQ(v.detokenize(c.ids), c.text) << c.name;
}

TEST(Vocabulary, loadsTheTableAndRefusesBrokenOnes) {
    QTemporaryDir dir;
    auto write = [&](const char* name, const std::string& content) {
        const std::string path = dir.filePath(QString::fromLatin1(name)).toStdString();
        // The stream is a temporary, closed at the end of this statement, so the content is
        // written out before the path is used.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    };
    std::string error;
    // The second line ends in \r\n; the check of token 1 below shows that the \r does not stay in
    // the table.
    const auto good = Vocabulary::load(write("good", "<unk> 0\n\u2581a 1\r\n<blk> 2\n"), &error);
    ASSERT_TRUE(good) << error;
    EXPECT_EQ(good->size(), 3u);
    EXPECT_EQ(good->blankId(), 2);
    EXPECT_EQ(good->token(1), "\u2581a");

    struct Bad {
        const char* name;
        std::string content;
    };
    // Ids must follow the order of the lines: 0, 2, 1 is refused although none is missing.
    for (const Bad& bad :
         {Bad{"ids out of order", "a 0\nb 2\n<blk> 1\n"}, Bad{"no id", "a\n<blk> 1\n"},
          Bad{"no blank", "a 0\nb 1\n"}, Bad{"empty", ""}, Bad{"id not a number", "a 0\nb x\n"}}) {
        // Cleared so that the text of an earlier case cannot satisfy the check.
        error.clear();
        EXPECT_FALSE(Vocabulary::load(write(bad.name, bad.content), &error)) << bad.name;
        EXPECT_FALSE(error.empty()) << bad.name;
    }
    EXPECT_FALSE(Vocabulary::load(dir.filePath("missing").toStdString(), &error));
}

} // namespace
} // namespace hlv::speech
