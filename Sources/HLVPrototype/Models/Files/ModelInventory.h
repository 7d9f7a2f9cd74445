#pragma once

namespace hlv {

// Posted with no object on the default notification centre when the set of usable models
// changed (core verification finished, a download ended); observers re-read the state.
inline constexpr const char* kModelInventoryDidChange = "HLV.ModelInventoryDidChange";

} // namespace hlv
