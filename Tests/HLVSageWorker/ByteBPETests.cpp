#include "ByteBPE.h"

#include <nlohmann/json.hpp>

#include <set>

#include <gtest/gtest.h>

using namespace hlv::sage;

namespace {

// A vocabulary of every byte symbol (id 5 + byte) plus the given merged tokens.
std::string vocabularyWith(const std::vector<std::pair<std::string, std::int64_t>>& extra) {
    ByteBPE probe("{}", std::nullopt);
    nlohmann::json vocab = nlohmann::json::object();
    vocab["<pad>"] = 0;
    vocab["</s>"] = 2;
    for (int b = 0; b < 256; ++b)
        vocab[probe.symbolOfByte(static_cast<unsigned char>(b))] = 5 + b;
    for (const auto& [token, id] : extra)
        vocab[token] = id;
    return vocab.dump();
}

} // namespace

TEST(ByteBPE, ByteTableIsTheGpt2MappingAndRoundTrips) {
    ByteBPE bpe("{}", std::nullopt);
    EXPECT_EQ(bpe.symbolOfByte(' '), "\u0120");
    EXPECT_EQ(bpe.symbolOfByte('\n'), "\u010A");
    EXPECT_EQ(bpe.symbolOfByte(0), "\u0100");
    EXPECT_EQ(bpe.symbolOfByte(173), "\u0143");
    EXPECT_EQ(bpe.symbolOfByte('A'), "A");
    EXPECT_EQ(bpe.symbolOfByte(0xD0), "\u00D0");
    std::set<std::string> distinct;
    for (int b = 0; b < 256; ++b)
        distinct.insert(bpe.symbolOfByte(static_cast<unsigned char>(b)));
    EXPECT_EQ(distinct.size(), 256u);

    // Every byte survives encode then decode when the vocabulary holds each symbol.
    ByteBPE full(vocabularyWith({}), std::nullopt);
    const std::string text = "Привет,\tмир! 42 ёЁ \xF0\x9F\x91\x8D";
    EXPECT_EQ(full.decode(full.encode(text)), text);
}

TEST(ByteBPE, MergesParsing) {
    const std::string merges = "#version: 0.2\r\na b\r\n\r\nab c\na b\nx y z\n# a c\nq\u2028r s";
    ByteBPE bpe(vocabularyWith({}), merges);
    // Comment, empty and three-part lines use no rank; a repeated pair takes the later rank.
    EXPECT_EQ(bpe.mergeRank("ab", "c"), 1);
    EXPECT_EQ(bpe.mergeRank("a", "b"), 2);
    EXPECT_EQ(bpe.mergeRank("r", "s"), 3); // U+2028 separates lines too
    EXPECT_EQ(bpe.mergeRank("x", "y"), -1);
    EXPECT_EQ(bpe.mergeRank("a", "c"), -1);
    EXPECT_EQ(bpe.mergeCount(), 3u);
}

TEST(ByteBPE, MergesApplyByRankLeftmostFirst) {
    ByteBPE bpe(vocabularyWith({{"ab", 300}, {"abc", 301}, {"aa", 302}}), std::string("a b\nab c\na a\n"));
    EXPECT_EQ(bpe.encode("abc"), (std::vector<std::int64_t>{301}));
    EXPECT_EQ(bpe.encode("abd"), (std::vector<std::int64_t>{300, 5 + 'd'}));
    EXPECT_EQ(bpe.encode("aaa"), (std::vector<std::int64_t>{302, 5 + 'a'})); // leftmost pair first
    // Without merges every byte symbol is its own id; missing symbols are unknown (3).
    ByteBPE bare(R"({"a": 7})", std::nullopt);
    EXPECT_EQ(bare.encode("ab"), (std::vector<std::int64_t>{7, 3}));
}

TEST(ByteBPE, CyrillicPreTokensCarryTheSpaceSymbol) {
    ByteBPE bpe(vocabularyWith({{"\u0120\u00D0\u00BC", 400}}),
                std::string("\u0120 \u00D0\n\u0120\u00D0 \u00BC\n"));
    EXPECT_EQ(bpe.pretokenize("Привет, мир"), (std::vector<std::string>{"Привет", ",", " мир"}));
    const std::vector<std::int64_t> ids = bpe.encode(" м");
    EXPECT_EQ(ids, (std::vector<std::int64_t>{400})); // Ġ + the two bytes of "м" merged
    // Upper-case contractions match their alternatives.
    EXPECT_EQ(bpe.pretokenize("IT'S WE'LL"), (std::vector<std::string>{"IT", "'S", " WE", "'LL"}));
    EXPECT_THROW(bpe.encode("\xC3"), std::runtime_error);
}

TEST(ByteBPE, DecodeFiltersIdsAndBrokenUtf8) {
    ByteBPE bpe(vocabularyWith({{"\u0120hi", 1234}, {"x", 50257}}), std::nullopt);
    EXPECT_EQ(bpe.decode({0, 1234, 2}), "hi");            // specials ignored, ends trimmed
    EXPECT_EQ(bpe.decode({1234, 50257, 99999, 4}), "hi"); // out of range or unknown ids skipped
    EXPECT_EQ(bpe.decode({5 + 0xD0}), "");                // half a two-byte sequence
    EXPECT_EQ(bpe.decode({5 + 0xD0, 5 + 0xBC}), "м");
    EXPECT_EQ(bpe.decode({}), "");
}

TEST(ByteBPE, VocabularyMustBeAJsonObject) {
    EXPECT_THROW(ByteBPE("[1,2]", std::nullopt), std::runtime_error);
    EXPECT_THROW(ByteBPE("not json", std::nullopt), std::runtime_error);
    EXPECT_THROW(ByteBPE(R"({"a": "x"})", std::nullopt), std::runtime_error);
    EXPECT_THROW(ByteBPE(std::string("/nonexistent-folder")), std::runtime_error);
}
