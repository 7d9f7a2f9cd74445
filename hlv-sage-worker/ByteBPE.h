#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace hlv::sage {

// Byte-level BPE in the GPT-2 style over vocab.json and merges.txt.
class ByteBPE {
public:
    static constexpr std::int64_t kUnknownId = 3;
    static constexpr std::int64_t kFirstTextId = 5;
    static constexpr std::int64_t kLastTextId = 50256;

    // Throws std::runtime_error when vocab.json is missing or not a JSON object. A missing
    // merges.txt leaves the merge table empty.
    explicit ByteBPE(const std::string& modelFolder);
    // From the files' contents; `merges` may be absent.
    ByteBPE(std::string_view vocabJson, const std::optional<std::string>& merges);
    ~ByteBPE();
    ByteBPE(const ByteBPE&) = delete;
    ByteBPE& operator=(const ByteBPE&) = delete;

    // Throws std::runtime_error when the text is not valid UTF-8.
    std::vector<std::int64_t> encode(std::string_view utf8Text) const;
    // Like encode, but nothing when the ids would number more than `maxTokens`. Text that
    // cannot fit is refused before any merging, from a lower bound on its id count.
    std::optional<std::vector<std::int64_t>> encode(std::string_view utf8Text, std::size_t maxTokens) const;
    // No id stands for more bytes than this: one byte, or the longest result of a merge.
    std::size_t longestSymbolBytes() const { return m_longestSymbolBytes; }
    std::string decode(const std::vector<std::int64_t>& ids) const;

    // Pre-tokens of the text, as UTF-8.
    std::vector<std::string> pretokenize(std::string_view utf8Text) const;
    // The symbol of one byte, UTF-8.
    const std::string& symbolOfByte(unsigned char byte) const { return m_byteEncoder[byte]; }
    std::size_t mergeCount() const { return m_mergeRanks.size(); }
    std::int64_t mergeRank(const std::string& left, const std::string& right) const;

private:
    void loadVocabulary(std::string_view json);
    void loadMerges(const std::string& text);
    void buildByteMaps();
    // The ids of one pre-token, merged pair by pair, lowest rank and then leftmost first.
    std::vector<std::int64_t> encodePiece(const std::string& piece) const;

    struct Pattern;
    std::unique_ptr<Pattern> m_pretokenizer;
    std::unordered_map<std::string, std::int64_t> m_tokenIds;
    std::unordered_map<std::int64_t, std::string> m_idTokens;
    std::unordered_map<std::string, std::int64_t> m_mergeRanks;
    std::size_t m_longestSymbolBytes = 1;
    std::string m_byteEncoder[256];
    std::unordered_map<char32_t, unsigned char> m_byteDecoder;
    // Words repeat; their ids are kept, up to a bound, so a long text is not merged word by word
    // again. Not thread-safe: the worker encodes on one thread.
    static constexpr std::size_t kCacheLimit = 16384;
    mutable std::unordered_map<std::string, std::vector<std::int64_t>> m_cache;
};

// True when the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

} // namespace hlv::sage
