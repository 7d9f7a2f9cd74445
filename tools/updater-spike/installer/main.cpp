// hlv-update-installer [--journal-fd=N] [--taken-fd=N] PID CURRENT-BUNDLE STAGED-BUNDLE EXECUTABLE
// [ARGUMENTS...] Takes over the install's journal the app began (at descriptor N), or begins it, and says so
// on the app's channel (at descriptor N). Waits for the app (PID) to exit, swaps the bundle with the staged
// one, starts EXECUTABLE (relative to the bundle) of the new bundle with ARGUMENTS and removes the old bundle
// once the new app has reported that it runs. Any failure after the app has gone puts the old bundle back,
// leaves the reason beside the bundle and starts the old app again. One install at a time runs per bundle.
// Should the app withdraw the install on its channel before it has quit, nothing moves and nothing starts.
#include "HLVInstall/AppStart.h"
#include "HLVInstall/BundleSwap.h"
#include "HLVInstall/HandoverProtocol.h"
#include "HLVInstall/TestFaults.h"
#include "HLVInstall/VersionTrial.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace swap = hlv::bundle_swap;
namespace trial = hlv::version_trial;
using hlv::test_faults::readTestFaults;
using hlv::test_faults::stopHere;
using hlv::test_faults::TestFaults;
namespace app_start = hlv::app_start;

// How long the app may take to quit before the installer gives up (nothing moves).
constexpr auto kExitWait = std::chrono::seconds(120);
// Without a pidfd the app's end is looked for this often, and its channel between two looks.
constexpr auto kExitLook = std::chrono::milliseconds(100);

using Clock = std::chrono::steady_clock;

enum class AppEnd {
    quit,      // the app has ended without withdrawing the install: it goes on
    withdrawn, // the app withdrew the install (the user quit or cancelled, or it waited too long)
    stayed,    // the app did not quit in time
};

