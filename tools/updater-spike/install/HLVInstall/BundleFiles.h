#pragma once

// The small files beside a bundle `<parent>/<name>` and how they are found, told apart, read and
// written. Plain C++: the swap, its journal and the failure reservation share them.

#include "HLVPlatform/Util/RunningProgram.h"

#include <cstddef>
#include <optional>
#include <string>

namespace hlv::bundle_swap {

// The folder a path lies in ("/" for "/name", "." for a bare name), and its last part.
std::string parentOf(const std::string& path);
std::string nameOf(const std::string& path);

std::string journalPath(const std::string& bundle);
std::string failurePath(const std::string& bundle);
// Where the app notes that the user's quit withdrew an install (HandoverProtocol.h).
std::string quitWithdrawalPath(const std::string& bundle);
// Where a journal that cannot be read is set aside, for the user to look at (with "-2", "-3"...
// after the name when one lies there already).
std::string unreadableJournalPath(const std::string& bundle);

// A file or folder by device and inode, as a process's program is told.
using FileIdentity = hlv::FileIdentity;
std::optional<FileIdentity> identityOf(const std::string& path);

// Opens a file only when it is a regular one (never a pipe, device or link, which could block
// or never end); -1 with errno set (EINVAL for any other kind) otherwise.
int openRegular(const std::string& path, int flags);

// fsync of every file and folder below `path` and of `path` itself.
bool syncTree(const std::string& path);
bool syncFolder(const std::string& path);

namespace detail {

// Reads at most `limit` bytes; false when there are more, or on an error.
bool readSmallFile(int fd, std::size_t limit, std::string& out);
bool writeAll(int fd, const std::string& text);
// Adds a line at the file's end, synced; the app and the watcher of its trial both add theirs to
// the journal.
bool appendLine(int fd, const std::string& line);

} // namespace detail

} // namespace hlv::bundle_swap
