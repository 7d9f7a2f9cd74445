#include "HLVInstall/StartDuringUpdate.h"

namespace hlv::app_start {

namespace {

// An install at work: the launcher waits for it and reaches the version in place; without one,
// the start waits here.
UpdateAnswer awaitInstall(const UpdateFacts& facts) {
    return {facts.launcherInstalled ? UpdateStep::becomeLauncher : UpdateStep::waitThenRun};
}

} // namespace

UpdateAnswer decideDuringUpdate(const UpdateFacts& facts) {
    // The new version's trial is this start: it never waits for the install that watches it.
    if (facts.underWatch)
        return {UpdateStep::runInPlace};
    if (facts.launcher && facts.instance == UpdateFacts::Instance::answered)
        return {UpdateStep::raiseInstance};
    // A start waits once: past its limit it ends and says why, rather than start afresh and wait
    // again, whoever waited.
    if (facts.waitedPastLimit)
        return {UpdateStep::tellWhy, user_notice::StartEnd::updateStillAtWork};
    // A quit after the start stays quit, whoever waited: the app the user just quit does not open.
    if (facts.quitWithdrew)
        return {UpdateStep::tellWhy, user_notice::StartEnd::quitDuringUpdate};
    if (facts.launcher) {
        // Said only once the trial decided so; the start then runs what lies in place, the previous
        // version, which the trial's watcher may have started first.
        if (facts.instance == UpdateFacts::Instance::hangs)
            return {UpdateStep::runInPlace, user_notice::StartEnd::restoring};
        if (facts.quitAfterStart)
            return {UpdateStep::tellWhy, user_notice::StartEnd::quitWhileStarting};
        return {UpdateStep::runInPlace};
    }
    // Whoever made it, a start that came to hold the lock looks once more: an install that began
    // after its first look (the app that held the lock took one as it quit) is waited for.
    if (facts.holdsLock)
        return facts.installAtWork ? awaitInstall(facts) : UpdateAnswer{UpdateStep::runInPlace};
    // The launcher looked already, before it made this start.
    if (facts.fromLauncher)
        return {UpdateStep::runInPlace};
    // Its folder lies aside now: it reaches the version in place as a start during an install does,
    // never runs the copy aside.
    if (facts.movedAside)
        return awaitInstall(facts);
    if (facts.trialUnwatched && facts.launcherInstalled)
        return {UpdateStep::becomeLauncher};
    if (facts.installAtWork)
        return awaitInstall(facts);
    return {UpdateStep::runInPlace};
}

} // namespace hlv::app_start