// Waits until the app has ended, or has withdrawn the install on `channel`. A withdrawal the app
// wrote just before it ended is heard too: the channel is read once more after its end.
AppEnd awaitApp(pid_t app, int channel, bool pidfdFails) {
    namespace handover = hlv::handover_protocol;
    const auto ended = [channel] { return handover::withdrawn(channel) ? AppEnd::withdrawn : AppEnd::quit; };
    const auto deadline = Clock::now() + kExitWait;
    const int pidfd = app_start::openPidfd(app, pidfdFails);
    if (pidfd < 0 && errno == ESRCH)
        return ended();
    if (pidfd < 0) {
        while (!app_start::awaitExit(app, kExitLook, true)) {
            if (handover::withdrawn(channel))
                return AppEnd::withdrawn;
            if (Clock::now() >= deadline)
                return AppEnd::stayed;
        }
        return ended();
    }
    pollfd watched[2] = {{pidfd, POLLIN, 0}, {channel, POLLIN, 0}};
    AppEnd end = AppEnd::stayed;
    for (;;) {
        if (handover::withdrawn(channel)) {
            end = AppEnd::withdrawn;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        const int ready = ::poll(watched, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        if (watched[0].revents != 0) {
            end = ended();
            break;
        }
        // The app closed its end, or wrote what is no withdrawal: only its end is awaited now.
        if (watched[1].revents != 0 && !handover::withdrawn(channel))
            watched[1].fd = -1;
    }
    ::close(pidfd);
    return end;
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

using swap::nameOf;
using swap::parentOf;

bool exchange(const std::string& a, const std::string& b, const TestFaults& faults) {
    if (faults.noExchange) {
        errno = EINVAL;
        return false;
    }
    return swap::exchangeFolders(a, b);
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

class Installer {
public:
    Installer(std::string bundle, std::string staged, std::string executable,
              std::vector<std::string> arguments, TestFaults faults)
        : m_bundle(std::move(bundle)), m_staged(std::move(staged)), m_executable(std::move(executable)),
          m_arguments(std::move(arguments)), m_staging(parentOf(m_staged)), m_faults(faults) {}

    // `handedJournal`: the journal the app began, or -1; `taken`: the app's channel, or -1.
    int run(pid_t app, int handedJournal, int taken) {
        stopHere(m_faults.stopAtStart);
        // Withdrawn while this installer was slow to start: the app has removed the journal and
        // may have removed the staged update too.
        if (hlv::handover_protocol::withdrawn(taken))
            return leaveWithdrawn();
        // The app's start-up sweep of staging folders passes over a held one. Shared, as the app
        // that started us holds it too until it has quit.
        const int stagingLock = ::open(m_staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (stagingLock >= 0)
            ::flock(stagingLock, LOCK_SH);
        // Room for the reason, while the disk has some: the steps below may fill it.
        m_reserved = swap::FailureReservation::take(m_bundle, m_staging);
        std::optional<swap::FileIdentity> asked;
        if (handedJournal >= 0) {
            // The app began this install's journal before it started us: every start has seen the
            // install at work since the user's click. Anything else handed over is no install.
            m_journal = hlv::handover_protocol::adopt(m_bundle, m_staged, handedJournal);
            if (!m_journal) {
                if (hlv::handover_protocol::withdrawn(taken))
                    return leaveWithdrawn();
                fprintf(stderr, "hlv-update-installer: the install handed over is not this one\n");
                return 1;
            }
            asked = m_journal->oldBundle();
        } else {
            // The bundle the app runs from, as it asks for its install: an install of another
            // instance (on another display) that is at work now or replaces it meanwhile wins.
            const bool otherAtWork = swap::recover(m_bundle) == swap::Recovery::busy;
            asked = otherAtWork ? std::nullopt : swap::identityOf(m_bundle);
            // Every start sees this install at work from here on, while the app quits too, and
            // waits for it: its journal names the bundle in place as the old one, and nothing has
            // moved.
            if (asked)
                m_journal = swap::Journal::begin(m_bundle, *asked, m_staged);
        }
        // The app quits once it hears this; until then it may still withdraw the install.
        hlv::handover_protocol::tellTaken(taken);
        switch (awaitApp(app, taken, m_faults.noPidfd)) {
        case AppEnd::quit:
            break;
        case AppEnd::withdrawn:
            // The app's journal is gone already; one this installer began is its own to remove.
            if (handedJournal >= 0)
                m_journal.reset();
            return leaveWithdrawn();
        case AppEnd::stayed:
            fprintf(stderr, "hlv-update-installer: the app did not quit\n");
            swap::writeFailure(m_bundle, "the app did not quit", reserved());
            finishJournal();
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
        // journal says where before anything moves. It also keeps every other install out.
        std::string aside = m_staged;
        if (m_journal && m_journal->oldBundle() != *old)
            finishJournal(); // the folder was replaced meanwhile: refused below
        auto journal = m_journal ? std::exchange(m_journal, std::nullopt) : beginJournal(*old, aside);
        if (!journal)
            return giveUp(m_journalRefusal);
        if (!asked || swap::identityOf(m_bundle) != asked) {
            journal->finish();
            return giveUp(swap::replacedMeanwhileReason);
        }
        stopHere(m_faults.stopBeforeSwap);
        if (!exchange(m_bundle, m_staged, m_faults)) {
            const std::string why = strerror(errno);
            if (!swap::exchangeRefused()) {
                journal->finish();
                return giveUp("the app could not be replaced: " + why);
            }
            journal->finish();
            aside = m_staging + "/previous";
            journal = beginJournal(*old, aside);
            if (!journal)
                return giveUp(m_journalRefusal);
            if (::rename(m_bundle.c_str(), aside.c_str()) != 0) {
                const std::string failed = strerror(errno);
                journal->finish();
                return giveUp("the app could not be replaced: " + failed);
            }
            stopHere(m_faults.stopAfterAside);
            if (::rename(m_staged.c_str(), m_bundle.c_str()) != 0) {
                const std::string failed = strerror(errno);
                if (::rename(aside.c_str(), m_bundle.c_str()) == 0)
                    journal->finish();
                return giveUp("the app could not be replaced: " + failed);
            }
        }
        swap::syncFolder(parentOf(m_bundle));
        swap::syncFolder(m_staging);
        stopHere(m_faults.stopAfterSwap);
        return trial::run(m_bundle, m_executable, m_arguments, *journal, m_faults, reserved());
    }

private:
    swap::FailureReservation* reserved() { return m_reserved ? &*m_reserved : nullptr; }

    // The journal of this install; none (with the reason in m_journalRefusal) when it cannot be
    // written or another install holds the bundle and does not end in time.
    std::optional<swap::Journal> beginJournal(swap::FileIdentity old, const std::string& aside) {
        auto journal = swap::Journal::begin(m_bundle, old, aside);
        if (!journal && errno == EEXIST) {
            // Another install holds the bundle: wait for it, then finish what it left.
            switch (swap::awaitRecovery(
                m_bundle, swap::Recoverer::installer, nullptr,
                std::chrono::duration_cast<std::chrono::milliseconds>(trial::installWait))) {
            case swap::Recovery::busy:
                m_journalRefusal = "another install of the app is still at work";
                return std::nullopt;
            case swap::Recovery::unreadable:
                m_journalRefusal = "an earlier install left a journal that cannot be read";
                return std::nullopt;
            default:
                break;
            }
            journal = swap::Journal::begin(m_bundle, old, aside);
        }
        if (!journal)
            m_journalRefusal = errno == EEXIST ? "another install of the app is still at work"
                                               : "the update could not be written to the disk";
        return journal;
    }

    void finishJournal() {
        if (m_journal)
            m_journal->finish();
        m_journal.reset();
    }

    // The app withdrew the install: nothing moved, and nothing starts.
    int leaveWithdrawn() {
        fprintf(stderr, "hlv-update-installer: the app withdrew the install\n");
        finishJournal();
        return 0;
    }

    // Leaves the reason for the next launch and starts the app in place again.
    int giveUp(const std::string& reason) {
        fprintf(stderr, "hlv-update-installer: %s\n", reason.c_str());
        swap::writeFailure(m_bundle, reason, reserved());
        finishJournal(); // nothing had moved
        trial::startApp(m_bundle + "/" + m_executable, m_arguments);
        return 1;
    }

    std::string m_bundle, m_staged, m_executable;
    std::vector<std::string> m_arguments;
    std::string m_staging;
    TestFaults m_faults;
    std::optional<swap::FailureReservation> m_reserved;
    // The journal begun at the installer's start, until the swap takes it over.
    std::optional<swap::Journal> m_journal;
    std::string m_journalRefusal;
};

} // namespace

namespace {

// A descriptor given by an option `name` (`argument` is one), or -1 when `argument` is another.
int descriptorOption(const char* argument, const char* name) {
    const std::size_t length = std::strlen(name);
    if (std::strncmp(argument, name, length) != 0)
        return -1;
    char* end = nullptr;
    const long fd = std::strtol(argument + length, &end, 10);
    return *end == '\0' && fd > STDERR_FILENO && fd < 1024 ? static_cast<int>(fd) : -1;
}

} // namespace

int main(int argc, char** argv) {
    namespace handover = hlv::handover_protocol;
    int handedJournal = -1, taken = -1;
    int first = 1;
    for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
        if (const int fd = descriptorOption(argv[first], handover::journalOption); fd >= 0)
            handedJournal = fd;
        else if (const int channel = descriptorOption(argv[first], handover::takenOption); channel >= 0)
            taken = channel;
        else
            break;
    }
    // Nothing handed over reaches the apps this installer starts.
    for (const int fd : {handedJournal, taken}) {
        if (fd >= 0)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (argc - first < 4) {
        fprintf(stderr, "usage: hlv-update-installer [--journal-fd=N] [--taken-fd=N] PID CURRENT-BUNDLE "
                        "STAGED-BUNDLE EXECUTABLE [ARGUMENTS...]\n");
        return 2;
    }
    char* end = nullptr;
    const long pid = std::strtol(argv[first], &end, 10);
    const std::string bundle = argv[first + 1];
    const std::string staged = argv[first + 2];
    const std::string executable = argv[first + 3];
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
    Installer installer(bundle, staged, executable, std::vector<std::string>(argv + first + 4, argv + argc),
                        readTestFaults());
    return installer.run(static_cast<pid_t>(pid), handedJournal, taken);
}
