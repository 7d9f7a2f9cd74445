#include "HLVPrototype/Speech/LongAudioSplitter.h"

#include <algorithm>

namespace hlv {

namespace {

double squared(const QByteArray& pcm16LE, std::int64_t index) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(pcm16LE.constData());
    const auto sample =
        std::int16_t(std::uint16_t(bytes[2 * index]) | std::uint16_t(bytes[2 * index + 1]) << 8);
    return double(sample) * double(sample);
}

} // namespace

std::vector<std::pair<std::int64_t, std::int64_t>>
LongAudioSplitter::split(const QByteArray& pcm16LE, std::int64_t maxSamples, std::int64_t searchSamples) {
    maxSamples = std::max(maxSamples, kQuietBlockSamples);
    searchSamples = std::clamp(searchSamples, kQuietBlockSamples, maxSamples);
    const std::int64_t count = pcm16LE.size() / 2;
    std::vector<std::pair<std::int64_t, std::int64_t>> pieces;
    std::int64_t begin = 0;
    while (count - begin > maxSamples) {
        const std::int64_t limit = begin + maxSamples;
        // Energy of the 100 ms block at each 10 ms step, by a running sum over the search span;
        // the latest of equally quiet blocks keeps the pieces long.
        std::int64_t start = limit - searchSamples;
        double energy = 0.0;
        for (std::int64_t i = start; i < start + kQuietBlockSamples; ++i)
            energy += squared(pcm16LE, i);
        std::int64_t bestStart = start;
        double bestEnergy = energy;
        while (start + kSearchStepSamples + kQuietBlockSamples <= limit) {
            for (std::int64_t i = start; i < start + kSearchStepSamples; ++i)
                energy += squared(pcm16LE, i + kQuietBlockSamples) - squared(pcm16LE, i);
            start += kSearchStepSamples;
            // Sums of integers below 2^53 are exact, so equal blocks compare equal.
            if (energy <= bestEnergy) {
                bestEnergy = energy;
                bestStart = start;
            }
        }
        const std::int64_t cut = bestStart + kQuietBlockSamples / 2;
        pieces.emplace_back(begin, cut);
        begin = cut;
    }
    pieces.emplace_back(begin, count);
    return pieces;
}

} // namespace hlv
