#include "HLVInstall/AppStart.h"

#include "HLVInstall/BundleSwap.h"
#include "HLVInstall/StartDuringUpdate.h"
#include "HLVInstall/StartHandshake.h"
#include "HLVInstall/TrialTimes.h"
#include "HLVInstall/UserNotice.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

extern char** environ;

namespace hlv::app_start {

namespace {

using Clock = std::chrono::steady_clock;

// How long a program whose end of the start's channel closed may take to end: the kernel closes
// it as the process exits, so only one that closed it itself and runs on needs this long.
constexpr std::chrono::seconds closedChannelEndWait{2};

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Whether the process has ended: gone, or a zombie.
bool hasEnded(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* file = std::fopen(path, "re");
    if (!file)
        return errno == ENOENT;
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    const char* end = read ? std::strrchr(line, ')') : nullptr;
    return end && end[1] == ' ' && (end[2] == 'Z' || end[2] == 'X');
}

// How the ended child (a zombie, not reaped: the caller still may) ended, as a start that it
// never reported is judged.
Start endOfUnreported(pid_t child) {
    siginfo_t info{};
    int looked;
    do {
        looked = ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (looked < 0 && errno == EINTR);
    if (looked != 0 || info.si_pid != child)
        return Start::endedEarly;
    if ((info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) && isQuitSignal(info.si_status))
        return Start::quitOnRequest;
    return info.si_code == CLD_EXITED && info.si_status == 0 ? Start::quitByItself : Start::endedEarly;
}

} // namespace

bool isQuitSignal(int signal) {
    return signal == SIGTERM || signal == SIGINT || signal == SIGHUP;
}

bool awaitExit(pid_t pid, std::chrono::milliseconds limit, bool pidfdFails) {
    const int pidfd = pidfdFails ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfdFails)
        errno = EPERM;
    const auto deadline = Clock::now() + limit;
    if (pidfd < 0) {
        if (errno == ESRCH)
            return true; // already gone (and reaped)
        // No pidfd here (an old kernel, a sandbox, no descriptor left): look now and then.
        while (!hasEnded(pid)) {
            if (Clock::now() >= deadline)
                return false;
            const timespec pause{0, 50'000'000};
            ::nanosleep(&pause, nullptr);
        }
        return true;
    }
    pollfd watched{pidfd, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&watched, 1, remainingMs(deadline));
    } while (ready < 0 && errno == EINTR);
    ::close(pidfd);
    return ready > 0;
}

void stop(pid_t child) {
    ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

Launch launch(const std::string& program, const std::vector<std::string>& arguments, bool awaitReport,
              std::chrono::milliseconds limit, Ask onlyAsk, std::chrono::milliseconds answerLimit) {
    namespace handshake = hlv::start_handshake;
    int execFailure[2];
    int report[2] = {-1, -1};
    if (::pipe2(execFailure, O_CLOEXEC) != 0 ||
        (awaitReport && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, report) != 0))
        return {Start::notStarted, strerror(errno)};
    // Everything the child needs is made before the fork.
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string variable = *entry;
        if (variable.rfind(std::string(handshake::startedFdVariable) + "=", 0) != 0 &&
            variable.rfind(std::string(handshake::onlyAskVariable) + "=", 0) != 0 &&
            variable.rfind(std::string(handshake::answerLimitVariable) + "=", 0) != 0 &&
            variable.rfind(std::string(fromLauncherVariable) + "=", 0) != 0)
            variables.push_back(variable);
    }
    // An app the installer or the launcher starts unwatched is the install's own start: it never
    // waits for that install, nor hands the start back to the launcher.
    if (!awaitReport)
        variables.push_back(std::string(fromLauncherVariable) + "=1");
    if (awaitReport)
        variables.push_back(std::string(handshake::startedFdVariable) + "=" + std::to_string(report[1]));
    if (awaitReport && onlyAsk != Ask::nothing)
        variables.push_back(std::string(handshake::onlyAskVariable) + "=" +
                            (onlyAsk == Ask::toRaise ? handshake::onlyRaiseValue : "1"));
    if (awaitReport)
        variables.push_back(std::string(handshake::answerLimitVariable) + "=" +
                            std::to_string(answerLimit.count()));
    std::vector<char*> envp;
    for (std::string& v : variables)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        if (awaitReport)
            ::fcntl(report[1], F_SETFD, 0); // this one survives the exec
        ::execve(program.c_str(), argv.data(), envp.data());
        const int error = errno;
        (void)!::write(execFailure[1], &error, sizeof error);
        _exit(127);
    }
    const int forkError = errno;
    ::close(execFailure[1]);
    if (awaitReport)
        ::close(report[1]);
    if (child < 0) {
        ::close(execFailure[0]);
        if (awaitReport)
            ::close(report[0]);
        return {Start::notStarted, strerror(forkError)};
    }
    int error = 0;
    ssize_t failed;
    do {
        failed = ::read(execFailure[0], &error, sizeof error);
    } while (failed < 0 && errno == EINTR);
    ::close(execFailure[0]);
    if (failed == static_cast<ssize_t>(sizeof error)) {
        ::waitpid(child, nullptr, 0);
        if (awaitReport)
            ::close(report[0]);
        return {Start::notStarted, strerror(error)};
    }
    if (!awaitReport)
        return {Start::reported, {}, child};

    const handshake::Heard heard = handshake::readReport(report[0], limit);
    using Kind = handshake::Report::Kind;
    if (heard.report && (heard.report->kind == Kind::handedOver || heard.report->kind == Kind::unanswered)) {
        ::close(report[0]);
        ::waitpid(child, nullptr, 0);
        const pid_t running = heard.report->process > 0 ? heard.report->process : -1;
        return {heard.report->kind == Kind::handedOver ? Start::handedOver : Start::unanswered, {}, running};
    }
    if (heard.report && heard.report->kind == Kind::quitting) {
        ::close(report[0]);
        return {Start::quitOnRequest, {}, child};
    }
    if (heard.report)
        return {Start::reported, {}, child, report[0]};
    ::close(report[0]);
    // Ended before it could say why: judged by how it ended. A quit signal is the user's quit (the
    // caller reaps it), a zero status the release's own.
    const Start ended =
        heard.closed && awaitExit(child, closedChannelEndWait) ? endOfUnreported(child) : Start::endedEarly;
    if (ended == Start::quitOnRequest)
        return {Start::quitOnRequest, {}, child};
    stop(child);
    if (ended == Start::quitByItself)
        return {Start::quitByItself, {}};
    return heard.closed ? Launch{Start::endedEarly, {}} : Launch{Start::silent, {}};
}

