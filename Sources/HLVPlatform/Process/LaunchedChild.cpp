/*
 * Serialises every waitpid and kill on one child pid behind m_mutex. Once a poll reaps the child,
 * m_status is set, and from then on no method touches the pid again. awaitEnd() alternates locked
 * polls with unlocked waits on the pidfd, so other threads can still query or signal meanwhile.
 * end() builds on signal() and awaitEnd(), then finishes under the lock.
 */
#include "HLVPlatform/Process/LaunchedChild.h"

#include "HLVPlatform/Process/ChildProcessSweep.h"

#include <cerrno>
#include <csignal>
#include <thread>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hlv {

LaunchedChild::LaunchedChild(pid_t pid)
    : m_pid(pid), m_exitFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

LaunchedChild::~LaunchedChild() {
    if (m_exitFd >= 0)
        ::close(m_exitFd);
}

// The caller holds m_mutex. waitpid with WNOHANG gives 0 while the child runs, which falls through
// to true.
bool LaunchedChild::pollLocked() {
    if (m_status)
        return false;
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(m_pid, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    // ECHILD: someone else took it (a SIGCHLD set to be ignored); it has ended all the same.
    if (reaped == m_pid || (reaped < 0 && errno == ECHILD)) {
        m_status = status;
        return false;
    }
    return true;
}

bool LaunchedChild::isRunning() {
    std::lock_guard lock(m_mutex);
    return pollLocked();
}

std::optional<int> LaunchedChild::exitStatus() {
    std::lock_guard lock(m_mutex);
    pollLocked();
    return m_status;
}

bool LaunchedChild::signal(int signal) {
    std::lock_guard lock(m_mutex);
    // No poll here: a child that has ended but is not yet reaped still accepts the signal, so true
    // does not prove it was running.
    if (m_status)
        return false;
    return ::kill(m_pid, signal) == 0;
}

bool LaunchedChild::whileRunning(const std::function<bool(pid_t)>& check) {
    std::lock_guard lock(m_mutex);
    if (!pollLocked())
        return false;
    // The mutex stays locked during the callback, so `check` must not call this object's locking
    // methods.
    return check(m_pid);
}

bool LaunchedChild::isStopped() {
    return whileRunning([](pid_t pid) {
        const char state = ChildProcessSweep::processState(pid);
        return state == 'T' || state == 't';
    });
}

bool LaunchedChild::awaitEnd(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (!isRunning())
            return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast truncates, so less than one millisecond left counts as expired.
        if (left.count() <= 0)
            return false;
        if (m_exitFd >= 0) {
            pollfd ended{m_exitFd, POLLIN, 0};
            ::poll(&ended, 1, static_cast<int>(std::min<long long>(left.count(), 1LL << 30)));
        } else {
            // Without a pidfd (an older kernel) it looks again after a short pause.
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
        }
    }
}

void LaunchedChild::end(std::chrono::milliseconds grace) {
    if (!signal(SIGTERM))
        return;
    if (awaitEnd(grace))
        return;
    // The lock spans the new poll, the kill and the blocking wait, so no other thread can reap the
    // pid in between.
    std::lock_guard lock(m_mutex);
    if (!pollLocked())
        return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_status = status;
}

} // namespace hlv
