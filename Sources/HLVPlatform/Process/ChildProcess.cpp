#include "HLVPlatform/Process/ChildProcess.h"

#include "HLVPlatform/Process/LauncherThread.h"
#include "HLVPlatform/Security/ExecutableRuntimePolicy.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace hlv {

namespace {

void closeIfOpen(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

int pidfdOpen(pid_t pid) {
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

} // namespace

std::unique_ptr<ChildProcess> ChildProcess::launch(const VettedExecutable& executable,
                                                   const QStringList& arguments, int* error) {
    auto fail = [error](int code) {
        if (error)
            *error = code;
        return std::unique_ptr<ChildProcess>();
    };
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0)
        return fail(errno);
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        const int saved = errno;
        ::close(toChild[0]);
        ::close(toChild[1]);
        return fail(saved);
    }
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Closed by a successful exec; carries errno when exec fails. Reading it makes launch()
    // return only once the child runs the new image (so /proc/<pid>/exe already names it).
    int execStatus[2] = {-1, -1};
    if (::pipe2(execStatus, O_CLOEXEC) != 0) {
        const int saved = errno;
        for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1], devNull})
            if (fd >= 0)
                ::close(fd);
        return fail(saved);
    }

    // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
    std::vector<QByteArray> storage;
    storage.push_back(QFile::encodeName(executable.realPath()));
    for (const QString& argument : arguments)
        storage.push_back(argument.toUtf8());
    std::vector<char*> argv;
    for (QByteArray& item : storage)
        argv.push_back(item.data());
    argv.push_back(nullptr);
    const int exeFd = executable.fd();

    // Forked on the launcher thread, so the parent-death signal follows the process, not the
    // calling thread: the worker dies with the app even when the app itself is killed.
    const pid_t parent = ::getpid();
    const auto [pid, forkError] = LauncherThread::shared().run([&]() -> std::pair<pid_t, int> {
        const pid_t forked = ::fork();
        if (forked == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::signal(SIGPIPE, SIG_DFL);
            if (::dup2(toChild[0], STDIN_FILENO) < 0 || ::dup2(fromChild[1], STDOUT_FILENO) < 0 ||
                (devNull >= 0 && ::dup2(devNull, STDERR_FILENO) < 0))
                ::_exit(127);
            // Nothing else of ours may leak into the worker, whoever forgot O_CLOEXEC.
            ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
            ::fexecve(exeFd, argv.data(), environ);
            const int execError = errno;
            [[maybe_unused]] const ssize_t ignored = ::write(execStatus[1], &execError, sizeof execError);
            ::_exit(127);
        }
        return {forked, errno};
    });
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (devNull >= 0)
        ::close(devNull);
    ::close(execStatus[1]);
    if (pid < 0) {
        ::close(execStatus[0]);
        ::close(toChild[1]);
        ::close(fromChild[0]);
        return fail(forkError);
    }
    int execError = 0;
    ssize_t got;
    do {
        got = ::read(execStatus[0], &execError, sizeof execError);
    } while (got < 0 && errno == EINTR);
    ::close(execStatus[0]);
    if (got == ssize_t(sizeof execError)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ::close(toChild[1]);
        ::close(fromChild[0]);
        return fail(execError);
    }
    ::fcntl(toChild[1], F_SETFL, ::fcntl(toChild[1], F_GETFL) | O_NONBLOCK);
    const int pidfd = pidfdOpen(pid);
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, pidfd, toChild[1], fromChild[0]));
}

ChildProcess::ChildProcess(pid_t pid, int pidfd, int input, int output)
    : m_pid(pid), m_pidfd(pidfd), m_input(input), m_output(output) {}

ChildProcess::~ChildProcess() {
    closeInput();
    closeOutput();
    terminate();
    closeIfOpen(m_pidfd);
}

bool ChildProcess::isRunning() {
    if (m_status)
        return false;
    int status = 0;
    const pid_t reaped = ::waitpid(m_pid, &status, WNOHANG);
    if (reaped == m_pid || (reaped < 0 && errno == ECHILD)) {
        m_status = status;
        return false;
    }
    return true;
}

void ChildProcess::closeInput() {
    closeIfOpen(m_input);
}
void ChildProcess::closeOutput() {
    closeIfOpen(m_output);
}

void ChildProcess::terminate() {
    if (!isRunning())
        return;
    ::kill(m_pid, SIGTERM);
    if (m_pidfd >= 0) {
        pollfd entry{m_pidfd, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&entry, 1, int(kTerminateGrace.count()));
        } while (ready < 0 && errno == EINTR);
    }
    if (!isRunning())
        return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(m_pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    m_status = status;
}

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
    const bool wasPending = sigismember(&pendingBefore, SIGPIPE);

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
        if (ready > 0 && (entry.revents & (POLLERR | POLLHUP)) && !(entry.revents & POLLOUT)) {
            result = EPIPE;
            break;
        }
    }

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
