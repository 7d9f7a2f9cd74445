#pragma once

// Replacing a bundle folder by a staged one without ever losing both. Plain C++: the installer
// and the app (which finishes or undoes an install the installer could not finish) share it.
//
// Beside the bundle `<parent>/<name>` lie, while an install runs or after it failed:
//   <parent>/.<name>.update-journal   names the old bundle (by identity) and where it lies aside
//   <parent>/.<name>.update-failed    why the last install failed, for the app's next launch

#include "HLVDirectUpdater/FailureReservation.h"

#include <sys/types.h>

#include <optional>
#include <string>

namespace hlv::bundle_swap {

// The environment variable through which a started app finds the pipe to report its start on.
inline constexpr const char* startedFdVariable = "HLV_UPDATE_STARTED_FD";

std::string journalPath(const std::string& bundle);
std::string failurePath(const std::string& bundle);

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

// fsync of every file and folder below `path` and of `path` itself.
bool syncTree(const std::string& path);
bool syncFolder(const std::string& path);

// Removes a folder's tree without following links; only ever called on a checked bundle.
void removeTree(const std::string& path);

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> identityOf(const std::string& path);

// Opens a file only when it is a regular one (never a pipe, device or link, which could block
// or never end); -1 with errno set (EINVAL for any other kind) otherwise.
int openRegular(const std::string& path, int flags);

// The journal of a running swap. It stays locked while its writer lives, so a recovery never
// runs under a working installer, and one install at a time runs per bundle.
class Journal {
public:
    Journal() = default;
    Journal(Journal&& other) noexcept;
    Journal& operator=(Journal&& other) noexcept;
    ~Journal();

    // Written and synced before anything moves; none when that fails. A journal that is already
    // there (another install's, running or cut short) is never replaced: errno is then EEXIST.
    static std::optional<Journal> begin(const std::string& bundle, FileIdentity oldBundle,
                                        const std::string& aside);
    FileIdentity oldBundle() const { return m_old; }
    // Where the old bundle lies while the new one runs.
    const std::string& aside() const { return m_aside; }
    // Notes, synced, that the new bundle has run for its settling time: from now on a recovery
    // keeps it. False when that could not be written.
    bool markSettled();
    // Removes the journal: the swap has been finished or undone.
    void finish();

private:
    friend struct JournalAccess;
    std::string m_path;
    int m_fd = -1;
    FileIdentity m_old;
    std::string m_aside;
};

enum class Recovery {
    nothing,     // no journal
    busy,        // an installer is still at work
    restoredOld, // the old bundle was put back where the bundle belongs
    keptNew,     // the new bundle had settled: the old one was removed
    settling,    // the new bundle runs in this process and has not settled yet; nothing moved
    unreadable,  // a journal that cannot be read; nothing was moved
    trial,       // (launcher) the new bundle has not settled and the old one lies aside: the
                 // caller holds the journal and gives the new version its trial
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
// The running new app has settled: the old bundle is removed and the journal goes (keptNew).
Recovery settle(const std::string& bundle);

// The launcher installed beside the bundle's folder (<prefix>/bin/halvane for <prefix>/Halvane).
std::string launcherPath(const std::string& bundle);
// The launcher to hand this start over to: a new version lies in place that has not settled, no
// one watches it, the old one still lies aside, and the launcher is there to give the new
// version its trial (and bring the old one back should it fail). None otherwise.
std::optional<std::string> launcherForTrial(const std::string& bundle);

// The reason of a failed install, for the next launch to show (a sentence fragment). Written into
// `reserved` when there is one, otherwise into a new file.
void writeFailure(const std::string& bundle, const std::string& reason,
                  FailureReservation* reserved = nullptr);
// Reads and removes it.
std::optional<std::string> takeFailure(const std::string& bundle);

// App side of the start handshake: marks the inherited descriptor close-on-exec, so workers
// never hold it, and returns it; -1 when the app was not started by the installer.
int holdStartReport();
// Whether this process was started to report its start (by an installer or a launcher that
// watches it); known once holdStartReport() has run.
bool startedUnderWatch();
// Reports that the app runs (its event loop turns) and closes the descriptor.
void reportStarted(int fd);
// Reports that this start handed over to an instance of the app that runs already.
void reportHandedOver(int fd);
// What the start report carries.
inline constexpr char startedReport = '1';
inline constexpr char handedOverReport = '2';

} // namespace hlv::bundle_swap
