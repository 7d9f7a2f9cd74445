#pragma once

// The new version's trial after a swap: it must report its start and run on for the settling
// time before the old bundle goes; otherwise the old one comes back and runs. The installer runs
// it right after its swap; the launcher runs it for a swap whose installer went before the new
// version settled. Plain C++.

#include "HLVInstall/BundleSwap.h"
#include "HLVInstall/StartHandshake.h"
#include "HLVInstall/TestFaults.h"
#include "HLVInstall/TrialTimes.h"

#include <chrono>
#include <string>
#include <vector>

namespace hlv::version_trial {

// How many times in a row the new version may end with a zero status it did not announce before it
// settled: a release that quits at every start is undone as a crash is. A quit the user or the
// session asked for (StartHandshake.h) never counts, and ends the row.
inline constexpr int quitsBeforeUndone = 2;

// How a start of the app (the launcher's) met an install of the same bundle at work.
struct InstallMet {
    bundle_swap::Recovery recovery = bundle_swap::Recovery::nothing;
    // The install's new version holds the display's instance lock and raised its window for this
    // start, which is over.
    bool instanceRaised = false;
    // That instance did not answer this start, and its trial's watcher has since decided that the new
    // version failed, ended it and put the previous version back, which it starts.
    bool instanceHangs = false;
    // The trial this start waited for ended in a quit the user or the session asked for after this
    // start was made: the quit stands, and nothing starts.
    bool quitWhileWaiting = false;
    // The install this start waited for was withdrawn by the user's quit after this start first saw
    // it at work (HandoverProtocol.h): the quit stands, and nothing starts.
    bool quitWithdrew = false;
};
// Recovers as bundle_swap::awaitRecovery does for the launcher (`held` gets the journal of a trial
// to give), while an install is at work for at most `limit`. Meanwhile, once the install's new
// version (`executable`, relative to the bundle) holds the display's instance lock and has not been
// asked to quit, it asks that instance to raise its window, and the wait is over when it did. One
// that does not answer is left to its trial, whose end this start waits for. A quit noted before this start's
// first look was the user's act before it: such a trial is given as any other. A wait past
// user_notice::longWait tells the user so.
InstallMet awaitInstall(const std::string& bundle, const std::string& executable, bundle_swap::Journal& held,
                        std::chrono::milliseconds limit);

// The new bundle lies in place, the old one at `journal.aside()`. Starts `executable` (relative
// to the bundle) with `arguments` and waits until it has reported, run on for the settling time
// and answered that it works: then the journal notes that it settled, the old bundle goes and 0
// is returned. A start that hands over to an instance of the new version (the bundle's own
// program) that runs already watches that one in the same way; should that one end before it
// settled (how cannot be read) without a quit noted in the journal, this start gives the new
// version its trial itself. A version quit by the user or the session within the settling time
// (it reported so, or ended by SIGTERM, SIGINT or SIGHUP) leaves the trial pending for the next
// start: nothing moves, nothing starts and 0 is returned. So does a zero status it did not
// announce, which the journal counts: the quitsBeforeUndone-th in a row counts as a crash.
// Otherwise (a crash, a failed start, no answer) the reason is left beside the bundle (in
// `reserved` when there is room taken), the old bundle goes back, its app is started with the
// same arguments, and 1 is returned.
int run(const std::string& bundle, const std::string& executable, const std::vector<std::string>& arguments,
        bundle_swap::Journal& journal, const test_faults::TestFaults& faults,
        bundle_swap::FailureReservation* reserved);

// The trial where nothing can be written (a read-only folder): the new version lies in place, the
// old one whole at `aside`. The new version is started and watched as run() does; where it fails,
// the old one is started from where it lies and the user is told so (1). Nothing moves either way.
int runWithoutWriting(const std::string& bundle, const std::string& executable,
                      const std::vector<std::string>& arguments, const std::string& aside,
                      const test_faults::TestFaults& faults);

// Starts `program` with `arguments` without waiting for it; false when it could not.
bool startApp(const std::string& program, const std::vector<std::string>& arguments);

} // namespace hlv::version_trial
