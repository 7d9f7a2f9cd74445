// hlv-update-installer PID CURRENT-BUNDLE STAGED-BUNDLE EXECUTABLE
// Waits for the app (PID) to exit, swaps the bundle with the staged one, starts EXECUTABLE
// (relative to the bundle) of the new bundle and removes the old bundle once the new app has
// reported that it runs. Any failure after the app has gone puts the old bundle back, leaves the
// reason beside the bundle and starts the old app again.
#include "HLVDirectUpdater/BundleSwap.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace swap = hlv::bundle_swap;
using Clock = std::chrono::steady_clock;

// How long the app may take to quit before the installer gives up (nothing moves).
constexpr auto kExitWait = std::chrono::seconds(120);
// How long the new app may take from its start to a turning event loop.
constexpr auto kStartReportWait = std::chrono::seconds(60);
// How long the new app must run on after its report before the old bundle goes: one that ends
// within this time is taken for a broken version.
constexpr auto kSettleTime = std::chrono::seconds(5);

// Fault points for the installer's own tests: "no-exchange" takes the two-rename path,
// "stop-after-aside", "stop-after-swap" and "stop-after-settled" stop the installer there (to be
// killed), "start-wait-ms=N" shortens the wait for the new app's report, "settle-ms=N" the
// settling time, and "no-pidfd" makes pidfd_open fail as a kernel without it would.
struct TestFaults {
    bool noExchange = false;
    bool stopAfterAside = false;
    bool stopAfterSwap = false;
    bool stopAfterSettled = false;
    bool noPidfd = false;
    std::chrono::milliseconds startReportWait = kStartReportWait;
    std::chrono::milliseconds settleTime = kSettleTime;
};

TestFaults readTestFaults() {
    TestFaults faults;
    const char* text = ::getenv("HLV_UPDATE_INSTALLER_TEST_FAULTS");
    if (!text)
        return faults;
    const std::string all = text;
    faults.noExchange = all.find("no-exchange") != std::string::npos;
    faults.stopAfterAside = all.find("stop-after-aside") != std::string::npos;
    faults.stopAfterSwap = all.find("stop-after-swap") != std::string::npos;
    faults.stopAfterSettled = all.find("stop-after-settled") != std::string::npos;
    faults.noPidfd = all.find("no-pidfd") != std::string::npos;
    if (const auto at = all.find("start-wait-ms="); at != std::string::npos)
        faults.startReportWait = std::chrono::milliseconds(std::atol(all.c_str() + at + 14));
    if (const auto at = all.find("settle-ms="); at != std::string::npos)
        faults.settleTime = std::chrono::milliseconds(std::atol(all.c_str() + at + 10));
    return faults;
}

bool isSafeRelative(const std::string& path) {
    if (path.empty() || path.front() == '/')
        return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = path.find('/', start);
        const std::string part =
            path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return true;
}

std::string parentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    return path.substr(path.find_last_of('/') + 1);
}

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

