#pragma once

// What a swap's journal says, and how its text is read. Plain C++: the journal and the swap's
// recovery share it.

#include "HLVPlatform/Util/RunningProgram.h"

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace hlv::bundle_swap {

// What a swap's journal says: the old bundle, where it lies while the new one runs, and whether
// the new one has settled, and how often it quit before it did. A journal whose first three
// lines are whole is read; a cut-short line after them (a "settled" line a crash interrupted)
// counts as not written.
struct JournalContents {
    hlv::FileIdentity old;
    std::string aside;
    bool settled = false;
    int quits = 0;         // zero-status ends in a row the app did not announce
    pid_t quitAskedBy = 0; // the process of the last quit the user or the session asked for
    // Every process such a quit was noted for, once each: the app and its watcher both note one.
    std::vector<pid_t> quitsAskedOf;
    pid_t instance = 0; // the new version on trial that holds the display's instance lock, as it noted
    // The trial's watcher has decided that the new version failed: the previous one comes back.
    bool restoring = false;
};

namespace detail {

inline constexpr std::size_t kMaxJournalBytes = 16 * 1024;
inline constexpr const char* kJournalMagic = "hlv-update-journal 1";

// A journal's contents; none when its first three lines are not whole.
std::optional<JournalContents> parseJournal(const std::string& text);

} // namespace detail

} // namespace hlv::bundle_swap
