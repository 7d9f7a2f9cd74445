#pragma once

namespace hlv {

// Opens `name` (relative to the folder `dir`, or AT_FDCWD) only when it is a regular file: a pipe
// without a writer would block the open for ever, and a device such as /dev/zero never ends.
// `flags` are the access flags and any O_NOFOLLOW; the file is opened non-blocking (which changes
// nothing for a regular file), close-on-exec and never as a controlling terminal. The descriptor,
// or -1 with errno set (EINVAL for anything that is not a regular file).
int openRegularFileAt(int dir, const char* name, int flags);

} // namespace hlv
