#pragma once

// A swap's journal beside the bundle (`<parent>/.<name>.update-journal`): the old bundle by
// identity, where it lies aside while the new one is tried, and what became of that trial. Plain
// C++: the installer, the launcher and the app share it.

#include "HLVInstall/JournalContents.h"
#include "HLVPlatform/Util/RunningProgram.h"

#include <sys/types.h>

#include <optional>
#include <string>

namespace hlv::bundle_swap {

using FileIdentity = hlv::FileIdentity;

// Read without the lock; none when there is no journal or it cannot be read.
std::optional<JournalContents> readJournal(const std::string& bundle);
// The app's side: notes, synced, that the user or the session asked this process (`self`, the new
// version on trial in `bundle`) to quit; nothing when no trial of the version in place is pending.
// Any watcher of that trial reads it (JournalContents::quitAskedBy), and it ends a row of quits.
void noteAppQuitAsked(const std::string& bundle, pid_t self);
// The app's side as well: notes that this process (`self`, the new version on trial in `bundle`)
// holds the display's instance lock, so a start during the trial reaches it there, never a process
// that only exists (JournalContents::instance).
void noteAppHoldsInstance(const std::string& bundle, pid_t self);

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
    // The lock is taken on the journal under its own name, which is what every reader opens: on a
    // file system where a hard link is another file (FUSE) a lock on the unnamed or temporary file
    // would not hold.
    static std::optional<Journal> begin(const std::string& bundle, FileIdentity oldBundle,
                                        const std::string& aside);
    // The journal of `bundle` that another process began and handed over at `fd` (inherited: the
    // lock is on what both hold, so it holds while either does). None, with `fd` closed, when `fd`
    // is not that journal under its name, or its old bundle is not the one in place.
    static std::optional<Journal> adopt(const std::string& bundle, int fd);
    // The open journal, to hand over to another process; -1 when there is none.
    int descriptor() const { return m_fd; }
    FileIdentity oldBundle() const { return m_old; }
    // Where the old bundle lies while the new one runs.
    const std::string& aside() const { return m_aside; }
    // Notes, synced, that the new bundle has run for its settling time: from now on a recovery
    // keeps it. False when that could not be written.
    bool markSettled();
    // The watcher's side: notes, synced, that the new version quit by itself (a zero status it did
    // not announce) before it settled; returns how many times it has in a row, 0 when that could
    // not be written.
    int noteQuitByItself();
    // The watcher's side: notes, synced, that the user or the session quit the version it watched
    // (`process`): that ends a row of quits.
    void noteWatchedQuitAsked(pid_t process);
    // The watcher's side: notes, synced, that it has decided to bring the previous version back, so
    // that a start waiting for this trial may say so (JournalContents::restoring).
    void noteRestoring();
    // Removes the journal: the swap has been finished or undone.
    void finish();

private:
    friend struct JournalAccess;
    std::string m_path;
    int m_fd = -1;
    FileIdentity m_old;
    std::string m_aside;
};

} // namespace hlv::bundle_swap
