#include "HLVPlatform/Process/ProcessLauncher.h"

#include "HLVPlatform/Process/LaunchedChild.h"
#include "HLVPlatform/Process/LauncherThread.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace hlv {

namespace {

enum class Mode { endsWithApp, endsByItself, detached };

// What the child tells the launch through the report pipe before it is closed by the exec.
struct Report {
    enum Kind : int { startFailed = 1, detachedPid = 2 };
    int kind;
    int value;
};

// Everything the child needs, made before the fork: after it only async-signal-safe calls.
struct Plan {
    std::vector<QByteArray> storage;
    std::vector<char*> argv;
    int executableFd = -1;
    std::vector<int> targets; // the program's numbers, the standard streams always among them
    std::vector<int> sources; // ours, in the same order
    std::vector<int> moved;   // filled in the child
    int base = 3;             // above every number the program gets
    int devNull = -1;
    int openMax = 1024; // where marking descriptors stops without close_range
};

// 0 or the errno why the request cannot be carried out.
int makePlan(const ProcessLauncher::Request& request, Plan& plan) {
    plan.storage.push_back(QFile::encodeName(request.program));
    for (const QString& argument : request.arguments)
        plan.storage.push_back(argument.toUtf8());
    for (QByteArray& item : plan.storage)
        plan.argv.push_back(item.data());
    plan.argv.push_back(nullptr);
    plan.executableFd = request.executableFd;

    plan.devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (plan.devNull < 0)
        return errno;
    for (const ProcessLauncher::Descriptor& descriptor : request.descriptors) {
        if (descriptor.child < 0 ||
            std::find(plan.targets.begin(), plan.targets.end(), descriptor.child) != plan.targets.end())
            return EINVAL;
        int source = descriptor.parent;
        // A standard stream of ours that is closed gives the program the null device instead.
        if (::fcntl(source, F_GETFD) < 0) {
            if (descriptor.child > STDERR_FILENO)
                return EBADF;
            source = plan.devNull;
        }
        plan.targets.push_back(descriptor.child);
        plan.sources.push_back(source);
        plan.base = std::max(plan.base, descriptor.child + 1);
    }
    for (int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (std::find(plan.targets.begin(), plan.targets.end(), standard) == plan.targets.end()) {
            plan.targets.push_back(standard);
            plan.sources.push_back(plan.devNull);
        }
    }
    plan.moved.assign(plan.sources.size(), -1);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        plan.openMax = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
    return 0;
}

[[noreturn]] void reportAndExit(int report, Report::Kind kind, int value) {
    const Report message{kind, value};
    [[maybe_unused]] const ssize_t written = ::write(report, &message, sizeof message);
    ::_exit(127);
}

// In the child: gives the program its descriptors and nothing else, then runs it.
[[noreturn]] void execPlan(Plan& plan, int report) {
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // What has to last until the exec moves above the numbers the program gets, so putting its
    // descriptors in place cannot overwrite it (nor a descriptor already at its number keep
    // close-on-exec).
    report = ::fcntl(report, F_DUPFD_CLOEXEC, plan.base);
    if (report < 0)
        ::_exit(127);
    int executable = -1;
    if (plan.executableFd >= 0 && (executable = ::fcntl(plan.executableFd, F_DUPFD_CLOEXEC, plan.base)) < 0)
        reportAndExit(report, Report::startFailed, errno);
    for (size_t i = 0; i < plan.sources.size(); ++i)
        if ((plan.moved[i] = ::fcntl(plan.sources[i], F_DUPFD_CLOEXEC, plan.base)) < 0)
            reportAndExit(report, Report::startFailed, errno);
    for (size_t i = 0; i < plan.targets.size(); ++i)
        if (::dup2(plan.moved[i], plan.targets[i]) < 0)
            reportAndExit(report, Report::startFailed, errno);
    for (int fd = 0; fd < plan.base; ++fd)
        if (std::find(plan.targets.begin(), plan.targets.end(), fd) == plan.targets.end())
            ::close(fd);
    // Nothing else of ours may reach the program, whoever forgot close-on-exec.
    if (::syscall(SYS_close_range, static_cast<unsigned>(plan.base), ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        for (int fd = plan.base; fd < plan.openMax; ++fd)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (executable >= 0)
        ::fexecve(executable, plan.argv.data(), environ);
    else
        ::execv(plan.argv[0], plan.argv.data());
    reportAndExit(report, Report::startFailed, errno);
}

struct Forked {
    pid_t pid = -1;
    int error = 0;
};

// On the launcher thread: the parent-death signal follows the thread that forked, and that one
// lives as long as the app.
Forked forkOnLauncherThread(Plan& plan, int report, Mode mode) {
    return LauncherThread::shared().run([&]() -> Forked {
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid != 0)
            return {pid, errno};
        if (mode == Mode::endsWithApp) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);
        }
        if (mode == Mode::detached) {
            // The program becomes the child of no one of ours: the middle process ends at once.
            ::setsid();
            const pid_t program = ::fork();
            if (program < 0)
                reportAndExit(report, Report::startFailed, errno);
            if (program > 0) {
                const Report message{Report::detachedPid, program};
                [[maybe_unused]] const ssize_t written = ::write(report, &message, sizeof message);
                ::_exit(0);
            }
        }
        execPlan(plan, report);
    });
}

