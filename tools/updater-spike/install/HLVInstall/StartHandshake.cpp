#include "HLVInstall/StartHandshake.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hlv::start_handshake {

namespace {

bool underWatch = false;

void report(int fd, const std::string& what) {
    if (fd < 0)
        return;
    // One write, shorter than a pipe's atomic size: the watcher reads it whole.
    while (::write(fd, what.data(), what.size()) < 0 && errno == EINTR) {
    }
    ::close(fd);
}

} // namespace

bool startedUnderWatch() {
    return underWatch;
}

int holdStartReport() {
    const char* value = ::getenv(startedFdVariable);
    if (!value)
        return -1;
    char* end = nullptr;
    const long fd = std::strtol(value, &end, 10);
    ::unsetenv(startedFdVariable); // none of our children reports for us
    struct stat info {};
    if (*end != '\0' || fd < 3 || fd > 1 << 20 || ::fstat(static_cast<int>(fd), &info) != 0 ||
        !S_ISFIFO(info.st_mode))
        return -1;
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    underWatch = true;
    return static_cast<int>(fd);
}

void reportStarted(int fd) {
    report(fd, std::string(1, startedReport));
}

void reportHandedOver(int fd, pid_t running) {
    report(fd, std::string(1, handedOverReport) + (running > 0 ? std::to_string(running) : std::string()));
}

} // namespace hlv::start_handshake