// Waits until the process has ended; a zombie has ended. False on the time-out.
bool awaitExit(pid_t pid, std::chrono::milliseconds limit, bool pidfdFails = false) {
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

bool exchange(const std::string& a, const std::string& b, const TestFaults& faults) {
    if (faults.noExchange) {
        errno = EINVAL;
        return false;
    }
    return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

bool exchangeRefused() {
    return errno == EINVAL || errno == ENOSYS || errno == ENOTSUP;
}

using Verdict = swap::BundleCheck::Verdict;

std::string shown(const std::string& entry) {
    return entry.empty() || entry.back() != '/' ? entry : entry.substr(0, entry.size() - 1);
}

// Why the installed folder may not be replaced: only a marked bundle that holds nothing its
// list does not name is ours.
std::optional<std::string> installedRefusal(const swap::BundleCheck& check) {
    switch (check.verdict) {
    case Verdict::whole:
    case Verdict::incomplete: // something of ours is missing: nothing of the user's is lost
        return std::nullopt;
    case Verdict::foreign:
        return "the app's folder holds files that are not the app's (“" + shown(check.entry) + "”)";
    case Verdict::unmarked:
    case Verdict::unlisted:
        return std::string("the app's folder does not list the app's own files");
    case Verdict::noInfo:
    case Verdict::notAFolder:
        break;
    }
    return std::string("the app's folder holds no app");
}

std::optional<std::string> stagedRefusal(const swap::BundleCheck& check) {
    switch (check.verdict) {
    case Verdict::whole:
        return std::nullopt;
    case Verdict::foreign:
        return "the update holds a file that is not part of the app (“" + shown(check.entry) + "”)";
    case Verdict::incomplete:
    case Verdict::noInfo:
        return "the update is not a complete app (“" + shown(check.entry) + "” is missing)";
    case Verdict::unmarked:
    case Verdict::unlisted:
    case Verdict::notAFolder:
        break;
    }
    return std::string("the update does not list its own files");
}

enum class Start { reported, notStarted, endedEarly, silent, endedBeforeSettling };

// The failed app and whatever it started go before the old bundle comes back.
void stop(pid_t child) {
    ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

struct Launch {
    Start result = Start::notStarted;
    std::string detail;
    pid_t pid = -1; // the started app, while it runs
};

// Starts the app in a session of its own. With `awaitReport`, it inherits the write end of a
// pipe (named in the environment) and the launch waits until the app writes to it; an app that
// closes it unwritten (it ended, or failed in the dynamic linker) or stays silent failed.
Launch launch(const std::string& program, bool awaitReport, std::chrono::milliseconds limit) {
    int execFailure[2];
    int report[2] = {-1, -1};
    if (::pipe2(execFailure, O_CLOEXEC) != 0 || (awaitReport && ::pipe2(report, O_CLOEXEC) != 0))
        return {Start::notStarted, strerror(errno)};
    // Everything the child needs is made before the fork.
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        if (std::string(*entry).rfind(std::string(swap::startedFdVariable) + "=", 0) != 0)
            variables.emplace_back(*entry);
    }
    if (awaitReport)
        variables.push_back(std::string(swap::startedFdVariable) + "=" + std::to_string(report[1]));
    std::vector<char*> envp;
    for (std::string& v : variables)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};

    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        if (awaitReport)
            ::fcntl(report[1], F_SETFD, 0); // this one survives the exec
        ::execve(program.c_str(), argv, envp.data());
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
    ssize_t got;
    do {
        got = ::read(execFailure[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(execFailure[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        ::waitpid(child, nullptr, 0);
        if (awaitReport)
            ::close(report[0]);
        return {Start::notStarted, strerror(error)};
    }
    if (!awaitReport)
        return {Start::reported, {}, child};

    const auto deadline = Clock::now() + limit;
    pollfd watched{report[0], POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&watched, 1, remainingMs(deadline));
    } while (ready < 0 && errno == EINTR);
    char byte = 0;
    const bool reported = ready > 0 && ::read(report[0], &byte, 1) == 1;
    ::close(report[0]);
    if (reported)
        return {Start::reported, {}, child};
    stop(child);
    return ready > 0 ? Launch{Start::endedEarly, {}} : Launch{Start::silent, {}};
}

class Installer {
public:
    Installer(std::string bundle, std::string staged, std::string executable, TestFaults faults)
        : m_bundle(std::move(bundle)), m_staged(std::move(staged)), m_executable(std::move(executable)),
          m_staging(parentOf(m_staged)), m_faults(faults) {}

    int run(pid_t app) {
        // The app's start-up sweep of staging folders passes over a locked one.
        const int stagingLock = ::open(m_staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (stagingLock >= 0)
            ::flock(stagingLock, LOCK_EX);
        swap::recover(m_bundle); // an earlier install that was cut short
        if (!awaitExit(app, kExitWait, m_faults.noPidfd)) {
            fprintf(stderr, "hlv-update-installer: the app did not quit\n");
            swap::writeFailure(m_bundle, "the app did not quit");
            return 1;
        }
        // From here on the app is gone: every way out leaves one running.
        if (const auto refusal = installedRefusal(swap::checkBundle(m_bundle)))
            return giveUp(*refusal);
        if (const auto refusal = stagedRefusal(swap::checkBundle(m_staged)))
            return giveUp(*refusal);
        const auto old = swap::identityOf(m_bundle);
        if (!old || !swap::syncTree(m_staged) || !swap::syncFolder(m_staging))
            return giveUp("the update could not be written to the disk");

        // The old bundle ends where the staged one was (exchange) or beside it (two renames); the
        // journal says where before anything moves.
        std::string aside = m_staged;
        auto journal = swap::Journal::begin(m_bundle, *old, aside);
        if (!journal)
            return giveUp("the update could not be written to the disk");
        const bool exchanged = exchange(m_bundle, m_staged, m_faults);
        if (!exchanged) {
            const std::string why = strerror(errno);
            if (!exchangeRefused()) {
                journal->finish();
                return giveUp("the app could not be replaced: " + why);
            }
            journal->finish();
            aside = m_staging + "/previous";
            journal = swap::Journal::begin(m_bundle, *old, aside);
            if (!journal)
                return giveUp("the update could not be written to the disk");
            if (::rename(m_bundle.c_str(), aside.c_str()) != 0) {
                const std::string failed = strerror(errno);
                journal->finish();
                return giveUp("the app could not be replaced: " + failed);
            }
            if (m_faults.stopAfterAside)
                ::raise(SIGSTOP);
            if (::rename(m_staged.c_str(), m_bundle.c_str()) != 0) {
                const std::string failed = strerror(errno);
                if (::rename(aside.c_str(), m_bundle.c_str()) == 0)
                    journal->finish();
                return giveUp("the app could not be replaced: " + failed);
            }
        }
        swap::syncFolder(parentOf(m_bundle));
        swap::syncFolder(m_staging);
        if (m_faults.stopAfterSwap)
            ::raise(SIGSTOP);

        Launch started = launch(m_bundle + "/" + m_executable, true, m_faults.startReportWait);
        if (started.result == Start::reported) {
            // A report is one turn of the event loop; a version that ends soon after it is broken
            // all the same. The old bundle stays until the new one has run on for a while.
            if (awaitExit(started.pid, m_faults.settleTime, m_faults.noPidfd)) {
                stop(started.pid);
                started.result = Start::endedBeforeSettling;
            } else if (journal->markSettled()) {
                if (m_faults.stopAfterSettled)
                    ::raise(SIGSTOP);
                // Only now is the old bundle no longer needed.
                if (swap::identityOf(aside) == old && swap::isBundleRoot(aside))
                    swap::removeTree(aside);
                ::rmdir(m_staging.c_str());
                journal->finish();
                return 0;
            } else {
                // The journal cannot say the new version settled: it keeps the old one, and the
                // new app settles the swap itself at a later start.
                return 0;
            }
        }
        std::string reason;
        switch (started.result) {
        case Start::notStarted:
            reason = "the new version could not be started (" + started.detail + ")";
            break;
        case Start::endedEarly:
            reason = "the new version ended as it started";
            break;
        case Start::endedBeforeSettling:
            reason = "the new version ended soon after it started";
            break;
        default:
            reason = "the new version did not report that it started";
            break;
        }
        fprintf(stderr, "hlv-update-installer: %s\n", reason.c_str());
        // Back: the new bundle returns to the staging folder, the old one into place.
        bool back = false;
        if (exchanged) {
            back = exchange(m_bundle, m_staged, m_faults);
        } else if (::rename(m_bundle.c_str(), m_staged.c_str()) == 0) {
            back = ::rename(aside.c_str(), m_bundle.c_str()) == 0;
        }
        if (!back) {
            fprintf(stderr, "hlv-update-installer: the old version could not be put back: %s\n",
                    strerror(errno));
            swap::writeFailure(m_bundle, reason);
            return 1; // the journal stays: the next start puts the old bundle back
        }
        swap::syncFolder(parentOf(m_bundle));
        journal->finish();
        if (swap::identityOf(m_staged) != old && swap::isBundleRoot(m_staged))
            swap::removeTree(m_staged);
        ::rmdir(m_staging.c_str());
        return giveUp(reason);
    }

private:
    // Leaves the reason for the next launch and starts the old app again.
    int giveUp(const std::string& reason) {
        fprintf(stderr, "hlv-update-installer: %s\n", reason.c_str());
        swap::writeFailure(m_bundle, reason);
        const Launch relaunched = launch(m_bundle + "/" + m_executable, false, {});
        if (relaunched.result != Start::reported)
            fprintf(stderr, "hlv-update-installer: the app could not be started again: %s\n",
                    relaunched.detail.c_str());
        return 1;
    }

    std::string m_bundle, m_staged, m_executable, m_staging;
    TestFaults m_faults;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: hlv-update-installer PID CURRENT-BUNDLE STAGED-BUNDLE EXECUTABLE\n");
        return 2;
    }
    char* end = nullptr;
    const long pid = std::strtol(argv[1], &end, 10);
    const std::string bundle = argv[2];
    const std::string staged = argv[3];
    const std::string executable = argv[4];
    // The staged bundle lies in a staging folder of its own beside the bundle, as the app made it.
    const bool absolute = bundle.size() > 1 && bundle.front() == '/' && bundle.back() != '/';
    const bool stagedBeside = absolute && staged.size() > 1 && staged.front() == '/' &&
                              nameOf(staged) == "bundle" && parentOf(parentOf(staged)) == parentOf(bundle) &&
                              nameOf(parentOf(staged)).rfind("." + nameOf(bundle) + ".update-", 0) == 0;
    if (*end != '\0' || pid <= 0 || !absolute || !stagedBeside || !isSafeRelative(executable)) {
        fprintf(stderr, "hlv-update-installer: bad arguments\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    Installer installer(bundle, staged, executable, readTestFaults());
    return installer.run(static_cast<pid_t>(pid));
}
