#pragma once

// What the journal and the rest of the swap share: the journal's text, and reading and writing
// the small files beside a bundle. Inside HLVInstall only.

#include "HLVInstall/Journal.h"

#include <cstddef>
#include <optional>
#include <string>

namespace hlv::bundle_swap::detail {

inline constexpr std::size_t kMaxJournalBytes = 16 * 1024;
inline constexpr const char* kJournalMagic = "hlv-update-journal 1";

// Reads at most `limit` bytes; false when there are more, or on an error.
bool readSmallFile(int fd, std::size_t limit, std::string& out);
bool writeAll(int fd, const std::string& text);
// Adds a line at the journal's end, synced; the app and the watcher of its trial both add theirs.
bool appendLine(int fd, const std::string& line);
// A journal's contents; none when its first three lines are not whole.
std::optional<JournalContents> parseJournal(const std::string& text);

} // namespace hlv::bundle_swap::detail
