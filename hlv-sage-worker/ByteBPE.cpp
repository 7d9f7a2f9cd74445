/*
 * Converts text to token ids and back with byte-level pair merging. The constructor compiles the
 * splitting pattern, builds the byte-to-symbol maps and loads the vocabulary and, if present, the
 * merges. encode() checks the text, splits it into pieces and merges each piece's byte symbols by
 * rank, while decode() maps symbols back to bytes. encode() is const yet fills m_cache and takes
 * no lock, so calls on one object must not overlap.
 */
#include "ByteBPE.h"

#include <nlohmann/json.hpp>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <limits>
#include <queue>
#include <sstream>

namespace hlv::sage {

namespace {

// Alternatives are tried in order, and one leading space belongs to the word after it. The
// lookahead leaves the last space of a run to the next word: "a", two spaces, "b" splits into "a",
// " " and " b".
constexpr const char* kPretokenizerPattern =
    "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+";

std::string appendCodePoint(char32_t cp) {
    std::string out;
    icu::UnicodeString(static_cast<UChar32>(cp)).toUTF8String(out);
    return out;
}

bool readFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream buffer;
    // For an empty file this sets only the failure state of `buffer`, which is not tested, so an
    // empty file counts as read.
    buffer << in.rdbuf();
    if (in.bad())
        return false;
    out = buffer.str();
    return true;
}

// Each byte's symbol is one code point, so a symbol's code points are the bytes it stands for.
std::size_t codePointCount(const std::string& utf8) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so counting the others counts code points:
    // C4 A0 (U+0120) gives 1.
    return static_cast<std::size_t>(std::count_if(
        utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Rounds up without forming a + b - 1, which could overflow: 7 by 3 is 2 plus 1 for the remainder.
// `b` must not be zero.
std::size_t ceilDiv(std::size_t a, std::size_t b) {
    return a / b + (a % b != 0);
}

// CR LF counts as two breaks; the empty line between them is skipped in loadMerges().
bool isLineBreak(UChar32 c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

} // namespace

struct ByteBPE::Pattern {
    std::unique_ptr<icu::RegexPattern> regex;
};

bool isValidUtf8(std::string_view bytes) {
    int32_t i = 0;
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    // U8_NEXT works with int32_t indices, so longer input is refused before the cast below.
    // encode() relies on this for the same cast in pretokenize().
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
        return false;
    const auto length = static_cast<int32_t>(bytes.size());
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c < 0)
            return false;
    }
    return true;
}

namespace {
std::string vocabularyOf(const std::string& folder) {
    std::string vocab;
    if (!readFile(folder + "/vocab.json", vocab))
        throw std::runtime_error("vocab.json unreadable");
    return vocab;
}
// Unlike the vocabulary, the merges may be missing: without them no pair has a rank and each byte
// stays its own symbol.
std::optional<std::string> mergesOf(const std::string& folder) {
    std::string merges;
    if (!readFile(folder + "/merges.txt", merges))
        return std::nullopt;
    return merges;
}
} // namespace

ByteBPE::ByteBPE(const std::string& modelFolder)
    : ByteBPE(vocabularyOf(modelFolder), mergesOf(modelFolder)) {}

ByteBPE::ByteBPE(std::string_view vocabJson, const std::optional<std::string>& merges)
    : m_pretokenizer(std::make_unique<Pattern>()) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    m_pretokenizer->regex.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(kPretokenizerPattern),
                                                           UREGEX_CASE_INSENSITIVE, parseError, status));
    if (U_FAILURE(status))
        throw std::runtime_error("pre-tokenising pattern does not compile");
    buildByteMaps();
    loadVocabulary(vocabJson);
    if (merges)
        loadMerges(*merges);
}

// Defined here because destroying m_pretokenizer needs the complete Pattern type.
ByteBPE::~ByteBPE() = default;

// Gives each byte a visible symbol. Printable bytes keep their own value as code point; the others
// take 0x100 onwards in byte order, so a newline (10) becomes U+010A and a space (32) U+0120. No
// symbol therefore contains a space or line break, which is what lets loadMerges() split on them
// and use '\n' inside keys.
void ByteBPE::buildByteMaps() {
    char32_t next = 0x100;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        const char32_t cp = printable ? static_cast<char32_t>(b) : next++;
        m_byteEncoder[b] = appendCodePoint(cp);
        m_byteDecoder[cp] = static_cast<unsigned char>(b);
    }
}

void ByteBPE::loadVocabulary(std::string_view json) {
    // Parsing runs with exceptions off; a syntax error comes back as a discarded value and is
    // reported below.
    const nlohmann::json parsed = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        throw std::runtime_error("vocab.json is not a JSON object");
    for (const auto& [token, value] : parsed.items()) {
        if (!value.is_number_integer())
            throw std::runtime_error("vocab.json holds a non-integer id");
        const auto id = value.get<std::int64_t>();
        m_tokenIds[token] = id;
        // If two tokens share an id, both encode to it, and decode() gives the one visited last.
        m_idTokens[id] = token;
    }
}

