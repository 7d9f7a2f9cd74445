#pragma once

#include <QByteArray>

#include <cstdint>
#include <utility>
#include <vector>

namespace hlv {

// Cuts 16-bit mono audio that is too long for one recognition request into pieces of at most
// `maxSamples`. Each cut lies in the quietest 100 ms of the last `searchSamples` before the
// limit, so a word is split only when the speaker never pauses there.
class LongAudioSplitter {
public:
    static constexpr std::int64_t kQuietBlockSamples = 1600; // 100 ms at 16 kHz
    static constexpr std::int64_t kSearchStepSamples = 160;  // 10 ms at 16 kHz

    // [begin, end) sample ranges covering all of the audio in order; one range when it fits.
    // `searchSamples` is at most `maxSamples`, and both at least kQuietBlockSamples.
    static std::vector<std::pair<std::int64_t, std::int64_t>>
    split(const QByteArray& pcm16LE, std::int64_t maxSamples, std::int64_t searchSamples);
};

} // namespace hlv
