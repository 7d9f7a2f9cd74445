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

namespace {

// The plain merge loop: rescan every pair, merge the lowest rank, leftmost first. Quadratic,
// but obviously right; the tokenizer must agree with it.
std::vector<std::int64_t> referenceEncode(const ByteBPE& bpe, const nlohmann::json& vocab,
                                          const std::string& text) {
    std::vector<std::int64_t> ids;
    for (const std::string& piece : bpe.pretokenize(text)) {
        std::vector<std::string> symbols;
        for (unsigned char byte : piece)
            symbols.push_back(bpe.symbolOfByte(byte));
        for (;;) {
            std::int64_t bestRank = -1;
            std::size_t best = 0;
            for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
                const std::int64_t rank = bpe.mergeRank(symbols[i], symbols[i + 1]);
                if (rank >= 0 && (bestRank < 0 || rank < bestRank)) {
                    bestRank = rank;
                    best = i;
                }
            }
            if (bestRank < 0)
                break;
            symbols[best] += symbols[best + 1];
            symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
        }
        for (const std::string& symbol : symbols)
            ids.push_back(vocab.contains(symbol) ? vocab[symbol].get<std::int64_t>() : ByteBPE::kUnknownId);
    }
    return ids;
}

// Merges that overlap, chain, compete for the same byte and build symbols of many sizes.
const char* const kMergeTable = "#version: 0.2\n"
                                "a a\n"
                                "b c\n"
                                "aa a\n"
                                "a b\n"
                                "ab c\n"
                                "aa aa\n"
                                "c a\n"
                                "\u0120 a\n"
                                "\u0120a b\n"
                                "aaaa aaaa\n"
                                "bc bc\n"
                                "\u00D0 \u00BC\n"
                                "\u00D0\u00BC \u00D0\u00BC\n";

} // namespace

TEST(ByteBPE, MergesAgreeWithThePlainLoop) {
    const std::string vocabText = vocabularyWith({{"aa", 300},
                                                  {"aaa", 301},
                                                  {"bc", 302},
                                                  {"abc", 303},
                                                  {"aaaa", 304},
                                                  {"\u0120a", 305},
                                                  {"\u0120ab", 306}});
    const nlohmann::json vocab = nlohmann::json::parse(vocabText);
    ByteBPE bpe(vocabText, std::string(kMergeTable));
    std::string longMix;
    for (int i = 0; i < 300; ++i)
        longMix += std::string(static_cast<std::size_t>(i % 7 + 1), 'a') + (i % 3 == 0 ? "bc" : "cab");
    for (const std::string& text :
         {std::string("a"), std::string("aa"), std::string("aaa"), std::string("aaaaa"), std::string(17, 'a'),
          std::string("abcabc"), std::string("bcbcbc"), std::string("aabca"), std::string("cacacaa"),
          std::string(" ab abc a aaa"), std::string("мммм м"), std::string("xyz"), std::string("a\nb  c"),
          longMix, std::string(1000, 'a') + "bc" + std::string(999, 'a')}) {
        EXPECT_EQ(bpe.encode(text), referenceEncode(bpe, vocab, text)) << text.substr(0, 40);
    }
}

TEST(ByteBPE, ALongWordMergesInOnePass) {
    // Merges that double a run of "x" up to 4096 bytes: 256 KiB of "x" is 64 ids. The plain
    // loop rescans the word after each of its 262,080 merges and never gets there.
    std::string merges = "#version: 0.2\n";
    for (std::size_t n = 1; n < 4096; n *= 2)
        merges += std::string(n, 'x') + " " + std::string(n, 'x') + "\n";
    ByteBPE bpe(vocabularyWith({{std::string(4096, 'x'), 700}}), merges);
    EXPECT_EQ(bpe.longestSymbolBytes(), 4096u);
    const auto ids = bpe.encode(std::string(256 * 1024, 'x'), 511);
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, std::vector<std::int64_t>(64, 700));
}

TEST(ByteBPE, TextThatCannotFitIsRefused) {
    // Nothing longer than two bytes: "xxxx" needs at least two ids and has four.
    ByteBPE pairs(vocabularyWith({{"ab", 300}}), std::string("a b\n"));
    EXPECT_EQ(pairs.longestSymbolBytes(), 2u);
    struct Case {
        std::string text;
        std::size_t limit;
        std::optional<std::size_t> ids;
    };
    for (const Case& c : {Case{"abab", 2, 2}, Case{"abab", 1, std::nullopt}, Case{"xxxx", 4, 4},
                          Case{"xxxx", 3, std::nullopt}, Case{"ab ab", 3, 3}, Case{"ab ab", 2, std::nullopt},
                          Case{"", 0, 0}, Case{std::string(1 << 20, 'a'), 511, std::nullopt}}) {
        const auto ids = pairs.encode(c.text, c.limit);
        EXPECT_EQ(ids ? std::optional<std::size_t>(ids->size()) : std::nullopt, c.ids)
            << c.text.substr(0, 10) << " within " << c.limit;
    }
    EXPECT_THROW(pairs.encode("\xC3", 10), std::runtime_error);
}
