/*
 * Decides which feed item, if any, should be taken as the compact package. Each build text is
 * parsed into a number, the highest is found, and an item with that build on the compact channel
 * wins. Both functions are static and keep no state.
 */
#include "HLVUpdatePolicy/CompactUpdateSelection.h"

#include <algorithm>
#include <limits>

namespace hlv {

std::optional<std::uint64_t> CompactUpdateSelection::buildNumber(const QString& text) {
    qsizetype position = 0;
    bool negative = false;
    if (!text.isEmpty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        position = 1;
    }
    if (position == text.size())
        return std::nullopt;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (; position < text.size(); ++position) {
        const char16_t c = text.at(position).unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const std::uint64_t digit = c - u'0';
        // Tests for overflow before multiplying. At value 1844674407370955161 a digit 5 still fits
        // and gives the 64-bit maximum, while a digit 6 is refused.
        if (value > (max - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    if (negative && value != 0)
        return std::nullopt;
    return value;
}

std::optional<std::size_t>
CompactUpdateSelection::preferredIndex(const std::vector<Candidate>& candidates,
                                       const std::optional<QString>& compactChannel, bool eligible) {
    if (!compactChannel || !eligible || candidates.empty())
        return std::nullopt;
    std::vector<std::uint64_t> builds;
    builds.reserve(candidates.size());
    for (const Candidate& candidate : candidates) {
        const auto build = buildNumber(candidate.build);
        // One unreadable build rules out any choice, since the highest could not be known.
        if (!build)
            return std::nullopt;
        builds.push_back(*build);
    }
    const std::uint64_t highest = *std::max_element(builds.begin(), builds.end());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        // Builds 7, 9, 9 with only the last on the compact channel give index 2. If only the 7 is
        // compact, there is none.
        if (builds[i] == highest && candidates[i].channel && *candidates[i].channel == *compactChannel)
            return i;
    }
    return std::nullopt;
}

} // namespace hlv