// The order of the lines is the priority: the first accepted pair gets rank 0, and skipped lines
// use up no rank.
void ByteBPE::loadMerges(const std::string& text) {
    const icu::UnicodeString all = icu::UnicodeString::fromUTF8(text);
    std::int64_t rank = 0;
    int32_t start = 0;
    auto takeLine = [&](int32_t end) {
        std::string line;
        all.tempSubStringBetween(start, end).toUTF8String(line);
        if (line.empty() || line.front() == '#')
            return;
        // Empty parts are kept, so a doubled or trailing blank yields three parts and the line is
        // skipped.
        std::vector<std::string> parts;
        std::size_t from = 0;
        for (;;) {
            const std::size_t blank = line.find(' ', from);
            parts.push_back(line.substr(from, blank == std::string::npos ? std::string::npos : blank - from));
            if (blank == std::string::npos)
                break;
            from = blank + 1;
        }
        if (parts.size() != 2)
            return;
        // Symbols longer than one byte arise only from merges, so the longest merged pair bounds
        // the bytes one id can stand for. U+0120 with "t", joined to "h", counts 2 + 1 = 3.
        // encode() builds its early refusals on this.
        m_longestSymbolBytes =
            std::max(m_longestSymbolBytes, codePointCount(parts[0]) + codePointCount(parts[1]));
        // The line break keeps "ab" + "c" apart from "a" + "bc". mergeRank() and encodePiece()
        // must build the key the same way.
        m_mergeRanks[parts[0] + '\n' + parts[1]] = rank++;
    };
    for (int32_t i = 0; i < all.length();) {
        const UChar32 c = all.char32At(i);
        const int32_t width = U16_LENGTH(c);
        if (isLineBreak(c)) {
            takeLine(i);
            start = i + width;
        }
        i += width;
    }
    // The last line may lack a line break.
    if (start < all.length())
        takeLine(all.length());
}

std::int64_t ByteBPE::mergeRank(const std::string& left, const std::string& right) const {
    const auto it = m_mergeRanks.find(left + '\n' + right);
    return it == m_mergeRanks.end() ? -1 : it->second;
}

std::vector<std::string> ByteBPE::pretokenize(std::string_view utf8Text) const {
    std::vector<std::string> out;
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8Text.data(), static_cast<int32_t>(utf8Text.size())));
    UErrorCode status = U_ZERO_ERROR;
    // The matcher refers to `text` without copying it, so `text` has to outlive it.
    std::unique_ptr<icu::RegexMatcher> matcher(m_pretokenizer->regex->matcher(text, status));
    if (U_FAILURE(status))
        throw std::runtime_error("pre-tokeniser unavailable");
    while (matcher->find(status) && U_SUCCESS(status)) {
        const int32_t begin = matcher->start(status);
        const int32_t end = matcher->end(status);
        std::string piece;
        text.tempSubStringBetween(begin, end).toUTF8String(piece);
        out.push_back(std::move(piece));
    }
    // find() also returns false on an error; only the status tells that from the end of the text.
    if (U_FAILURE(status))
        throw std::runtime_error("pre-tokeniser failed");
    return out;
}

// Merges the lowest-ranked adjacent pair until none is left. With "l o" at rank 0, "o w" at 1 and
// "lo w" at 2, "low" first becomes "lo" + "w"; the waiting "o w" is then skipped because its left
// node is dead, and "lo w" gives the single symbol "low".
std::vector<std::int64_t> ByteBPE::encodePiece(const std::string& piece) const {
    // The symbols form a list in an array; a heap holds every adjacent pair that has a rank.
    // A merge leaves its left node in place, so node indices keep the text's order and the
    // smallest index among equal ranks is the leftmost pair.
    struct Node {
        std::string symbol;
        std::size_t previous;
        std::size_t next;
        bool alive;
    };
    // The heap cannot drop entries made stale by a merge, so each records both symbol sizes for
    // checking when it is popped.
    struct Candidate {
        std::int64_t rank;
        std::size_t left;
        std::size_t right;
        std::size_t leftSize;
        std::size_t rightSize;
        bool operator>(const Candidate& other) const {
            return rank != other.rank ? rank > other.rank : left > other.left;
        }
    };
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::vector<Node> nodes;
    nodes.reserve(piece.size());
    for (std::size_t i = 0; i < piece.size(); ++i)
        nodes.push_back({m_byteEncoder[static_cast<unsigned char>(piece[i])], i == 0 ? kNone : i - 1,
                         i + 1 < piece.size() ? i + 1 : kNone, true});

    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap;
    std::string key;
    const auto consider = [&](std::size_t left, std::size_t right) {
        if (left == kNone || right == kNone)
            return;
        key.assign(nodes[left].symbol).append(1, '\n').append(nodes[right].symbol);
        const auto found = m_mergeRanks.find(key);
        if (found != m_mergeRanks.end())
            heap.push({found->second, left, right, nodes[left].symbol.size(), nodes[right].symbol.size()});
    };
    for (std::size_t i = 0; i + 1 < nodes.size(); ++i)
        consider(i, i + 1);

    while (!heap.empty()) {
        const Candidate top = heap.top();
        heap.pop();
        // These references stay valid because `nodes` does not grow after its setup.
        Node& left = nodes[top.left];
        Node& right = nodes[top.right];
        // A symbol only grows when it merges, so an unchanged size means an unchanged pair.
        if (!left.alive || !right.alive || left.next != top.right || left.symbol.size() != top.leftSize ||
            right.symbol.size() != top.rightSize)
            continue;
        left.symbol += right.symbol;
        right.alive = false;
        left.next = right.next;
        if (right.next != kNone)
            nodes[right.next].previous = top.left;
        // The grown symbol forms new pairs with both neighbours; their older entries now fail the
        // size test.
        consider(left.previous, top.left);
        consider(top.left, left.next);
    }

    std::vector<std::int64_t> ids;
    // Only right-hand nodes die, so node 0 always heads the list.
    for (std::size_t i = nodes.empty() ? kNone : 0; i != kNone; i = nodes[i].next) {
        const auto it = m_tokenIds.find(nodes[i].symbol);
        ids.push_back(it == m_tokenIds.end() ? kUnknownId : it->second);
    }
    return ids;
}

