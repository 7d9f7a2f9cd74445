/*
 * Splits, classifies and converts UTF-16 text by Unicode rules, with ICU doing the work. A
 * character here is a grapheme cluster, which may span several code points; forEachGrapheme()
 * finds the clusters, and the range, count and word functions are built on it. Offsets are UTF-16
 * units, and returned views point into the caller's text, which must outlive them. Case mapping
 * uses the root locale, so results do not depend on the user's language. Each thread keeps one
 * break iterator, the only state held between calls.
 */
#include "HLVPlatform/Text/UnicodeText.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include <memory>
#include <stdexcept>

namespace hlv::UnicodeText {

namespace {

const UChar* uchars(QStringView text) {
    return reinterpret_cast<const UChar*>(text.utf16());
}

// Returns 0 for empty text. An unpaired surrogate comes back as its own value.
char32_t firstScalar(QStringView text) {
    if (text.isEmpty())
        return 0;
    UChar32 c = 0;
    int32_t i = 0;
    U16_NEXT(uchars(text), i, text.size(), c);
    return static_cast<char32_t>(c);
}

// One step covers one unit, or two for a surrogate pair. An emoji stored as a pair is therefore
// single, while "e" followed by U+0301 is not, though both are one grapheme.
bool isSingleScalar(QStringView text) {
    if (text.isEmpty())
        return false;
    int32_t i = 0;
    U16_FWD_1(uchars(text), i, text.size());
    return i == text.size();
}

// Creating a break iterator loads rules; one per thread is kept and reused.
icu::BreakIterator& characterIterator() {
    // An iterator holds its current text and position, so threads cannot share one. If creation
    // throws, the variable stays uninitialised and the next call tries again.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !it)
            throw std::runtime_error("ICU character break iterator unavailable");
        return it;
    }();
    return *iterator;
}

// Calls fn(begin, end) for each grapheme cluster.
template <class Fn> void forEachGrapheme(QStringView text, Fn&& fn) {
    // The ranges are contiguous, in order, and cover the whole text. fn must not start another
    // grapheme walk on the same thread: both would use the one iterator, and the inner walk would
    // replace the outer one's text.
    if (text.isEmpty())
        return;
    // Pure ASCII without CR needs no rules: each unit is one character.
    bool simple = true;
    for (QChar ch : text) {
        const char16_t u = ch.unicode();
        // CR is excluded because CR LF forms a single cluster, which the one-unit-per-character
        // shortcut would split.
        if (u >= 0x7F || u == u'\r') {
            simple = false;
            break;
        }
    }
    if (simple) {
        for (qsizetype i = 0; i < text.size(); ++i)
            fn(i, i + 1);
        return;
    }
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUChars(nullptr, uchars(text), text.size(), &status);
    icu::BreakIterator& it = characterIterator();
    it.setText(ut, status);
    if (U_FAILURE(status)) {
        utext_close(ut);
        // Fall back to code points rather than lose text.
        int32_t i = 0;
        while (i < text.size()) {
            const int32_t start = i;
            U16_FWD_1(uchars(text), i, text.size());
            fn(start, i);
        }
        return;
    }
    // first() gives the boundary at 0 and next() the end of each cluster, so each end is also the
    // start of the following one.
    int32_t start = it.first();
    for (int32_t end = it.next(); end != icu::BreakIterator::DONE; end = it.next()) {
        fn(start, end);
        start = end;
    }
    // Detach the iterator from the UText before closing it.
    icu::UnicodeString empty;
    it.setText(empty);
    utext_close(ut);
}

// Copies the characters, so the result does not depend on the ICU string.
QString fromUnicodeString(const icu::UnicodeString& s) {
    return QString(reinterpret_cast<const QChar*>(s.getBuffer()), s.length());
}

icu::UnicodeString alias(QStringView text) {
    // Read-only alias: no copy of the characters.
    return icu::UnicodeString(false, uchars(text), static_cast<int32_t>(text.size()));
}

// ICU owns this shared instance; it must not be deleted.
const icu::Normalizer2& nfd() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status) || !n)
        throw std::runtime_error("ICU NFD normaliser unavailable");
    return *n;
}

} // namespace

