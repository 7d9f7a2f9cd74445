#pragma once

// Replacing a bundle folder by a staged one without ever losing both. Plain C++: the installer
// and the app (which finishes or undoes an install the installer could not finish) share it.
//
// Beside the bundle `<parent>/<name>` lie, while an install runs or after it failed:
//   <parent>/.<name>.update-journal   names the old bundle (by identity) and where it lies aside
//   <parent>/.<name>.update-failed    why the last install failed, for the app's next launch

#include <sys/types.h>

#include <optional>
#include <string>

namespace hlv::bundle_swap {

// The environment variable through which a started app finds the pipe to report its start on.
inline constexpr const char* startedFdVariable = "HLV_UPDATE_STARTED_FD";

std::string journalPath(const std::string& bundle);
std::string failurePath(const std::string& bundle);

// A real folder (no link) holding Info.json and nothing but a bundle's own root entries. The
// installer replaces or removes no other folder: a bundle copied flat into a shared folder makes
// that folder look like a bundle root.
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

// The journal of a running swap. It stays locked while its writer lives, so a recovery never
// runs under a working installer.
class Journal {
public:
    Journal() = default;
    Journal(Journal&& other) noexcept;
    Journal& operator=(Journal&& other) noexcept;
    ~Journal();

    // Written and synced before anything moves; false when that fails.
    static std::optional<Journal> begin(const std::string& bundle, FileIdentity oldBundle,
                                        const std::string& aside);
    // Removes the journal: the swap has been finished or undone.
    void finish();

private:
    std::string m_path;
    int m_fd = -1;
};

enum class Recovery {
    nothing,     // no journal
    busy,        // an installer is still at work
    restoredOld, // the old bundle was put back where the bundle belongs
    keptNew,     // the new bundle runs: the old one was removed
    unreadable,  // a journal that cannot be read; nothing was moved
};

// Finishes a swap that an installer began and could not end. Only the app running from
// `bundle` and the installer it started call this: the bundle in place is then the one that
// runs, so it is kept; a bundle missing in place is put back from where it lay aside.
Recovery recover(const std::string& bundle);

// The reason of a failed install, for the next launch to show (a sentence fragment).
void writeFailure(const std::string& bundle, const std::string& reason);
// Reads and removes it.
std::optional<std::string> takeFailure(const std::string& bundle);

// App side of the start handshake: marks the inherited descriptor close-on-exec, so workers
// never hold it, and returns it; -1 when the app was not started by the installer.
int holdStartReport();
// Reports that the app runs (its event loop turns) and closes the descriptor.
void reportStarted(int fd);

} // namespace hlv::bundle_swap
