#pragma once

// Replacing a bundle folder by a staged one without ever losing both. Plain C++: the installer
// and the app (which finishes or undoes an install the installer could not finish) share it.
//
// Beside the bundle `<parent>/<name>` lie, while an install runs or after it failed:
//   <parent>/.<name>.update-journal   names the old bundle (by identity) and where it lies aside
//   <parent>/.<name>.update-failed    why the last install failed, for the app's next launch

#include "HLVInstall/BundleFiles.h"
#include "HLVInstall/FailureReservation.h"
#include "HLVInstall/Journal.h"
#include "HLVPlatform/Util/RunningProgram.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace hlv::bundle_swap {

// What a folder is, measured against the file list its marker carries (BundleLayout.h).
struct BundleCheck {
    enum class Verdict {
        whole,      // the marker's list names everything in it, and everything listed is there
        incomplete, // as whole, but something listed is missing (`entry`)
        foreign,    // it holds something its list does not name (`entry`, the first by name)
        unmarked,   // no marker: not a bundle, or not ours
        unlisted,   // a marker without a list (made before bundles listed their files)
        noInfo,     // no Info.json
        notAFolder, // missing, a link or no folder
    };
    Verdict verdict = Verdict::notAFolder;
    std::string entry; // relative to the folder
};
BundleCheck checkBundle(const std::string& path);

// A bundle the installer may replace or remove: marked, listed, holding Info.json and nothing
// its list does not name. A folder the user put other files into (or a shared folder a bundle
// was copied flat into) is never replaced.
bool isBundleRoot(const std::string& path);

// Removes a folder's tree without following links; only ever called on a checked bundle.
void removeTree(const std::string& path);
// Whether another process of this user runs a program that lies below `folder`: such a folder is
// never removed (an old version started from where it lies aside, say).
bool folderInUse(const std::string& folder);

enum class Recovery {
    nothing,      // no journal
    busy,         // an installer is still at work
    restoredOld,  // the old bundle was put back where the bundle belongs
    keptNew,      // the new bundle had settled: the old one was removed
    settling,     // the new bundle runs in this process and has not settled yet; nothing moved
    unreadable,   // a journal that cannot be read; nothing was moved
    trial,        // (launcher) the new bundle has not settled and the old one lies aside: the
                  // caller holds the journal and gives the new version its trial
    cannotFinish, // a journal that can be read but not written (a read-only file system): nothing
                  // can move, and the version in place (or, with none, the old one) is all there is
    setAside,     // (settle) a journal that cannot be read was moved out of the way: the version in
                  // place has run for its settling time, and later updates and sweeps go on
};

// Who recovers: an installer (or anyone not running from the bundle), the app that runs from the
// bundle in place, or the launcher that starts the app and can still go back to the old version.
enum class Recoverer { installer, runningApp, launcher };

// Finishes or undoes a swap that an installer began and could not end. The new bundle is kept
// only when the journal says it settled (it reported its start and ran on for the settling
// time); otherwise the old bundle goes back, the new one is removed and a reason is left for the
// next launch. The one exception is the new app itself recovering at its own start: it is then
// `settling`, and calls settle() once it has run for the settling time.
// The launcher gets `trial` with the journal, still locked, in `held`.
Recovery recover(const std::string& bundle, Recoverer who = Recoverer::installer, Journal* held = nullptr);
// How often a wait for an installer at work looks at the journal's lock.
inline constexpr std::chrono::milliseconds lockPoll{100};
// Recovers as recover() does, again every lockPoll while an installer is at work, for at most
// `limit`; busy when one still works then, or as soon as `stop` (asked at each look while one
// works) says the wait is over.
Recovery awaitRecovery(const std::string& bundle, Recoverer who, Journal* held,
                       std::chrono::milliseconds limit, const std::function<bool()>& stop = {});
// Whether an install (an installer, or a launcher giving a new version its trial) is at work on
// `bundle` now: its journal is there and locked.
bool installAtWork(const std::string& bundle);
// Swaps two folders in one step (renameat2's exchange); false with errno set otherwise.
bool exchangeFolders(const std::string& a, const std::string& b);
// Whether the last failure of exchangeFolders() was the file system refusing an exchange (two
// renames then do the swap).
bool exchangeRefused();
// Puts the old bundle (lying at `aside`) back in place of the new one, which is removed with its
// staging folder. Two renames where the file system refuses an exchange (or `tryExchange` is
// false).
bool putBackOld(const std::string& bundle, const std::string& aside, bool tryExchange = true);
// Removes a staging folder whose bundles have gone (with an unused failure reservation).
void removeStagingFolder(const std::string& folder);
// Whether a swap's journal still needs `folder` (a staging folder beside the bundle): it holds
// the old bundle of a swap not yet finished, or the journal cannot be read. Such a folder is
// never swept.
bool neededByJournal(const std::string& bundle, const std::string& folder);
// The running new app has settled: the old bundle is removed and the journal goes (keptNew). A
// journal that cannot be read is set aside then (setAside): this version has run for its settling
// time, and a journal nothing can read must not hold back every later sweep and update.
Recovery settle(const std::string& bundle);
// What the user is told about a journal that cannot be read, and the way out: where an old copy
// lies beside the bundle, commands that bring it back when followed as they are written.
std::string unreadableJournalNotice(const std::string& bundle);
// What the user is told when a swap's journal can be read but the folder cannot be written.
std::string cannotFinishNotice(const std::string& bundle);

// The launcher installed beside the bundle's folder (<prefix>/bin/halvane for <prefix>/Halvane).
std::string launcherPath(const std::string& bundle);
// The launcher installed beside the bundle's folder, when it is there to be started.
std::optional<std::string> installedLauncher(const std::string& bundle);
// The launcher to hand this start over to: a new version lies in place that has not settled, no
// one watches it, the old one still lies aside (whole, where the journal cannot be written: the
// launcher then tries the new version without moving anything) and the launcher is there to give
// the new version its trial (and bring the old one back should it fail). None otherwise.
std::optional<std::string> launcherForTrial(const std::string& bundle);
// Whether a new version lies in place that has not settled and an installer or a launcher watches
// its trial (holds the journal): should that version hang, the watcher brings the old one back.
bool trialWatched(const std::string& bundle);

// The reason of a failed install, for the next launch to show (a sentence fragment). Written into
// `reserved` when there is one, otherwise into a new file.
void writeFailure(const std::string& bundle, const std::string& reason,
                  FailureReservation* reserved = nullptr);
// Reads and removes it.
std::optional<std::string> takeFailure(const std::string& bundle);
// The reason of an install refused because another install (another instance's) replaced the app
// meanwhile: the app then started is that install's version, not the one that asked.
inline constexpr const char* replacedMeanwhileReason = "another install replaced the app meanwhile";
// Whether the app started after a failure with `reason` is the version that asked for the install.
bool keepsPreviousVersion(const std::string& reason);

} // namespace hlv::bundle_swap