std::vector<TextRange> graphemeRanges(QStringView text) {
    std::vector<TextRange> out;
    // A cluster takes at least one unit, so the text's length is an upper bound. "e", U+0301, "x"
    // gives {0, 2} and {2, 3}.
    out.reserve(static_cast<std::size_t>(text.size()));
    forEachGrapheme(text, [&](qsizetype b, qsizetype e) { out.push_back({b, e}); });
    return out;
}

std::vector<QStringView> graphemes(QStringView text) {
    std::vector<QStringView> out;
    out.reserve(static_cast<std::size_t>(text.size()));
    forEachGrapheme(text, [&](qsizetype b, qsizetype e) { out.push_back(text.sliced(b, e - b)); });
    return out;
}

qsizetype graphemeCount(QStringView text) {
    qsizetype n = 0;
    forEachGrapheme(text, [&](qsizetype, qsizetype) { ++n; });
    return n;
}

// The White_Space property includes the no-break space U+00A0 but not the zero-width space U+200B.
bool isWhiteSpace(char32_t scalar) {
    return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_WHITE_SPACE);
}

// The first code point decides for the whole cluster, so CR LF counts as white space.
bool isWhiteSpace(QStringView character) {
    return !character.isEmpty() && isWhiteSpace(firstScalar(character));
}

// wordBegin is the start of the open word, or -1 between words, so leading or repeated blanks
// produce no empty ranges. For " ab c" the blank at 3 closes {1, 3}, and the word opened at 4 is
// closed after the walk as {4, 5}.
std::vector<TextRange> wordRanges(QStringView text) {
    std::vector<TextRange> out;
    qsizetype wordBegin = -1;
    forEachGrapheme(text, [&](qsizetype b, qsizetype e) {
        const bool space = isWhiteSpace(text.sliced(b, e - b));
        if (space) {
            if (wordBegin >= 0) {
                out.push_back({wordBegin, b});
                wordBegin = -1;
            }
        } else if (wordBegin < 0) {
            wordBegin = b;
        }
    });
    // A word that reaches the end of the text has no blank after it to close it.
    if (wordBegin >= 0)
        out.push_back({wordBegin, text.size()});
    return out;
}

std::vector<QStringView> words(QStringView text) {
    std::vector<QStringView> out;
    for (const TextRange& r : wordRanges(text))
        out.push_back(r.in(text));
    return out;
}

// Works by code points and needs no break iterator. For "  ab " begin stops at 2 and end at 4.
// Text of nothing but white space moves begin to the end, so the second loop does not run and the
// view is empty.
QStringView trimmed(QStringView text) {
    int32_t begin = 0;
    const int32_t size = static_cast<int32_t>(text.size());
    while (begin < size) {
        UChar32 c = 0;
        int32_t next = begin;
        U16_NEXT(uchars(text), next, size, c);
        if (!isWhiteSpace(static_cast<char32_t>(c)))
            break;
        begin = next;
    }
    int32_t end = size;
    while (end > begin) {
        UChar32 c = 0;
        int32_t prev = end;
        // begin is the lower limit, so the backward step does not read into what was already
        // trimmed.
        U16_PREV(uchars(text), begin, prev, c);
        if (!isWhiteSpace(static_cast<char32_t>(c)))
            break;
        end = prev;
    }
    return text.sliced(begin, end - begin);
}

// Looks at the first code point only, so a letter followed by combining marks still counts.
// Alphabetic is wider than the letter categories and includes Roman numeral signs such as U+2160.
bool isLetter(QStringView character) {
    return !character.isEmpty() &&
           u_hasBinaryProperty(static_cast<UChar32>(firstScalar(character)), UCHAR_ALPHABETIC);
}

namespace {
// Tells characters with case from those that case mapping merely leaves alone. A digit with a
// combining mark equals its own uppercase and lowercase forms, and would otherwise pass as both.
bool isCased(QStringView character) {
    if (isSingleScalar(character) &&
        u_hasBinaryProperty(static_cast<UChar32>(firstScalar(character)), UCHAR_CASED))
        return true;
    return uppercased(character) != character || lowercased(character) != character;
}
} // namespace