// Starts the plan; the pid of the program, or -1 with `error`.
pid_t start(const ProcessLauncher::Request& request, Mode mode, int& error) {
    Plan plan;
    error = makePlan(request, plan);
    if (error != 0) {
        if (plan.devNull >= 0)
            ::close(plan.devNull);
        return -1;
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        error = errno;
        ::close(plan.devNull);
        return -1;
    }
    const Forked forked = forkOnLauncherThread(plan, report[1], mode);
    ::close(report[1]);
    ::close(plan.devNull);
    if (forked.pid < 0) {
        ::close(report[0]);
        error = forked.error;
        return -1;
    }
    // The pipe ends once the program runs (the exec closes it) or the start has failed.
    int startError = 0;
    pid_t program = mode == Mode::detached ? -1 : forked.pid;
    Report message{};
    ssize_t got;
    while ((got = ::read(report[0], &message, sizeof message)) != 0) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got != static_cast<ssize_t>(sizeof message))
            break;
        if (message.kind == Report::startFailed)
            startError = message.value;
        else if (message.kind == Report::detachedPid)
            program = message.value;
    }
    ::close(report[0]);
    if (mode == Mode::detached || startError != 0) {
        int status = 0;
        while (::waitpid(forked.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (startError == 0 && program <= 0)
        startError = ECHILD; // the middle process ended without saying what it started
    error = startError;
    return startError == 0 ? program : -1;
}

} // namespace

std::shared_ptr<LaunchedChild> ProcessLauncher::launch(const Request& request, int* error) {
    int failure = 0;
    const pid_t pid = start(
        request, request.lifetime == Lifetime::endsWithApp ? Mode::endsWithApp : Mode::endsByItself, failure);
    if (error)
        *error = failure;
    if (pid < 0)
        return nullptr;
    return std::make_shared<LaunchedChild>(pid);
}

pid_t ProcessLauncher::launchDetached(const Request& request, int* error) {
    int failure = 0;
    const pid_t pid = start(request, Mode::detached, failure);
    if (error)
        *error = failure;
    return pid;
}

std::optional<QString> ProcessLauncher::startDetached(const QString& program, const QStringList& arguments) {
    Request request;
    request.program = program;
    request.arguments = arguments;
    request.descriptors = {{STDOUT_FILENO, STDOUT_FILENO}, {STDERR_FILENO, STDERR_FILENO}};
    int error = 0;
    if (launchDetached(request, &error) < 0)
        return QString::fromLocal8Bit(std::strerror(error));
    return std::nullopt;
}

} // namespace hlv
