/*
 * Pairs each way of choosing a cut with a text name; a new enumerator needs its own row in the
 * table.
 */
#pragma once

#include "HLVPrototype/Core/RawValues.h"

namespace hlv {

// How the pause-aligned buffer finds a pause to cut at.
enum class PauseBoundaryPolicy {
    strict,
    // The coordinator's choice without live insertion, even when the target duration is infinite.
    progressive,
    noiseRelative,
    boundedQuiet,
    // Chosen when phrases are inserted while recording.
    livePhrases,
};
template <> struct RawValues<PauseBoundaryPolicy> {
    static constexpr std::pair<PauseBoundaryPolicy, const char*> table[] = {
        {PauseBoundaryPolicy::strict, "strict"},
        {PauseBoundaryPolicy::progressive, "progressive"},
        {PauseBoundaryPolicy::noiseRelative, "noiseRelative"},
        {PauseBoundaryPolicy::boundedQuiet, "boundedQuiet"},
        {PauseBoundaryPolicy::livePhrases, "livePhrases"},
    };
};

} // namespace hlv