bool isUppercase(QStringView character) {
    if (character.isEmpty())
        return false;
    if (isSingleScalar(character))
        return u_hasBinaryProperty(static_cast<UChar32>(firstScalar(character)), UCHAR_UPPERCASE);
    // Several code points have no common property to look up, so the mapping is compared instead:
    // "E" with U+0301 is unchanged by uppercasing and changed by lowercasing, hence uppercase.
    return uppercased(character) == character && isCased(character);
}

bool isLowercase(QStringView character) {
    if (character.isEmpty())
        return false;
    if (isSingleScalar(character))
        return u_hasBinaryProperty(static_cast<UChar32>(firstScalar(character)), UCHAR_LOWERCASE);
    return lowercased(character) == character && isCased(character);
}

// Each code point must be in a punctuation category. "$" and "+" are symbols in Unicode and give
// false.
bool isPunctuation(QStringView character) {
    if (character.isEmpty())
        return false;
    int32_t i = 0;
    const int32_t size = static_cast<int32_t>(character.size());
    while (i < size) {
        UChar32 c = 0;
        U16_NEXT(uchars(character), i, size, c);
        if ((U_GET_GC_MASK(c) & U_GC_P_MASK) == 0)
            return false;
    }
    return true;
}

// Folding can change the length: "ß" becomes "ss". The text is copied first because foldCase()
// works in place.
QString foldCase(QStringView text) {
    icu::UnicodeString s(uchars(text), static_cast<int32_t>(text.size()));
    s.foldCase(U_FOLD_CASE_DEFAULT);
    return fromUnicodeString(s);
}

QString decomposed(QStringView text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString out = nfd().normalize(alias(text), status);
    // If normalising fails, the text is returned as it was, so callers get no error.
    if (U_FAILURE(status))
        return text.toString();
    return fromUnicodeString(out);
}

QString caseInsensitiveKey(QStringView text) {
    // Decompose before folding so that folding sees the base letters, and again after,
    // because folding can produce characters that decompose or reorder.
    bool ascii = true;
    for (QChar ch : text) {
        if (ch.unicode() >= 0x80) {
            ascii = false;
            break;
        }
    }
    // ASCII has no decompositions and folds to plain lowercase, so this shortcut yields the same
    // key as the long way. The Kelvin sign U+212A takes the long way and ends as "k", the key of
    // an ASCII "K".
    if (ascii)
        return text.toString().toLower();
    return decomposed(foldCase(decomposed(text)));
}

bool equalsIgnoringCase(QStringView a, QStringView b) {
    return caseInsensitiveKey(a) == caseInsensitiveKey(b);
}

// The result may be longer than the input: "ß" becomes "SS".
QString uppercased(QStringView text) {
    icu::UnicodeString s(uchars(text), static_cast<int32_t>(text.size()));
    s.toUpper(icu::Locale::getRoot());
    return fromUnicodeString(s);
}

// Depends on context, as a Greek capital sigma at the end of a word gets its final form.
// Comparisons therefore go through caseInsensitiveKey(), which folds instead.
QString lowercased(QStringView text) {
    icu::UnicodeString s(uchars(text), static_cast<int32_t>(text.size()));
    s.toLower(icu::Locale::getRoot());
    return fromUnicodeString(s);
}

// Uppercases the whole first cluster and leaves the rest untouched, so "ßa" becomes "SSa".
QString uppercasingFirstCharacter(QStringView text) {
    if (text.isEmpty())
        return QString();
    qsizetype firstEnd = text.size();
    bool first = true;
    forEachGrapheme(text, [&](qsizetype, qsizetype e) {
        // The walk visits all clusters and cannot stop early; the flag keeps the end of the first.
        if (first) {
            firstEnd = e;
            first = false;
        }
    });
    return uppercased(text.first(firstEnd)) + text.sliced(firstEnd).toString();
}

} // namespace hlv::UnicodeText
