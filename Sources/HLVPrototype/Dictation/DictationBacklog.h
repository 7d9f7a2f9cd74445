#pragma once

#include <cstdint>

namespace hlv {

// How far recognition lags behind the speaker. Two thresholds keep the "behind" display from
// flickering while the lag hovers around one value.
struct DictationBacklog {
    // Lag above which the session counts as behind.
    static constexpr double behindAboveSeconds = 10.0;
    // Lag below which a session that was behind has caught up again.
    static constexpr double caughtUpBelowSeconds = 5.0;

    bool behind = false;
    double maximum = 0;
    bool everBehind = false;
    bool slowRequestObserved = false;
    std::int64_t revision = 0;

    // Records the current lag; returns whether `behind` changed.
    bool update(double seconds, bool slowRequest);

    bool operator==(const DictationBacklog&) const = default;
};

} // namespace hlv
