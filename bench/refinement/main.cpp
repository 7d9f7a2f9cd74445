// Throughput of the conservative formatting projection on 10,000 words of mixed Latin and
// Cyrillic text, cut into the 40-word pieces the providers hand over.
#include "HLVPrototype/Refinement/BoundedRefinementProvider.h"
#include "HLVPrototype/Refinement/ConservativeFormattingProjection.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <random>

using namespace hlv;

namespace {

// Mixes one-byte Latin with two-byte Cyrillic and accented letters. The quoted word begins with a
// mark, so capitalising its first character changes nothing.
const char16_t* const kVocabulary[] = {
    u"привет", u"мир",     u"сегодня",   u"мы",        u"обсуждаем", u"новый",  u"проект",  u"и",
    u"его",    u"сроки",   u"hello",     u"world",     u"today",     u"we",     u"discuss", u"the",
    u"new",    u"project", u"and",       u"deadlines", u"встреча",   u"завтра", u"meeting", u"tomorrow",
    u"бюджет", u"budget",  u"«кавычки»", u"straße",    u"café",      u"ёлка",
};

struct Pair {
    QString original;
    QString candidate;
};

// Builds one long text, lets the provider cut it into pieces and derives an altered candidate from
// each. The fixed seed repeats the same draws on every run of a build, so rounds and runs stay
// comparable.
std::vector<Pair> makePieces(int words) {
    std::mt19937 random(42);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kVocabulary) - 1);
    std::uniform_int_distribution<int> roll(0, 99);
    QString original;
    for (int i = 0; i < words; ++i)
        original += (i ? u" "_qs : QString()) + QString::fromUtf16(kVocabulary[pick(random)]);

    std::vector<Pair> pairs;
    for (const auto& piece : BoundedRefinementProvider::pieces(original)) {
        // The candidate: capitalised, punctuated, with the odd word dropped or added.
        QString candidate;
        int index = 0;
        for (const QString& word : piece.text.split(u' ', Qt::SkipEmptyParts)) {
            // One roll from 0 to 99 decides everything for a word: below 3 it is dropped, 3 to 14
            // capitalises it, 80 to 94 adds a comma and 95 to 99 a full stop. From 97 an extra
            // word follows too.
            const int r = roll(random);
            if (r < 3)
                continue;
            // The index advances only for kept words, so the first one kept is capitalised even
            // when earlier words were dropped.
            QString w = index == 0 || r < 15 ? word.left(1).toUpper() + word.mid(1) : word;
            if (r >= 80)
                w += r >= 95 ? u"."_qs : u","_qs;
            candidate += (index++ ? u" "_qs : QString()) + w;
            if (r >= 97)
                candidate += u" также"_qs;
        }
        pairs.push_back({piece.text, candidate});
    }
    return pairs;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    constexpr int kWords = 10'000;
    constexpr int kRounds = 20;
    const std::vector<Pair> pairs = makePieces(kWords);
    // Counts the originals alone, for one round, and before the clock starts, so the UTF-8
    // conversion is not timed.
    std::size_t bytes = 0;
    for (const Pair& p : pairs)
        bytes += static_cast<std::size_t>(p.original.toUtf8().size());

    std::size_t projected = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds; ++round)
        for (const Pair& p : pairs)
            projected += ConservativeFormattingProjection::project(p.original, p.candidate) ? 1 : 0;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // 130,000 bytes over 20 rounds in 2 s make 1.3 MB/s, with a megabyte taken as 1,000,000 bytes.
    const double mbPerSecond = static_cast<double>(bytes) * kRounds / seconds / 1e6;
    std::printf("projection: %d words (%zu bytes UTF-8) in %zu pieces, %d rounds\n", kWords, bytes,
                pairs.size(), kRounds);
    std::printf("projection: %.3f s, %.2f MB/s, %.0f words/s (target >= 1 MB/s) %s\n", seconds, mbPerSecond,
                kWords * kRounds / seconds, mbPerSecond >= 1.0 ? "OK" : "BELOW TARGET");
    std::printf("projection: %zu of %zu piece projections accepted\n", projected, pairs.size() * kRounds);
    return 0;
}
