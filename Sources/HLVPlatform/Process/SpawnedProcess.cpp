#include "HLVPlatform/Process/SpawnedProcess.h"

#include "HLVPlatform/Process/LauncherThread.h"

#include <QFile>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hlv {

namespace {

struct ForkResult {
    pid_t pid = -1;
    int error = 0;
};

// Runs on the launcher thread. Between fork and exec only async-signal-safe calls.
ForkResult forkAndExec(const QByteArray& program, const std::vector<QByteArray>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.constData()));
    for (const QByteArray& argument : arguments)
        argv.push_back(const_cast<char*>(argument.constData()));
    argv.push_back(nullptr);

    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0)
        return {-1, errno};
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(devNull);
        return {-1, error};
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        sigset_t all;
        ::sigemptyset(&all);
        ::sigprocmask(SIG_SETMASK, &all, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(devNull, STDOUT_FILENO);
        ::dup2(devNull, STDERR_FILENO);
        // Keep only the standard streams and the report pipe (closed by exec).
        const int keep = report[1];
        if (keep > 3)
            ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
        ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
        ::execv(argv[0], argv.data());
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    const int forkError = errno;
    ::close(devNull);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return {-1, forkError};
    }
    int childError = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof childError)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return {-1, childError};
    }
    return {pid, 0};
}

} // namespace

SpawnedProcess::LaunchResult SpawnedProcess::launch(const QString& program, const QStringList& arguments) {
    const QByteArray path = QFile::encodeName(program);
    std::vector<QByteArray> encoded;
    encoded.reserve(static_cast<size_t>(arguments.size()));
    for (const QString& argument : arguments)
        encoded.push_back(argument.toLocal8Bit());
    const ForkResult result = LauncherThread::shared().run([&] { return forkAndExec(path, encoded); });
    if (result.pid < 0)
        return QString::fromLocal8Bit(std::strerror(result.error));
    return std::shared_ptr<SpawnedProcess>(new SpawnedProcess(result.pid));
}

SpawnedProcess::SpawnedProcess(pid_t pid) : m_state(std::make_shared<State>()) {
    m_state->pid = pid;
}

SpawnedProcess::~SpawnedProcess() {
    if (isRunning())
        terminate();
}

bool SpawnedProcess::pollExited(State& state) {
    if (state.reaped)
        return true;
    int status = 0;
    const pid_t got = ::waitpid(state.pid, &status, WNOHANG);
    if (got == state.pid || (got < 0 && errno == ECHILD))
        state.reaped = true;
    return state.reaped;
}

bool SpawnedProcess::isRunning() const {
    std::lock_guard lock(m_state->mutex);
    return !pollExited(*m_state);
}

void SpawnedProcess::terminate(int graceMs) {
    {
        std::lock_guard lock(m_state->mutex);
        if (pollExited(*m_state))
            return;
        ::kill(m_state->pid, SIGTERM);
    }
    startReaper(m_state, graceMs);
}

void SpawnedProcess::startReaper(const std::shared_ptr<State>& state, int killAfterMs) {
    {
        std::lock_guard lock(state->mutex);
        if (state->reaperStarted || state->reaped)
            return;
        state->reaperStarted = true;
    }
    // Waits without reaping, so the pid stays ours until the state says it is reaped.
    std::thread([state, killAfterMs] {
        // The pidfd becomes readable when the process exits; until it is reaped the pid cannot
        // be reused, so the kill reaches our child and no other.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, state->pid, 0));
        if (pidfd >= 0) {
            pollfd exited{pidfd, POLLIN, 0};
            int ready;
            do {
                ready = ::poll(&exited, 1, killAfterMs);
            } while (ready < 0 && errno == EINTR);
            ::close(pidfd);
            if (ready == 0) {
                std::lock_guard lock(state->mutex);
                if (!state->reaped)
                    ::kill(state->pid, SIGKILL);
            }
        }
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) < 0 &&
               errno == EINTR) {
        }
        std::lock_guard lock(state->mutex);
        pollExited(*state);
    }).detach();
}

bool SpawnedProcess::isRunningExecutable(const QString& path) const {
    std::lock_guard lock(m_state->mutex);
    if (pollExited(*m_state))
        return false;
    struct stat running {};
    struct stat expected {};
    const QByteArray link = "/proc/" + QByteArray::number(m_state->pid) + "/exe";
    if (::stat(link.constData(), &running) != 0 ||
        ::stat(QFile::encodeName(path).constData(), &expected) != 0)
        return false;
    return running.st_dev == expected.st_dev && running.st_ino == expected.st_ino;
}

} // namespace hlv
