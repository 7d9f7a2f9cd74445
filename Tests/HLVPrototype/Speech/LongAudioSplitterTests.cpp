#include "HLVPrototype/Speech/LongAudioSplitter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace hlv {
namespace {

using Range = std::pair<std::int64_t, std::int64_t>;

// Loud alternating samples with faint stretches, as 16-bit little-endian bytes.
QByteArray loudWithPauses(std::int64_t count, const std::vector<Range>& pauses) {
    std::vector<std::int16_t> samples(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i)
        samples[std::size_t(i)] = std::int16_t(i % 2 ? 9000 : -9000);
    for (const auto& [begin, end] : pauses)
        for (std::int64_t i = begin; i < end; ++i)
            samples[std::size_t(i)] = std::int16_t(i % 3 - 1); // faint, not digital silence
    QByteArray out;
    for (std::int16_t s : samples)
        out.append(char(std::uint16_t(s) & 0xFF)).append(char(std::uint16_t(s) >> 8));
    return out;
}

TEST(LongAudioSplitter, PiecesCoverTheAudioAndCutInTheLastPauseBeforeTheLimit) {
    struct Case {
        const char* name;
        std::int64_t count;
        std::vector<Range> pauses;
        std::vector<Range> cutWithin; // where each cut must fall, in order
    };
    // Pieces of at most 10,000 samples; a cut is looked for in the last 4,000 before the limit.
    const std::vector<Case> cases{
        {"fits", 10000, {}, {}},
        {"empty", 0, {}, {}},
        // Two pauses in the first search span: the later one takes the cut; the second piece
        // finds its own pause.
        {"laterPause", 25000, {{6100, 7900}, {8000, 9900}, {16000, 17900}}, {{8000, 9900}, {16000, 17900}}},
        // A pause before the search span is not used; without one the cut comes as late as it can.
        {"noPauseNearTheLimit", 12000, {{1000, 3000}}, {{9200, 9201}}},
    };
    for (const Case& c : cases) {
        const auto pieces = LongAudioSplitter::split(loudWithPauses(c.count, c.pauses), 10000, 4000);
        ASSERT_EQ(pieces.size(), c.cutWithin.size() + 1) << c.name;
        std::int64_t next = 0;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const auto [begin, end] = pieces[i];
            EXPECT_EQ(begin, next) << c.name;
            EXPECT_LE(end - begin, 10000) << c.name;
            if (i < c.cutWithin.size()) {
                EXPECT_GE(end, c.cutWithin[i].first) << c.name << " cut " << i;
                EXPECT_LT(end, c.cutWithin[i].second) << c.name << " cut " << i;
            }
            next = end;
        }
        EXPECT_EQ(next, c.count) << c.name;
    }
}

TEST(LongAudioSplitter, HalfAnHourOfSpeechWithoutPausesIsCutIntoPiecesOfAtMostTheLimit) {
    const std::int64_t length = 1800 * 16000;
    const auto pieces = LongAudioSplitter::split(loudWithPauses(length, {}), 240 * 16000, 30 * 16000);
    // Each cut 50 ms before its limit: seven pieces of 239.95 s and the rest.
    EXPECT_EQ(pieces.size(), 8u);
    EXPECT_EQ(pieces.front().first, 0);
    EXPECT_EQ(pieces.back().second, length);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_LE(pieces[i].second - pieces[i].first, 240 * 16000);
        if (i > 0) {
            EXPECT_EQ(pieces[i].first, pieces[i - 1].second);
        }
    }
}

} // namespace
} // namespace hlv
