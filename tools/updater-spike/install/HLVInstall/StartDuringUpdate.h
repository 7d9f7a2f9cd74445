#pragma once

// What a start of the app does while an update may be at work: one decision over what the start
// found, beside the instance decision of the app's own start. The app's first look (before its
// instance), its second look once it holds the display's instance lock, the launcher after its wait
// for an install, and a start after its own wait all gather what they found and act on the answer
// in one way (app_start::act, AppStart.h). Plain C++.

#include "HLVInstall/UserNotice.h"

#include <optional>

namespace hlv::app_start {

// What a start found.
struct UpdateFacts {
    // This process is the launcher, after its wait for any install at work.
    bool launcher = false;
    // The launcher lies beside the bundle, to be started.
    bool launcherInstalled = false;
    // The launcher (or an installer) made this start after its own wait for any install.
    bool fromLauncher = false;
    // An installer or a launcher watches this very start: it is the new version's trial.
    bool underWatch = false;
    // This start holds the display's instance lock (its look once it took it); a start that holds
    // it runs as the app unless an install is at work.
    bool holdsLock = false;
    // An installer, or a launcher giving a new version its trial, holds the bundle's journal.
    bool installAtWork = false;
    // A new version lies in place, has not settled, and no one watches its trial.
    bool trialUnwatched = false;
    // The launcher's wait: how the new version's instance answered this start.
    enum class Instance {
        notAsked, // none held the lock, or the install ended first
        answered, // it raised its window for this start
        hangs,    // it did not answer, and its trial decided to bring the previous version back
    };
    Instance instance = Instance::notAsked;
    // The launcher's wait: a quit of the version on trial was noted after this start first looked.
    bool quitAfterStart = false;
    // This start waited for the install at work as long as a start waits (version_trial::installWait),
    // and it is at work still.
    bool waitedPastLimit = false;
    // The install this start waited for was withdrawn by the user's quit after this start first saw it
    // at work (HandoverProtocol.h): the quit stands, and nothing starts.
    bool quitWithdrew = false;
    // This start's program no longer lies in place: an install moved its folder aside after the start's
    // first step (AppStart.h: startInPlace).
    bool movedAside = false;
};

enum class UpdateStep {
    runInPlace,     // the start goes on: the app runs (the launcher: the version in place, with its
                    // trial when one is pending)
    becomeLauncher, // the app becomes the launcher, which waits for the install and reaches the
                    // version in place
    waitThenRun,    // no launcher: the start waits here for the install, then starts the version in place
                    // afresh (which looks again)
    raiseInstance,  // the new version's instance raised its window for this start, which ends
    tellWhy,        // the start ends without the app, and tells the user why
};

struct UpdateAnswer {
    UpdateStep step = UpdateStep::runInPlace;
    // tellWhy: why the start ends. With another step: what the user is told as the start goes on.
    std::optional<user_notice::StartEnd> notice;
    friend bool operator==(const UpdateAnswer&, const UpdateAnswer&) = default;
};

UpdateAnswer decideDuringUpdate(const UpdateFacts& facts);

} // namespace hlv::app_start
