#include "HLVPrototype/Dictation/DictationBacklog.h"

namespace hlv {

bool DictationBacklog::update(double seconds, bool slowRequest) {
    // Written as comparisons so that a NaN lag leaves every field as it was.
    if (seconds > maximum)
        maximum = seconds;
    slowRequestObserved = slowRequestObserved || slowRequest;
    const bool wasBehind = behind;
    if (seconds > behindAboveSeconds || slowRequest)
        behind = true;
    else if (seconds < caughtUpBelowSeconds)
        behind = false;
    everBehind = everBehind || behind;
    if (behind == wasBehind)
        return false;
    ++revision;
    return true;
}

} // namespace hlv
