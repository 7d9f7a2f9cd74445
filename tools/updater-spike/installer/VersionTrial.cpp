#include "VersionTrial.h"

#include "AppStart.h"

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
    return faults;
}

void stopHere(bool point) {
    if (point)
        ::raise(SIGSTOP);
}

bool startApp(const std::string& bundle, const std::string& executable) {
    const app_start::Launch started = app_start::launch(bundle + "/" + executable, false, {});
    if (started.result == Start::reported)
        return true;
    fprintf(stderr, "%s: the app could not be started: %s\n", program_invocation_short_name,
            started.detail.c_str());
    return false;
}

int run(const std::string& bundle, const std::string& executable, swap::Journal& journal,
        const TestFaults& faults, swap::FailureReservation* reserved) {
    const std::string aside = journal.aside();
    const swap::FileIdentity old = journal.oldBundle();
    app_start::Launch started = app_start::launch(bundle + "/" + executable, true, faults.startReportWait);
    std::string reason;
    switch (started.result) {
    case Start::reported:
        stopHere(faults.stopAfterReport);
        // A report is one turn of the event loop; a version that ends soon after it is broken
        // all the same. The old bundle stays until the new one has run on for a while.
        if (app_start::awaitExit(started.pid, faults.settleTime, faults.noPidfd)) {
            app_start::stop(started.pid);
            reason = "the new version ended soon after it started";
            break;
        }
        if (!journal.markSettled()) {
            // The journal cannot say the new version settled: it keeps the old one, and the new
            // app settles the swap itself at a later start.
            return 0;
        }
        stopHere(faults.stopAfterSettled);
        // Only now is the old bundle no longer needed.
        if (swap::identityOf(aside) == old && swap::isBundleRoot(aside))
            swap::removeTree(aside);
        swap::removeStagingFolder(aside.substr(0, aside.find_last_of('/')));
        journal.finish();
        return 0;
    case Start::handedOver:
        // The new version runs already (started before this trial, by an installer that went):
        // that instance settles the swap itself once it has run for the settling time.
        return 0;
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
        startApp(bundle, executable);
        return 1;
    }
    if (!swap::putBackOld(bundle, aside, !faults.noExchange)) {
        fprintf(stderr, "%s: the old version could not be put back: %s\n", program_invocation_short_name,
                strerror(errno));
        return 1; // the journal stays: the next start puts the old bundle back
    }
    journal.finish();
    startApp(bundle, executable);
    return 1;
}

} // namespace hlv::version_trial
