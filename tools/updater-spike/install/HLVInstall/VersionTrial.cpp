#include "HLVInstall/VersionTrial.h"

#include "HLVInstall/AppStart.h"
#include "HLVInstall/UserNotice.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdlib>

namespace hlv::version_trial {

namespace swap = hlv::bundle_swap;
using app_start::Start;

TestFaults readTestFaults() {
    TestFaults faults;
#ifdef HLV_INSTALLER_TEST_FAULTS
    // Development builds only: a release never reads this variable (its build checks so).
    const char* text = ::getenv("HLV_UPDATE_INSTALLER_TEST_FAULTS");
    if (!text)
        return faults;
    const std::string all = text;
    const auto has = [&](const char* name) { return all.find(name) != std::string::npos; };
    faults.noExchange = has("no-exchange");
    faults.stopBeforeSwap = has("stop-before-swap");
    faults.stopAfterAside = has("stop-after-aside");
    faults.stopAfterSwap = has("stop-after-swap");
    faults.stopAfterReport = has("stop-after-report");
    faults.stopAfterSettled = has("stop-after-settled");
    faults.noPidfd = has("no-pidfd");
    if (const auto at = all.find("start-wait-ms="); at != std::string::npos)
        faults.startReportWait = std::chrono::milliseconds(std::atol(all.c_str() + at + 14));
    if (const auto at = all.find("settle-ms="); at != std::string::npos)
        faults.settleTime = std::chrono::milliseconds(std::atol(all.c_str() + at + 10));
#endif
    return faults;
}

void stopHere(bool point) {
    if (point)
        ::raise(SIGSTOP);
}

bool startApp(const std::string& program, const std::vector<std::string>& arguments) {
    const app_start::Launch started = app_start::launch(program, arguments, false, {});
    if (started.result == Start::reported)
        return true;
    fprintf(stderr, "%s: the app could not be started: %s\n", program_invocation_short_name,
            started.detail.c_str());
    return false;
}

namespace {

// The new version runs (`pid`): it must run on for the settling time. Then the journal notes that
// it settled and the old bundle goes; empty then, otherwise the reason it failed.
std::string settleOrFail(pid_t pid, bool ownChild, swap::Journal& journal, const TestFaults& faults) {
    const std::string aside = journal.aside();
    const swap::FileIdentity old = journal.oldBundle();
    // A report is one turn of the event loop; a version that ends soon after it is broken all
    // the same. The old bundle stays until the new one has run on for a while.
    if (app_start::awaitExit(pid, faults.settleTime, faults.noPidfd)) {
        if (ownChild)
            app_start::stop(pid);
        return "the new version ended soon after it started";
    }
    if (!journal.markSettled()) {
        // The journal cannot say the new version settled: it keeps the old one, and the new app
        // settles the swap itself at a later start.
        return {};
    }
    stopHere(faults.stopAfterSettled);
    // Only now is the old bundle no longer needed.
    if (swap::identityOf(aside) == old && swap::isBundleRoot(aside))
        swap::removeTree(aside);
    swap::removeStagingFolder(swap::parentOf(aside));
    journal.finish();
    return {};
}

} // namespace

int run(const std::string& bundle, const std::string& executable, const std::vector<std::string>& arguments,
        swap::Journal& journal, const TestFaults& faults, swap::FailureReservation* reserved) {
    const std::string aside = journal.aside();
    const swap::FileIdentity old = journal.oldBundle();
    const std::string program = bundle + "/" + executable;
    app_start::Launch started = app_start::launch(program, arguments, true, faults.startReportWait);
    std::string reason;
    switch (started.result) {
    case Start::reported:
        stopHere(faults.stopAfterReport);
        reason = settleOrFail(started.pid, true, journal, faults);
        if (reason.empty())
            return 0;
        break;
    case Start::handedOver:
        // The new version runs already (started before this trial, by an installer or launcher
        // that went): this start watches that instance in their place, as it would its own.
        if (started.pid <= 0)
            return 0; // a version that does not say which instance runs settles the swap itself
        reason = settleOrFail(started.pid, false, journal, faults);
        if (reason.empty())
            return 0;
        break;
    case Start::notStarted:
        reason = "the new version could not be started (" + started.detail + ")";
        break;
    case Start::endedEarly:
        reason = "the new version ended as it started";
        break;
    case Start::silent:
        reason = "the new version did not report that it started";
        break;
    }
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, reason.c_str());
    // The reason first: it may use the room taken in the staging folder, which goes next.
    swap::writeFailure(bundle, reason, reserved);
    // Back: the old bundle into place; the new one is removed.
    if (swap::identityOf(aside) != old) {
        // Nothing left to go back to: the version in place is all there is.
        journal.finish();
        startApp(program, arguments);
        return 1;
    }
    if (!swap::putBackOld(bundle, aside, !faults.noExchange)) {
        // The journal stays: the next start puts the old bundle back. Meanwhile the old version
        // runs from where it lies.
        user_notice::tell("Halvane could not finish an update.",
                          "The previous version could not be put back in place (" +
                              std::string(strerror(errno)) + "), so it was started from " + aside +
                              ". The next start tries again.");
        startApp(aside + "/" + executable, arguments);
        return 1;
    }
    journal.finish();
    startApp(program, arguments);
    return 1;
}

} // namespace hlv::version_trial
