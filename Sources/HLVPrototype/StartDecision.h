#pragma once

#include "HLVInstall/StartDuringUpdate.h"
#include "HLVInstall/StartHandshake.h"
#include "HLVInstall/UserNotice.h"
#include "HLVPlatform/Desktop/SingleInstance.h"

#include <QStringList>

#include <memory>
#include <optional>

#include <sys/types.h>

namespace hlv {

// Whose start this is. One app runs per user and display: a start either becomes that app, or
// leaves it to the instance that runs already (raising its window, or only answering a watcher
// that asks whether it works) and ends. A watcher of the start learns which.
class StartDecision final {
public:
    // The instance lock and the process that holds it, as a start sees them.
    class Lock {
    public:
        virtual ~Lock() = default;
        virtual SingleInstance::Claim claim() = 0;
        virtual pid_t holder() const = 0;
        // Whether the holder runs this very program (this bundle's copy of the app).
        virtual bool holderRunsThisProgram() const = 0;
        virtual bool askHolderToAnswer() = 0;
        virtual bool askHolderToRaise() = 0;
        // Waits for a holder that is quitting to end, then claims.
        virtual bool claimAfterQuittingHolder() = 0;
        virtual void listen() = 0;
        // Runs beside another copy that holds the lock, taking it once that copy lets go.
        virtual void claimOnceReleased() = 0;
        // Whether an install of this bundle is at work: looked at once this start holds the lock,
        // since the app that held it may have taken an install as it quit.
        virtual bool installAtWork() = 0;
    };

    // How the start was made.
    struct Watch {
        // A watcher (an installer or a launcher) gives this version its trial.
        bool underWatch = false;
        // The watcher only asks the instance that runs whether it answers.
        bool onlyAsks = false;
        // What it asks is to raise the instance's window (a user's start that reaches the new
        // version on trial through its launcher).
        bool raises = false;
        // The new version in place is on its trial, watched by an installer or a launcher that
        // brings the previous version back should it hang.
        bool trialWatched = false;
        // The launcher lies beside the bundle: a start that meets an install at work becomes it.
        bool launcherInstalled = false;
    };

    // What the start tells its watcher before it ends without becoming the app: `handedOver` (the
    // instance that runs answered, and the watcher watches it instead) or `unanswered` (it hangs),
    // naming that instance.
    using Report = start_handshake::Report;

    struct Outcome {
        bool runs = false; // this start becomes the app
        // It runs as the display's instance: on the lock (or on it once another copy lets go),
        // which later starts ask. False when it runs without one, and when it does not run.
        bool runsOnLock = false;
        std::optional<Report> report;
        // Why a start that no watcher made ends without the app, for the user who made it.
        std::optional<user_notice::StartEnd> notice;
        // An install was at work once this start held the lock: it lets go of the lock and acts on
        // this answer (the launcher's wait, or its own), which reaches the version in place.
        std::optional<app_start::UpdateAnswer> update;
    };

    // Decides with `lock`, or without any (nullptr: no lock could be set up for this start).
    static Outcome decide(Lock* lock, Watch watch);

    struct Start {
        bool runs = false;
        std::unique_ptr<SingleInstance> instance;    // the lock this app holds, when it has one
        std::optional<Report> report;                // for the watcher, when the start ends
        std::optional<user_notice::StartEnd> notice; // for the user, when the start ends
        // The install at work this start waits for, having let go of the lock (Outcome::update).
        std::optional<app_start::UpdateAnswer> update;
    };
    // Decides for the app's own start on this display, waiting first for the instance it replaces
    // when relaunched.
    static Start begin(const QStringList& arguments);
};

} // namespace hlv