std::vector<std::int64_t> ByteBPE::encode(std::string_view utf8Text) const {
    // No count can exceed the largest size_t, so the optional is never empty here.
    return *encode(utf8Text, std::numeric_limits<std::size_t>::max());
}

// Returns nothing when the text needs more than `maxTokens` ids, and throws when it is not UTF-8.
// If the longest symbol covers 8 bytes, 100 bytes need at least 13 ids, so a limit of 12 is
// refused before splitting.
std::optional<std::vector<std::int64_t>> ByteBPE::encode(std::string_view utf8Text,
                                                         std::size_t maxTokens) const {
    if (!isValidUtf8(utf8Text))
        throw std::runtime_error("text is not UTF-8");
    // Every id stands for at most m_longestSymbolBytes bytes of one pre-token, which bounds
    // the count from below before any work.
    if (ceilDiv(utf8Text.size(), m_longestSymbolBytes) > maxTokens)
        return std::nullopt;
    const std::vector<std::string> pieces = pretokenize(utf8Text);
    // Ids do not span pieces, so this bound is tighter: with 8-byte symbols, pieces of 3 and 9
    // bytes need 1 + 2 = 3 ids, while 12 bytes taken together suggest 2.
    std::size_t leastIds = 0;
    for (const std::string& piece : pieces)
        leastIds += ceilDiv(piece.size(), m_longestSymbolBytes);
    if (leastIds > maxTokens)
        return std::nullopt;

    std::vector<std::int64_t> ids;
    for (const std::string& piece : pieces) {
        auto cached = m_cache.find(piece);
        if (cached == m_cache.end()) {
            if (m_cache.size() >= kCacheLimit)
                m_cache.clear();
            cached = m_cache.emplace(piece, encodePiece(piece)).first;
        }
        // `ids` never holds more than `maxTokens`, so the subtraction cannot wrap.
        if (cached->second.size() > maxTokens - ids.size())
            return std::nullopt;
        ids.insert(ids.end(), cached->second.begin(), cached->second.end());
    }
    return ids;
}

std::string ByteBPE::decode(const std::vector<std::int64_t>& ids) const {
    // Bytes are collected across all ids before they are checked, since one character may be split
    // between tokens.
    std::string bytes;
    for (std::int64_t id : ids) {
        if (id < kFirstTextId || id > kLastTextId)
            continue;
        const auto it = m_idTokens.find(id);
        if (it == m_idTokens.end())
            continue;
        const icu::UnicodeString token = icu::UnicodeString::fromUTF8(it->second);
        for (int32_t i = 0; i < token.length();) {
            const UChar32 c = token.char32At(i);
            i += U16_LENGTH(c);
            const auto byte = m_byteDecoder.find(static_cast<char32_t>(c));
            if (byte != m_byteDecoder.end())
                bytes.push_back(static_cast<char>(byte->second));
        }
    }
    // One malformed sequence, such as a character cut off at the end, empties the whole result.
    if (!isValidUtf8(bytes))
        return {};
    // Trim white space and line breaks at both ends.
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(bytes);
    int32_t begin = 0;
    int32_t end = text.length();
    while (begin < end && u_hasBinaryProperty(text.char32At(begin), UCHAR_WHITE_SPACE))
        begin += U16_LENGTH(text.char32At(begin));
    while (end > begin) {
        // Steps back a whole code point, so a surrogate pair is not split.
        const int32_t last = text.moveIndex32(end, -1);
        if (!u_hasBinaryProperty(text.char32At(last), UCHAR_WHITE_SPACE))
            break;
        end = last;
    }
    std::string out;
    text.tempSubStringBetween(begin, end).toUTF8String(out);
    return out;
}

} // namespace hlv::sage
