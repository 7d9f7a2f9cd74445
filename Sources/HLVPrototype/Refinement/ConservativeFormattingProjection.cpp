/*
 * Splits both texts into tokens, pairs them by word-level edit distance and rebuilds the original
 * from its own cores with the candidate's punctuation and capitals. The pairing only has to be
 * plausible: a wrong pair can misplace a mark or a capital, but cannot bring in another word. Too
 * few exact matches reject the candidate as a whole.
 */
#include "HLVPrototype/Refinement/ConservativeFormattingProjection.h"

#include "HLVPlatform/Text/UnicodeText.h"

#include <algorithm>

namespace hlv {

namespace {

std::vector<ConservativeFormattingProjection::Token> tokens(const QString& text) {
    std::vector<ConservativeFormattingProjection::Token> out;
    for (QStringView word : UnicodeText::words(text))
        out.emplace_back(word);
    return out;
}

// Compares keys only, so "Hello," and "hello" match despite case and punctuation.
bool matches(const ConservativeFormattingProjection::Token& a,
             const ConservativeFormattingProjection::Token& b) {
    return a.key == b.key;
}

} // namespace

bool ConservativeFormattingProjection::Token::isPunctuation(QStringView character) {
    // Unicode files these under punctuation, but they belong to the word they touch like any
    // symbol: "@john", "#tag", "50%", "C#", "__init__", "§5". A model's answer must not swap
    // or drop them ("#john" for "@john"), so they stay in the core.
    static const QString wordSigns = QStringLiteral(
        u"%\u066A\u2030\u2031\uFE6A\uFF05"                           // per cent, per mille
        u"@\uFE6B\uFF20#\uFE5F\uFF03&\uFE60\uFF06*\uFE61\uFF0A"      // at, number, ampersand, asterisk
        u"/\uFF0F\\\uFE68\uFF3C\u00A7\u00B6\u2020\u2021"             // slashes, section, pilcrow, daggers
        u"\u2032\u2033\u2034\u2057"                                  // primes
        u"_\u203F\u2040\u2054\uFE33\uFE34\uFE4D\uFE4E\uFE4F\uFF3F"); // connectors (Pc)
    if (character.size() == 1 && wordSigns.contains(character.front()))
        return false;
    return UnicodeText::isPunctuation(character);
}

// Strips punctuation from both ends by grapheme and leaves marks inside the word alone. "(50%)."
// becomes leading "(", core "50%" and trailing ").". A word of punctuation only ends up entirely
// in `leading`, with an empty core and key.
ConservativeFormattingProjection::Token::Token(QStringView word) {
    const std::vector<UnicodeText::TextRange> chars = UnicodeText::graphemeRanges(word);
    std::size_t first = 0;
    std::size_t last = chars.size();
    while (first < last && isPunctuation(chars[first].in(word)))
        ++first;
    while (last > first && isPunctuation(chars[last - 1].in(word)))
        --last;
    const qsizetype coreBegin = first < chars.size() ? chars[first].begin : word.size();
    const qsizetype coreEnd = last > first ? chars[last - 1].end : coreBegin;
    leading = word.first(coreBegin).toString();
    core = word.sliced(coreBegin, coreEnd - coreBegin).toString();
    trailing = word.sliced(coreEnd).toString();
    key = UnicodeText::caseInsensitiveKey(core);
}

// Fills a table where cell (i, j) is the least number of word edits between the first i originals
// and the first j candidates, then walks back from the far corner. Pairs keep their order and use
// a candidate at most once, but they include substitutions, so a pair does not imply equal words.
// Time and memory grow with the product of both word counts.
std::vector<std::optional<std::size_t>>
ConservativeFormattingProjection::alignment(const std::vector<Token>& originals,
                                            const std::vector<Token>& candidates) {
    const std::size_t n = originals.size();
    const std::size_t m = candidates.size();
    const std::size_t width = m + 1;
    std::vector<int> cell((n + 1) * width);
    auto at = [&](std::size_t i, std::size_t j) -> int& { return cell[i * width + j]; };
    auto cost = [&](std::size_t i, std::size_t j) {
        // Table indices are prefix lengths, one ahead of the token indices.
        return matches(originals[i - 1], candidates[j - 1]) ? 0 : 1;
    };
    for (std::size_t i = 0; i <= n; ++i)
        at(i, 0) = static_cast<int>(i);
    for (std::size_t j = 0; j <= m; ++j)
        at(0, j) = static_cast<int>(j);
    for (std::size_t i = 1; i <= n; ++i)
        for (std::size_t j = 1; j <= m; ++j)
            at(i, j) = std::min({at(i - 1, j - 1) + cost(i, j), at(i, j - 1) + 1, at(i - 1, j) + 1});

    std::vector<std::optional<std::size_t>> pairing(n);
    std::size_t i = n;
    std::size_t j = m;
    while (i > 0) {
        // Pairing is tried first, so on a tie a substitution wins over dropping a word. For "a b"
        // against "a x b", b pairs with index 2, x is skipped and a pairs with index 0.
        if (j > 0 && at(i, j) == at(i - 1, j - 1) + cost(i, j)) {
            pairing[i - 1] = j - 1;
            --i;
            --j;
        } else if (at(i, j) == at(i - 1, j) + 1) {
            --i;
        } else {
            // Skips a candidate word with no counterpart. j is above zero here, because in column
            // 0 the branch before this one always applies.
            --j;
        }
    }
    return pairing;
}

// Only ever raises a letter: a lower-case candidate leaves the recognised capital in place.
// Characters ahead of the first letter are passed over, so "5g" with candidate "5G" becomes "5G".
QString ConservativeFormattingProjection::capitalizedLikeCandidate(const QString& core,
                                                                   const QString& candidateCore) {
    const std::vector<QStringView> candidateChars = UnicodeText::graphemes(candidateCore);
    const auto candidateLetter = std::find_if(candidateChars.begin(), candidateChars.end(),
                                              [](QStringView c) { return UnicodeText::isLetter(c); });
    if (candidateLetter == candidateChars.end() || !UnicodeText::isUppercase(*candidateLetter))
        return core;
    for (const UnicodeText::TextRange& r : UnicodeText::graphemeRanges(core)) {
        const QStringView c = r.in(core);
        if (!UnicodeText::isLetter(c))
            continue;
        // A first letter that is already upper case, or has no case, ends the search; later
        // letters are not considered.
        if (!UnicodeText::isLowercase(c))
            return core;
        return core.first(r.begin) + UnicodeText::uppercased(c) + core.sliced(r.end);
    }
    return core;
}

std::optional<QString> ConservativeFormattingProjection::project(const QString& original,
                                                                 const QString& candidate) {
    const std::vector<Token> originals = tokens(original);
    const std::vector<Token> candidates = tokens(candidate);
    if (originals.empty() || candidates.empty())
        return std::nullopt;

    const std::vector<std::optional<std::size_t>> pairing = alignment(originals, candidates);
    std::size_t exact = 0;
    for (std::size_t i = 0; i < originals.size(); ++i)
        if (pairing[i] && matches(originals[i], candidates[*pairing[i]]))
            ++exact;
    // Exact matches must reach half of the shorter text, and substitutions do not count. With 5
    // and 7 words, 2 matches are refused (4 < 5) and 3 are enough.
    if (2 * exact < std::min(originals.size(), candidates.size()))
        return std::nullopt;

    QString out;
    out.reserve(original.size() + original.size() / 8);
    for (std::size_t i = 0; i < originals.size(); ++i) {
        // Words are rejoined with single spaces, so line breaks and wider gaps between them are
        // not kept.
        if (i > 0)
            out += QLatin1Char(' ');
        const Token& o = originals[i];
        if (!pairing[i]) {
            out += o.leading + o.core + o.trailing;
            continue;
        }
        const Token& c = candidates[*pairing[i]];
        // An empty side in the candidate keeps the recognised marks, so punctuation can be added
        // or replaced but not removed: "hello." with "Hello!" gives "Hello!", and with "Hello"
        // gives "Hello.".
        out += c.leading.isEmpty() ? o.leading : c.leading;
        out += capitalizedLikeCandidate(o.core, c.core);
        out += c.trailing.isEmpty() ? o.trailing : c.trailing;
    }
    return out;
}

} // namespace hlv
