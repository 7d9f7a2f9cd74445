/*
 * Reads a token table from disk and turns lists of token ids back into text. load() checks the
 * file line by line and hands the tokens to the constructor, which looks for the blank; after that
 * the table is only read. detokenize() works in two passes, joining the pieces as code points and
 * then tidying white space, with a placeholder code point carrying the unknown marker from the
 * first pass to the second.
 */
#include "Vocabulary.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fstream>

namespace hlv::speech {

namespace {

constexpr const char* kWordBoundary = "\xE2\x96\x81"; // U+2581
// Stands for the unknown marker while spaces are tidied: a private-use code point that
// counts as a word character and cannot come from the table.
constexpr UChar32 kMarkerPlaceholder = 0xF8FF;
constexpr size_t kMaxTokenBytes = 1024;

bool isControlToken(const std::string& token) {
    if (token == "<blk>" || token == "<pad>" || token == "<s>" || token == "</s>")
        return true;
    // The length test keeps the two ends from sharing a character: "<|>" starts with "<|" and ends
    // with "|>", yet is ordinary text.
    return token.size() >= 4 && token.compare(0, 2, "<|") == 0 &&
           token.compare(token.size() - 2, 2, "|>") == 0;
}

// Decides whether the space in front of a character survives in detokenize(). Combining marks and
// punctuation are not among the cases, so a space before them is dropped.
bool isWordCharacter(UChar32 c) {
    if (c == '_' || c == kMarkerPlaceholder)
        return true;
    const int8_t type = u_charType(c);
    switch (type) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
        return true;
    default:
        return false;
    }
}

bool isSpace(UChar32 c) {
    return u_isUWhiteSpace(c);
}

void appendUtf8(std::string& out, UChar32 c) {
    char buffer[4];
    int32_t length = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buffer), length, 4, c, error);
    if (!error)
        out.append(buffer, size_t(length));
}

} // namespace

std::optional<Vocabulary> Vocabulary::load(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "vocabulary unreadable";
        return std::nullopt;
    }
    std::vector<std::string> tokens;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        // Splitting at the last space lets a token hold spaces itself: "a b 7" is token "a b" with
        // id 7.
        const size_t space = line.rfind(' ');
        if (space == std::string::npos || space == 0 || space > kMaxTokenBytes) {
            *error = "vocabulary line " + std::to_string(tokens.size() + 1) + " malformed";
            return std::nullopt;
        }
        const std::string idText = line.substr(space + 1);
        // Nine digits at most, and digits only, so std::stoul can neither throw nor overflow. The
        // id must equal the number of tokens read so far, which makes the vector index the id.
        if (idText.empty() || idText.size() > 9 ||
            idText.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(idText) != tokens.size()) {
            *error = "vocabulary ids out of order at line " + std::to_string(tokens.size() + 1);
            return std::nullopt;
        }
        tokens.push_back(line.substr(0, space));
    }
    if (tokens.size() < 2) {
        *error = "vocabulary too small";
        return std::nullopt;
    }
    Vocabulary vocabulary(std::move(tokens));
    if (vocabulary.m_blank < 0) {
        *error = "vocabulary has no blank token";
        return std::nullopt;
    }
    return vocabulary;
}

Vocabulary::Vocabulary(std::vector<std::string> tokens) : m_tokens(std::move(tokens)) {
    // Searches from the end, so the last "<blk>" wins if there are several. Without one, m_blank
    // stays -1, which load() refuses.
    for (size_t i = m_tokens.size(); i-- > 0;)
        if (m_tokens[i] == "<blk>") {
            m_blank = int(i);
            break;
        }
}

std::string Vocabulary::detokenize(const std::vector<int>& ids) const {
    // 1. Concatenate the pieces with the word boundary as a space.
    std::u32string joined;
    for (int id : ids) {
        if (id < 0 || size_t(id) >= m_tokens.size())
            continue;
        const std::string& piece = m_tokens[size_t(id)];
        if (piece == kUnknownMarker) {
            joined.push_back(char32_t(kMarkerPlaceholder));
            continue;
        }
        if (isControlToken(piece))
            continue;
        const auto* bytes = reinterpret_cast<const uint8_t*>(piece.data());
        const int32_t length = int32_t(piece.size());
        int32_t i = 0;
        while (i < length) {
            // Near the end of a piece compare() sees fewer than three bytes, which simply do not
            // match.
            if (piece.compare(size_t(i), 3, kWordBoundary) == 0) {
                joined.push_back(U' ');
                i += 3;
                continue;
            }
            UChar32 c;
            U8_NEXT(bytes, i, length, c);
            // U8_NEXT gives a negative value for malformed bytes but still advances, so they are
            // dropped and the loop ends.
            if (c >= 0)
                joined.push_back(char32_t(c));
        }
    }

    // 2. A run of white space survives only as one space in front of a word character.
    std::string out;
    for (size_t i = 0; i < joined.size();) {
        const UChar32 c = UChar32(joined[i]);
        if (!isSpace(c)) {
            if (c == kMarkerPlaceholder)
                out += kUnknownMarker;
            else
                appendUtf8(out, c);
            ++i;
            continue;
        }
        size_t end = i;
        while (end < joined.size() && isSpace(UChar32(joined[end])))
            ++end;
        // An empty `out` means leading white space, and `end` at the size means trailing; both
        // vanish. "▁Hello", "▁,", "▁world" join as " Hello , world" and come out as "Hello,
        // world".
        if (!out.empty() && end < joined.size() && isWordCharacter(UChar32(joined[end])))
            out += ' ';
        i = end;
    }
    return out;
}

} // namespace hlv::speech
