#pragma once

#include "HLVPrototype/Dictation/Insertion/LiveInsertionBlock.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace hlv {

// Per-recording counters, written at the stop as one "dictation_stop" summary line.
struct DictationDiagnostics {
    double duration = 0;
    double minimumWindowDB = 0;
    double leadingLowLevelSeconds = 0;
    std::int64_t segmentsBeforeStop = 0;
    std::int64_t completedBeforeStop = 0;
    std::int64_t calibrationBatches = 0;
    std::int64_t empty = 0;
    std::int64_t carried = 0;
    std::int64_t recovered = 0;
    std::int64_t unresolved = 0;
    std::int64_t successorSalvaged = 0;
    double abandonedSeconds = 0;
    double maximumBacklog = 0;
    bool everBehind = false;
    bool slowRequestObserved = false;

    // The summary line. Doubles are written in their shortest round-trip form with a fraction or
    // an exponent; the non-finite values as "inf", "-inf" and "nan".
    QString notice(std::optional<LiveInsertionBlock> blocked, bool deviceChanged) const;

    bool operator==(const DictationDiagnostics&) const = default;
};

} // namespace hlv
