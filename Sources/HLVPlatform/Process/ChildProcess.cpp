/*
 * Starts a worker with a pipe on each of its three standard streams and keeps the parent's ends:
 * input and output in the object, errors in a StandardErrorLog. Questions and signals about the
 * process go to the LaunchedChild, which is shared with the reaper after handOver.
 * writeAllWithTimeout stands apart from the class and suits its non-blocking input descriptor.
 */
#include "HLVPlatform/Process/ChildProcess.h"

#include "HLVPlatform/Process/ChildReaper.h"
#include "HLVPlatform/Process/LaunchedChild.h"
#include "HLVPlatform/Process/ProcessLauncher.h"
#include "HLVPlatform/Process/StandardErrorLog.h"
#include "HLVPlatform/Security/ExecutableRuntimePolicy.h"

#include <QFileInfo>
#include <algorithm>
#include <cerrno>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <utility>

namespace hlv {

namespace {

// Resetting to -1 makes a second close harmless; the old number may by then belong to another open
// file.
void closeIfOpen(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

} // namespace

std::unique_ptr<ChildProcess> ChildProcess::launch(const VettedExecutable& executable,
                                                   const QStringList& arguments, int* error) {
    auto fail = [error](int code) {
        if (error)
            *error = code;
        return std::unique_ptr<ChildProcess>();
    };
    // -1 marks an end that was never opened, so closeAll also works after a partial failure: if
    // the second pipe2 fails, just the two ends of `toChild` are closed.
    int toChild[2] = {-1, -1};
    int fromChild[2] = {-1, -1};
    int errorsOfChild[2] = {-1, -1};
    const auto closeAll = [&] {
        for (int* pipe : {toChild, fromChild, errorsOfChild})
            for (int i : {0, 1})
                if (pipe[i] >= 0)
                    ::close(pipe[i]);
    };
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0 ||
        ::pipe2(errorsOfChild, O_CLOEXEC) != 0) {
        // Saved first, since the close calls may overwrite errno.
        const int saved = errno;
        closeAll();
        return fail(saved);
    }
    ProcessLauncher::Request request;
    request.program = executable.realPath();
    request.executableFd = executable.fd();
    request.arguments = arguments;
    request.descriptors = {
        {STDIN_FILENO, toChild[0]}, {STDOUT_FILENO, fromChild[1]}, {STDERR_FILENO, errorsOfChild[1]}};
    // The worker dies with the app even when the app itself is killed.
    request.lifetime = ProcessLauncher::Lifetime::endsWithApp;
    int launchError = 0;
    std::shared_ptr<LaunchedChild> child = ProcessLauncher::launch(request, &launchError);
    if (!child) {
        closeAll();
        return fail(launchError);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    ::close(errorsOfChild[1]);
    ::fcntl(toChild[1], F_SETFL, ::fcntl(toChild[1], F_GETFL) | O_NONBLOCK);
    // Built while `child` still holds the process, because the pointer is moved away in the next
    // statement.
    auto errorLog = std::make_unique<StandardErrorLog>(
        errorsOfChild[0], QFileInfo(executable.realPath()).fileName(), child->pid());
    return std::unique_ptr<ChildProcess>(
        new ChildProcess(std::move(child), toChild[1], fromChild[0], std::move(errorLog)));
}

ChildProcess::ChildProcess(std::shared_ptr<LaunchedChild> child, int input, int output,
                           std::unique_ptr<StandardErrorLog> errorLog)
    : m_child(std::move(child)), m_input(input), m_output(output), m_errorLog(std::move(errorLog)) {}

// The pipes are closed before the wait in terminate, so a worker that reads until end of input can
// finish on its own, and one blocked on a full output pipe is released.
ChildProcess::~ChildProcess() {
    closeInput();
    closeOutput();
    if (!m_handedOver)
        terminate();
}

pid_t ChildProcess::pid() const {
    return m_child->pid();
}

bool ChildProcess::isRunning() {
    return m_child->isRunning();
}

std::optional<int> ChildProcess::exitStatus() const {
    return m_child->exitStatus();
}

void ChildProcess::closeInput() {
    closeIfOpen(m_input);
}
void ChildProcess::closeOutput() {
    closeIfOpen(m_output);
}

void ChildProcess::terminate() {
    m_child->end(kTerminateGrace);
}

bool ChildProcess::signal(int signal) {
    return m_child->signal(signal);
}

bool ChildProcess::isStopped() const {
    return m_child->isStopped();
}

// The pipes stay open until they are closed or this object ends. m_child is kept as well, so the
// status calls still work after the hand-over.
void ChildProcess::handOver(std::optional<std::chrono::milliseconds> grace) {
    m_handedOver = true;
    ChildReaper::shared().adopt(m_child, grace);
}

// With 100000 bytes and room for 65536 in the pipe, the first write takes 65536, the next gives
// EAGAIN, and poll waits until the other 34464 can follow. On an error part of the data may
// already have been sent, and the caller is not told how much. A blocking descriptor could hold
// the write past `timeout`.
int writeAllWithTimeout(int fd, const char* data, size_t size, std::chrono::milliseconds timeout) {
    if (fd < 0)
        return EBADF;
    // SIGPIPE is blocked on this thread around the write and a pending one is taken back, so
    // a dead reader shows as EPIPE whatever the process-wide disposition is.
    sigset_t pipeOnly, previous;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    // A SIGPIPE that was pending before the first write is not ours, so it is left for its own
    // handling.
    const bool wasPending = sigismember(&pendingBefore, SIGPIPE);

    // One deadline covers the whole transfer; progress does not extend it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int result = 0;
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n > 0) {
            written += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN) {
            result = errno;
            break;
        }
        // Rounds down, so less than one millisecond left already counts as timed out.
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (remaining.count() <= 0) {
            result = ETIMEDOUT;
            break;
        }
        pollfd entry{fd, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, int(std::min<long long>(remaining.count(), 1LL << 30)));
        if (ready == 0) {
            result = ETIMEDOUT;
            break;
        }
        if (ready < 0 && errno != EINTR) {
            result = errno;
            break;
        }
        // If POLLOUT is set too, the loop goes round again and the write itself reports the error.
        if (ready > 0 && (entry.revents & (POLLERR | POLLHUP)) && !(entry.revents & POLLOUT)) {
            result = EPIPE;
            break;
        }
    }

    // The signal has to be taken back before the old mask returns, or unblocking would deliver it.
    // Failures inside the loop therefore break instead of returning.
    if (!wasPending) {
        sigset_t pendingAfter;
        sigpending(&pendingAfter);
        if (sigismember(&pendingAfter, SIGPIPE)) {
            const timespec zero{0, 0};
            ::sigtimedwait(&pipeOnly, nullptr, &zero);
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
}

} // namespace hlv
