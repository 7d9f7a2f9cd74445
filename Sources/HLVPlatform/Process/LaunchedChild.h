#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include <sys/types.h>

namespace hlv {

// A child process of this app, started by ProcessLauncher. It is reaped exactly once, by
// whoever asks first after it ended: its owner or the shared reaper. Until then the pid cannot
// be reused, and nothing signals it afterwards, so a signal never reaches a stranger.
// Thread-safe.
class LaunchedChild {
public:
    explicit LaunchedChild(pid_t pid);
    ~LaunchedChild();
    LaunchedChild(const LaunchedChild&) = delete;
    LaunchedChild& operator=(const LaunchedChild&) = delete;

    pid_t pid() const { return m_pid; }
    // Readable once the child has ended (a pidfd), -1 when the kernel has none.
    int exitFd() const { return m_exitFd; }

    // Reaps the child if it has ended; false from then on.
    bool isRunning();
    // Wait status once reaped.
    std::optional<int> exitStatus();
    // Sends `signal` while the child is unreaped; false once it has been reaped.
    bool signal(int signal);
    // Runs `check` on the pid while the child cannot be reaped; false once it has been.
    bool whileRunning(const std::function<bool(pid_t)>& check);
    // Whether the child is stopped (SIGSTOP, or held by a debugger) and so cannot answer.
    bool isStopped();

    // Waits up to `limit` for the child to end and reaps it; true when it ended.
    bool awaitEnd(std::chrono::milliseconds limit);
    // SIGTERM, up to `grace` for it to end, then SIGKILL; returns once it is reaped.
    void end(std::chrono::milliseconds grace);

private:
    bool pollLocked();

    const pid_t m_pid;
    int m_exitFd;
    std::mutex m_mutex;
    std::optional<int> m_status;
};

} // namespace hlv
