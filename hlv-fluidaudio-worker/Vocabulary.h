#pragma once

#include <optional>
#include <string>
#include <vector>

namespace hlv::speech {

// The model's token table ("<token> <id>" per line, ids 0..n-1 in order, blank last) and
// the way token pieces become text.
class Vocabulary {
public:
    static constexpr const char* kUnknownMarker = "<unk>";

    // Empty optional with `error` set when the file is unreadable or malformed.
    static std::optional<Vocabulary> load(const std::string& path, std::string* error);
    explicit Vocabulary(std::vector<std::string> tokens);

    size_t size() const { return m_tokens.size(); }
    int blankId() const { return m_blank; }
    const std::string& token(int id) const { return m_tokens[size_t(id)]; }

    // Joins the pieces ("▁" starts a word), drops control tokens (blank, padding, "<|…|>")
    // but keeps the unknown marker for the application to repair, then tidies white space:
    // none at either end, one space between words, none before a character that is not a
    // letter, digit or underscore (the unknown marker counts as a word here, so a space in
    // front of it survives).
    std::string detokenize(const std::vector<int>& ids) const;

private:
    std::vector<std::string> m_tokens;
    int m_blank = -1;
};

} // namespace hlv::speech