namespace {

// Where this program lies in the bundle, while it still lies there; empty when it runs from
// elsewhere.
std::string programInPlace(const std::string& bundle) {
    char* self = ::realpath("/proc/self/exe", nullptr);
    const std::string program = self ? self : "";
    ::free(self);
    return program.rfind(bundle + "/", 0) == 0 ? program : std::string();
}

// Replaces this process by `program` with this start's arguments; returns only when that failed.
void become(const std::string& program, int argc, char** argv) {
    std::vector<char*> arguments{const_cast<char*>(program.c_str())};
    arguments.insert(arguments.end(), argv + 1, argv + argc);
    arguments.push_back(nullptr);
    ::execv(program.c_str(), arguments.data());
}

// Waits for the install at work to end, finishing what it left as the app in place does.
void awaitInstallHere(const std::string& bundle) {
    namespace swap = hlv::bundle_swap;
    const user_notice::WaitNotice longWait(user_notice::Wait::update);
    swap::awaitRecovery(bundle, swap::Recoverer::runningApp, nullptr,
                        std::chrono::duration_cast<std::chrono::milliseconds>(version_trial::installWait));
}

} // namespace

bool handOverToLauncher(const std::string& bundle, int argc, char** argv) {
    namespace swap = hlv::bundle_swap;
    UpdateFacts facts;
    facts.fromLauncher = ::getenv(fromLauncherVariable) != nullptr;
    ::unsetenv(fromLauncherVariable);
    const std::optional<std::string> installed = swap::installedLauncher(bundle);
    facts.launcherInstalled = installed.has_value();
    std::optional<std::string> forTrial;
    if (!facts.fromLauncher) {
        forTrial = swap::launcherForTrial(bundle);
        facts.trialUnwatched = forTrial.has_value();
        facts.installAtWork = !facts.trialUnwatched && swap::installAtWork(bundle);
    }
    switch (decideDuringUpdate(facts).step) {
    case UpdateStep::becomeLauncher:
        become(forTrial ? *forTrial : *installed, argc, argv);
        return false;
    case UpdateStep::waitThenRun: {
        const std::string inPlace = programInPlace(bundle);
        awaitInstallHere(bundle);
        // The install replaced this program: the version in place is the one to start.
        if (!inPlace.empty() && fileIdentityOf(inPlace) != fileIdentityOf("/proc/self/exe"))
            become(inPlace, argc, argv);
        return true;
    }
    case UpdateStep::runInPlace:
    case UpdateStep::raiseInstance:
    case UpdateStep::tellWhy:
        break;
    }
    return true;
}

void awaitInstallAfterLock(const std::string& bundle, bool toLauncher, int argc, char** argv) {
    namespace swap = hlv::bundle_swap;
    if (toLauncher) {
        if (const auto launcher = swap::installedLauncher(bundle))
            become(*launcher, argc, argv);
    }
    // No launcher (or it could not be started): this start waits, then starts afresh what lies in
    // place, which looks for an install once more.
    const std::string inPlace = programInPlace(bundle);
    awaitInstallHere(bundle);
    become(inPlace.empty() ? std::string("/proc/self/exe") : inPlace, argc, argv);
}

} // namespace hlv::app_start
