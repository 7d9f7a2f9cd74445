/*
 * Opens a file first and checks its type on the descriptor, so the check and the caller's later
 * reads concern the same file.
 */
#include "HLVPlatform/Util/RegularFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hlv {

int openRegularFileAt(int dir, const char* name, int flags) {
    const int fd = ::openat(dir, name, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int error = S_ISREG(info.st_mode) ? errno : EINVAL;
        ::close(fd);
        // close may have changed errno.
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace hlv
