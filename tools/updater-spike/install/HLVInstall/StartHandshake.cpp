#include "HLVInstall/StartHandshake.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hlv::start_handshake {

namespace {

bool underWatch = false;
bool onlyAsk = false;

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

bool onlyAsksInstance() {
    return onlyAsk;
}

int holdStartReport() {
    const char* value = ::getenv(startedFdVariable);
    if (!value)
        return -1;
    char* end = nullptr;
    const long fd = std::strtol(value, &end, 10);
    ::unsetenv(startedFdVariable); // none of our children reports for us
    onlyAsk = ::getenv(onlyAskVariable) != nullptr;
    ::unsetenv(onlyAskVariable);
    struct stat info {};
    if (*end != '\0' || fd < 3 || fd > 1 << 20 || ::fstat(static_cast<int>(fd), &info) != 0 ||
        !(S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))) {
        onlyAsk = false;
        return -1;
    }
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    underWatch = true;
    return static_cast<int>(fd);
}

int reportStarted(int fd) {
    if (fd < 0)
        return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) {
        report(fd, std::string(1, startedReport)); // a pipe: nobody asks
        return -1;
    }
    while (::send(fd, &startedReport, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    return fd;
}

bool answerWatcher(int fd) {
    char asked[16];
    ssize_t got;
    do {
        got = ::recv(fd, asked, sizeof asked, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK;
    if (got == 0)
        return false; // the watcher went
    for (ssize_t i = 0; i < got; ++i) {
        if (asked[i] == worksQuestion && ::send(fd, &worksAnswer, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1)
            return false;
    }
    return true;
}

void reportUnanswered(int fd, pid_t running) {
    report(fd, std::string(1, unansweredReport) + (running > 0 ? std::to_string(running) : std::string()));
}

void reportHandedOver(int fd, pid_t running) {
    report(fd, std::string(1, handedOverReport) + (running > 0 ? std::to_string(running) : std::string()));
}

} // namespace hlv::start_handshake
