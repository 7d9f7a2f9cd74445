/*
 * Builds the one-line summary of a recording by appending key=value fields to one string, the
 * value's type choosing the overload that formats it. The counters come from the struct, the block
 * reason and device change from the caller.
 */
#include "HLVPrototype/Dictation/DictationDiagnostics.h"

#include "HLVPlatform/Util/NumberFormat.h"

#include <string>

namespace hlv {

namespace {

// The key brings its own leading space and equals sign, since nothing else separates fields: "
// duration_seconds=" with 1.5 appends " duration_seconds=1.5".
void add(std::string& line, const char* key, double value) {
    line += key;
    line += describeDouble(value);
}

// A plain int would be ambiguous between the three overloads, so counters must be exactly
// std::int64_t.
void add(std::string& line, const char* key, std::int64_t value) {
    line += key;
    line += std::to_string(value);
}

void add(std::string& line, const char* key, bool value) {
    line += key;
    line += value ? "true" : "false";
}

} // namespace

QString DictationDiagnostics::notice(std::optional<LiveInsertionBlock> blocked, bool deviceChanged) const {
    std::string line = "dictation_stop";
    add(line, " duration_seconds=", duration);
    add(line, " requests_started_before_stop=", segmentsBeforeStop);
    add(line, " segments_completed_before_stop=", completedBeforeStop);
    add(line, " calibration_batches=", calibrationBatches);
    add(line, " minimum_window_db=", minimumWindowDB);
    add(line, " leading_low_level_seconds=", leadingLowLevelSeconds);
    add(line, " empty=", empty);
    add(line, " carried=", carried);
    add(line, " recovered=", recovered);
    add(line, " unresolved=", unresolved);
    add(line, " successor_salvaged=", successorSalvaged);
    add(line, " abandoned_seconds=", abandonedSeconds);
    add(line, " maximum_backlog_seconds=", maximumBacklog);
    add(line, " lagged=", everBehind);
    add(line, " slow_request_observed=", slowRequestObserved);
    // Text is appended directly: a const char* given to add would convert to bool and print
    // "true".
    line += " live_blocked=";
    line += blocked ? rawValue(*blocked).toStdString() : std::string("none");
    add(line, " device_changed=", deviceChanged);
    return QString::fromStdString(line);
}

} // namespace hlv
