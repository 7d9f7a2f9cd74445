#pragma once

#include <QString>
#include <QStringView>

#include <vector>

namespace hlv::UnicodeText {

// A stretch of a UTF-16 string: [begin, end).
struct TextRange {
    qsizetype begin = 0;
    qsizetype end = 0;
    qsizetype length() const { return end - begin; }
    QStringView in(QStringView text) const { return text.sliced(begin, end - begin); }
    bool operator==(const TextRange&) const = default;
};

// User-perceived characters (extended grapheme clusters), in order.
std::vector<TextRange> graphemeRanges(QStringView text);
std::vector<QStringView> graphemes(QStringView text);
qsizetype graphemeCount(QStringView text);

// Unicode White_Space of one scalar.
bool isWhiteSpace(char32_t scalar);
// A character is white space when its first scalar is (a line break counts).
bool isWhiteSpace(QStringView character);
// Maximal runs of characters none of which is white space; never empty.
std::vector<TextRange> wordRanges(QStringView text);
std::vector<QStringView> words(QStringView text);
// Without the white space (line breaks included) at either end.
QStringView trimmed(QStringView text);

// Character properties, judged the way a user-perceived character is: by its first scalar
// where one scalar decides, by its case mappings otherwise.
bool isLetter(QStringView character);
bool isUppercase(QStringView character);
bool isLowercase(QStringView character);
// Every scalar of the character is in general category P.
bool isPunctuation(QStringView character);

// Full case folding without a locale (ß folds to ss).
QString foldCase(QStringView text);
// Canonical decomposition (NFD).
QString decomposed(QStringView text);
// A key that is equal for two texts exactly when they are canonically equivalent after case folding.
QString caseInsensitiveKey(QStringView text);
bool equalsIgnoringCase(QStringView a, QStringView b);
// Full upper-case mapping without a locale; may lengthen the text (ß becomes SS).
QString uppercased(QStringView text);
QString lowercased(QStringView text);
// The first character replaced by its full upper-case mapping; the rest unchanged.
QString uppercasingFirstCharacter(QStringView text);

} // namespace hlv::UnicodeText
