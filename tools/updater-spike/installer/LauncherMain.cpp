// halvane [ARGUMENTS...]
// Starts the app of the bundle that lies beside this program's folder (<prefix>/bin/halvane
// starts <prefix>/Halvane/bin/HLVPrototype); the desktop entry points here. It lies outside the
// bundle, so an update never replaces it, and it finishes what an update's installer could not:
// an old bundle left aside between two renames goes back into place, and a new version that has
// not settled yet gets its trial (it must start and run on for the settling time, or the old
// version comes back and is started). Otherwise it becomes the app. The arguments reach the app
// whichever way it starts.
#include "HLVInstall/AppStart.h"
#include "HLVInstall/BundleSwap.h"
#include "HLVInstall/StartDuringUpdate.h"
#include "HLVInstall/TestFaults.h"
#include "HLVInstall/UserNotice.h"
#include "HLVInstall/VersionTrial.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#ifndef HLV_LAUNCHER_BUNDLE_FOLDER
#error "HLV_LAUNCHER_BUNDLE_FOLDER names the bundle's folder beside the launcher's"
#endif

namespace {

namespace swap = hlv::bundle_swap;
namespace trial = hlv::version_trial;
using hlv::test_faults::readTestFaults;
namespace notice = hlv::user_notice;

constexpr const char* kExecutable = "bin/HLVPrototype";

// Where the bundle lies, seen from the launcher (bundle_swap::launcherPath, the other way round).
std::string bundlePath() {
    char* self = ::realpath("/proc/self/exe", nullptr);
    if (!self)
        return {};
    const std::string folder = swap::parentOf(swap::parentOf(self));
    ::free(self);
    return folder + "/" + HLV_LAUNCHER_BUNDLE_FOLDER;
}

// The program to become when there is nothing (more) to finish: the version in place, or, where
// a swap that cannot be finished left none there, the old one where it lies aside.
std::string programToStart(const std::string& bundle, swap::Recovery recovery) {
    const std::string inPlace = bundle + "/" + kExecutable;
    if (recovery == swap::Recovery::cannotFinish) {
        const auto journal = swap::readJournal(bundle);
        const bool oldAside = journal && swap::identityOf(journal->aside) == journal->old;
        const bool none = !swap::identityOf(bundle);
        notice::tell(none && oldAside ? notice::UpdateTrouble::cannotFinishOldStarted
                                      : notice::UpdateTrouble::cannotFinishInPlace,
                     {.folder = swap::parentOf(bundle), .path = journal ? journal->aside : std::string()});
        if (none && oldAside)
            return journal->aside + "/" + kExecutable;
    } else if (recovery == swap::Recovery::unreadable) {
        notice::tell(notice::noticeOf(notice::UpdateTrouble::unreadableJournal, {}).summary,
                     swap::unreadableJournalNotice(bundle));
    }
    return inPlace;
}

} // namespace

int main(int argc, char** argv) {
    const std::string bundle = bundlePath();
    if (bundle.empty()) {
        notice::startEnds(notice::StartEnd::cannotStart, {},
                          std::string("The launcher cannot find its own folder: ") + strerror(errno) + ".");
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    swap::Journal held;
    // An install at work, from the installer's first step to its last: this start waits for it, and
    // its new version, once it holds the display's instance, is the app this start reaches. A quit
    // by the user after this start stays quit.
    const trial::InstallMet met =
        trial::awaitInstall(bundle, kExecutable, held, readTestFaults().installWait);
    hlv::app_start::UpdateFacts facts;
    facts.launcher = true;
    facts.instance = met.instanceRaised  ? hlv::app_start::UpdateFacts::Instance::answered
                     : met.instanceHangs ? hlv::app_start::UpdateFacts::Instance::hangs
                                         : hlv::app_start::UpdateFacts::Instance::notAsked;
    facts.quitAfterStart = met.quitWhileWaiting;
    facts.quitWithdrew = met.quitWithdrew;
    facts.waitedPastLimit = met.recovery == swap::Recovery::busy && !met.instanceRaised;
    const hlv::app_start::UpdateAnswer answer = hlv::app_start::decideDuringUpdate(facts);
    if (answer.step == hlv::app_start::UpdateStep::runInPlace && answer.notice)
        fprintf(
            stderr,
            "halvane: the new version did not answer this start; its trial brought the previous one back\n");
    // Told once it is so (the trial decided to bring the previous version back): its watcher starts
    // that version, and so does this start below, should the watcher have gone first; a second start
    // only raises the first.
    if (const auto acted = hlv::app_start::act(answer, {bundle, bundle + "/" + kExecutable}, argc, argv);
        !acted.goesOn)
        return acted.status;
    const swap::Recovery recovery = met.recovery;
    if (recovery == swap::Recovery::trial) {
        auto reserved = swap::FailureReservation::take(bundle, swap::parentOf(held.aside()));
        return trial::run(bundle, kExecutable, arguments, held, readTestFaults(),
                          reserved ? &*reserved : nullptr) == 0
                   ? 0
                   : 1;
    }
    if (recovery == swap::Recovery::cannotFinish) {
        // Nothing can move, but a new version that has not settled is still tried: should it
        // fail, the old one runs from where it lies aside.
        const auto journal = swap::readJournal(bundle);
        const auto inPlace = swap::identityOf(bundle);
        if (journal && !journal->settled && inPlace && inPlace != journal->old &&
            swap::identityOf(journal->aside) == journal->old && swap::isBundleRoot(journal->aside)) {
            notice::tell(notice::UpdateTrouble::cannotFinishNewTried, {.folder = swap::parentOf(bundle)});
            return trial::runWithoutWriting(bundle, kExecutable, arguments, journal->aside, readTestFaults());
        }
    }
    // Nothing (more) to finish: this process becomes the app, with the arguments it was given.
    const std::string program = programToStart(bundle, recovery);
    std::vector<char*> execArguments{const_cast<char*>(program.c_str())};
    for (int i = 1; i < argc; ++i)
        execArguments.push_back(argv[i]);
    execArguments.push_back(nullptr);
    // This start has waited for any install at work: the app never hands it back.
    ::setenv(hlv::app_start::fromLauncherVariable, "1", 1);
    ::execv(program.c_str(), execArguments.data());
    const int error = errno;
    if (error == ENOENT && !swap::identityOf(bundle))
        notice::startEnds(notice::StartEnd::bundleMissing, {}, bundle);
    else
        notice::startEnds(notice::StartEnd::cannotStart, {},
                          "Starting " + program + " failed: " + strerror(error) + ".");
    return 1;
}
