#include "HLVInstall/BundleSwap.h"

#include "HLVInstall/BundleLayout.h"
#include "HLVInstall/UserNotice.h"
#include "HLVPlatform/Util/RegularFile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

namespace hlv::bundle_swap {

using namespace detail;

namespace {

constexpr std::size_t kMaxFailureBytes = maximumFailureBytes;

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return ::remove(path);
}

// The regular files a walk of folderInUse() found (nftw's callback takes no state of its own).
thread_local std::set<FileIdentity>* collectedFiles = nullptr;

int collectFile(const char*, const struct stat* info, int type, struct FTW*) {
    if (type == FTW_F && S_ISREG(info->st_mode))
        collectedFiles->insert(FileIdentity{info->st_dev, info->st_ino});
    return 0;
}

int openRegularAt(int dir, const char* name, int flags) {
    return openRegularFileAt(dir, name, flags | O_NOFOLLOW);
}

// Opens the journal to recover it: for writing, or (where the file system or its folder refuses
// writing) for reading only, noted in `writable`.
int openJournal(const std::string& path, bool& writable) {
    int fd = openRegular(path, O_RDWR);
    writable = fd >= 0;
    if (fd < 0 && (errno == EROFS || errno == EACCES || errno == EPERM))
        fd = openRegular(path, O_RDONLY);
    return fd;
}

} // namespace

void removeStagingFolder(const std::string& folder) {
    ::unlink((folder + "/" + failureReservationName).c_str());
    ::rmdir(folder.c_str());
}

namespace {

// Walks the folder `dir` (relative path `prefix`) without following links. Everything found is
// compared with the list; a folder the list does not name is not entered, and what cannot be
// read counts as not ours.
void walkBundle(int dir, const std::string& prefix, const bundle_layout::FileList& list,
                std::set<std::string>& seen, std::set<std::string>& foreign, int depth) {
    DIR* stream = depth <= 64 ? ::fdopendir(dir) : nullptr;
    if (!stream) {
        ::close(dir);
        foreign.insert(prefix);
        return;
    }
    while (const dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (prefix.empty() && name == bundle_layout::markerFileName)
            continue;
        const std::string relative = prefix + name;
        struct stat info {};
        if (::fstatat(::dirfd(stream), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            foreign.insert(relative);
        } else if (S_ISDIR(info.st_mode) && list.count(relative + "/")) {
            seen.insert(relative + "/");
            const int child =
                ::openat(::dirfd(stream), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0)
                foreign.insert(relative + "/");
            else
                walkBundle(child, relative + "/", list, seen, foreign, depth + 1);
        } else if (S_ISREG(info.st_mode) && list.count(relative)) {
            seen.insert(relative);
        } else {
            foreign.insert(S_ISDIR(info.st_mode) ? relative + "/" : relative);
        }
    }
    ::closedir(stream);
}

} // namespace

BundleCheck checkBundle(const std::string& path) {
    using Verdict = BundleCheck::Verdict;
    const int root = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root < 0)
        return {Verdict::notAFolder, {}};
    // A pipe or device in the marker's place is no marker (and opening it must not block).
    const int marker = openRegularAt(root, std::string(bundle_layout::markerFileName).c_str(), O_RDONLY);
    if (marker < 0) {
        ::close(root);
        return {Verdict::unmarked, {}};
    }
    std::string text;
    const bool read = readSmallFile(marker, bundle_layout::maximumFileListBytes, text);
    ::close(marker);
    const auto list = read ? bundle_layout::parseFileList(text) : std::nullopt;
    if (!list) {
        ::close(root);
        return {Verdict::unlisted, {}};
    }
    std::set<std::string> seen, foreign;
    walkBundle(root, {}, *list, seen, foreign, 0); // takes over the descriptor
    if (!foreign.empty())
        return {Verdict::foreign, *foreign.begin()};
    if (!seen.count("Info.json"))
        return {Verdict::noInfo, "Info.json"};
    for (const std::string& listed : *list) {
        if (!seen.count(listed))
            return {Verdict::incomplete, listed};
    }
    return {Verdict::whole, {}};
}

bool isBundleRoot(const std::string& path) {
    const auto verdict = checkBundle(path).verdict;
    return verdict == BundleCheck::Verdict::whole || verdict == BundleCheck::Verdict::incomplete;
}

void removeTree(const std::string& path) {
    ::nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

bool folderInUse(const std::string& folder) {
    // Every file below it that a process could run, by identity: the kernel's link names what a
    // process runs even after its folder moved. The installer runs from the old bundle it removes;
    // what runs is not lost with its file, so this process counts for nothing.
    std::set<FileIdentity> files;
    collectedFiles = &files;
    const bool walked = ::nftw(folder.c_str(), collectFile, 16, FTW_PHYS | FTW_MOUNT) == 0;
    collectedFiles = nullptr;
    return walked && processRunningAnyOf(files) != 0;
}

namespace {

enum class Mode { installer, runningApp, launcher, settled };

} // namespace

bool exchangeFolders(const std::string& a, const std::string& b) {
    return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

bool exchangeRefused() {
    return errno == EINVAL || errno == ENOSYS || errno == ENOTSUP;
}

bool putBackOld(const std::string& bundle, const std::string& aside, bool tryExchange) {
    std::string rejected = aside;
    if (!tryExchange || !exchangeFolders(bundle, aside)) {
        if (tryExchange && !exchangeRefused())
            return false;
        // Two renames: a cut between them leaves the bundle missing, which the journal still
        // undoes (the old bundle is where it says).
        rejected = parentOf(aside) + "/rejected";
        if (::rename(bundle.c_str(), rejected.c_str()) != 0)
            return false;
        if (::rename(aside.c_str(), bundle.c_str()) != 0) {
            ::rename(rejected.c_str(), bundle.c_str());
            return false;
        }
    }
    syncFolder(parentOf(bundle));
    if (isBundleRoot(rejected) && !folderInUse(rejected))
        removeTree(rejected);
    removeStagingFolder(parentOf(aside));
    return true;
}

// Hands a journal found by a recovery, with its lock, to the launcher.
struct JournalAccess {
    static void adopt(Journal& journal, const std::string& path, int fd, FileIdentity old,
                      const std::string& aside) {
        journal.m_path = path;
        journal.m_fd = fd;
        journal.m_old = old;
        journal.m_aside = aside;
    }
};

namespace {

Recovery recoverAs(const std::string& bundle, Mode mode, Journal* held) {
    const std::string path = journalPath(bundle);
    bool writable = false;
    const int fd = openJournal(path, writable);
    if (fd < 0)
        return errno == ENOENT ? Recovery::nothing : Recovery::unreadable;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return Recovery::busy;
    }
    // Another recovery may have finished and removed it between our open and our lock.
    struct stat opened {
    }, named{};
    if (::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &named) != 0 || opened.st_ino != named.st_ino ||
        opened.st_dev != named.st_dev) {
        ::close(fd);
        return Recovery::nothing;
    }
    std::string text;
    const auto contents = readSmallFile(fd, kMaxJournalBytes, text) ? parseJournal(text) : std::nullopt;
    if (!contents || !writable) {
        // A journal that can be read but not written: nothing can move here (and nothing
        // should be tried: what cannot be finished must not be started again at every start).
        ::close(fd);
        return contents ? Recovery::cannotFinish : Recovery::unreadable;
    }
    const auto inPlace = identityOf(bundle);
    const auto aside = identityOf(contents->aside);
    Recovery result = Recovery::unreadable;
    if (!inPlace) {
        // Killed between two renames: the old bundle goes back.
        if (aside == contents->old && ::rename(contents->aside.c_str(), bundle.c_str()) == 0) {
            syncFolder(parentOf(bundle));
            result = Recovery::restoredOld;
        }
    } else if (*inPlace == contents->old) {
        result = Recovery::restoredOld; // nothing had moved, or it was moved back
    } else if (contents->settled || mode == Mode::settled || aside != contents->old) {
        // The new bundle settled (or there is no old one left to go back to): the old one goes.
        if (aside == contents->old && isBundleRoot(contents->aside) && !folderInUse(contents->aside)) {
            removeTree(contents->aside);
            removeStagingFolder(parentOf(contents->aside));
        }
        result = Recovery::keptNew;
    } else if (mode == Mode::runningApp) {
        ::close(fd); // this very process is the new version's start: it settles or it ends
        return Recovery::settling;
    } else if (mode == Mode::launcher && held && !contents->restoring) {
        // A trial whose watcher decided to restore the previous version, and went before it could,
        // is not given again: the old one goes back below.
        Journal taken;
        JournalAccess::adopt(taken, path, fd, contents->old, contents->aside);
        *held = std::move(taken);
        return Recovery::trial;
    } else if (putBackOld(bundle, contents->aside)) {
        // The new version never confirmed a clean start: it may be the reason the install ended.
        if (::access(failurePath(bundle).c_str(), F_OK) != 0)
            writeFailure(bundle, "the new version did not finish starting");
        result = Recovery::restoredOld;
    }
    if (result != Recovery::unreadable) {
        // The room a killed installer took for its reason is of no use any more.
        ::unlink((parentOf(contents->aside) + "/" + failureReservationName).c_str());
        ::unlink(path.c_str());
        syncFolder(parentOf(bundle));
    }
    ::close(fd);
    return result;
}

} // namespace

Recovery recover(const std::string& bundle, Recoverer who, Journal* held) {
    const Mode mode = who == Recoverer::runningApp ? Mode::runningApp
                      : who == Recoverer::launcher ? Mode::launcher
                                                   : Mode::installer;
    return recoverAs(bundle, mode, held);
}

Recovery awaitRecovery(const std::string& bundle, Recoverer who, Journal* held,
                       std::chrono::milliseconds limit, const std::function<bool()>& stop) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Recovery recovery;
    while ((recovery = recover(bundle, who, held)) == Recovery::busy && !(stop && stop()) &&
           std::chrono::steady_clock::now() < deadline) {
        const timespec pause{0, static_cast<long>(std::chrono::nanoseconds(lockPoll).count())};
        ::nanosleep(&pause, nullptr);
    }
    return recovery;
}

namespace {

// Renames without replacing what lies at `to` (EEXIST then).
bool renameNoReplace(const std::string& from, const std::string& to) {
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return false;
    // A file system without it: looked at first, which only another program could race.
    struct stat info {};
    if (::lstat(to.c_str(), &info) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

// A path quoted for a shell.
std::string shellQuoted(const std::string& path) {
    std::string out = "'";
    for (const char c : path)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// `path`, or the first of `path-2`, `path-3`... where nothing lies yet.
std::string freeName(const std::string& path) {
    struct stat info {};
    std::string name = path;
    for (int number = 2; ::lstat(name.c_str(), &info) == 0; ++number)
        name = path + "-" + std::to_string(number);
    return name;
}

// The old copy an update left beside the bundle: a whole bundle in one of its staging folders
// (the exchange leaves it as "bundle", two renames as "previous"). Empty when there is none.
std::string oldCopyBeside(const std::string& bundle) {
    DIR* folder = ::opendir(parentOf(bundle).c_str());
    if (!folder)
        return {};
    const std::string prefix = "." + nameOf(bundle) + ".update-";
    std::set<std::string> found;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name.rfind(prefix, 0) != 0 || name == prefix + "journal" || name.size() <= prefix.size())
            continue;
        for (const char* inside : {"/previous", "/bundle"}) {
            const std::string candidate = parentOf(bundle) + "/" + name + inside;
            if (isBundleRoot(candidate) && identityOf(candidate) != identityOf(bundle))
                found.insert(candidate);
        }
    }
    ::closedir(folder);
    return found.empty() ? std::string() : *found.begin();
}

} // namespace

Recovery settle(const std::string& bundle) {
    const Recovery recovery = recoverAs(bundle, Mode::settled, nullptr);
    if (recovery != Recovery::unreadable)
        return recovery;
    // Renamed, never opened: whatever lies there (a link, a pipe, a folder) is moved as it is,
    // beside any journal set aside before, which stays for the user to look at.
    const std::string journal = journalPath(bundle), base = unreadableJournalPath(bundle);
    for (int number = 1; number <= 100; ++number) {
        if (renameNoReplace(journal, number == 1 ? base : base + "-" + std::to_string(number))) {
            syncFolder(parentOf(bundle));
            return Recovery::setAside;
        }
        if (errno != EEXIST)
            break;
    }
    return recovery;
}

std::string unreadableJournalNotice(const std::string& bundle) {
    const std::string journal = journalPath(bundle);
    const std::string old = oldCopyBeside(bundle);
    if (old.empty())
        return user_notice::noticeOf(user_notice::UpdateTrouble::unreadableJournal, {.path = journal}).text;
    // One command line that stops at its first failure, whose moves go only where nothing lies (mv
    // -T never moves a folder into another one): followed a second time, or beside the folder an
    // earlier way out left, it stops before it removes the journal that keeps the old copy from
    // being swept.
    std::string commands;
    struct stat info {};
    if (::lstat(bundle.c_str(), &info) == 0)
        commands +=
            "mv -T " + shellQuoted(bundle) + " " + shellQuoted(freeName(bundle + ".not-starting")) + " && ";
    commands += "mv -T " + shellQuoted(old) + " " + shellQuoted(bundle) + " && rm -r " + shellQuoted(journal);
    return user_notice::noticeOf(user_notice::UpdateTrouble::unreadableJournal,
                                 {.folder = old, .path = journal, .commands = commands})
        .text;
}

std::string cannotFinishNotice(const std::string& bundle) {
    return user_notice::noticeOf(user_notice::UpdateTrouble::cannotFinish, {.folder = parentOf(bundle)}).text;
}

std::string launcherPath(const std::string& bundle) {
    return parentOf(bundle) + "/bin/halvane";
}

std::optional<std::string> launcherForTrial(const std::string& bundle) {
    // Opened as the launcher's recovery opens it. Where the journal cannot be written (a read-only
    // folder) the launcher still tries the new version, moving nothing, and starts the old one
    // from where it lies should it fail; it starts the app under watch, so never hands back here.
    bool writable = false;
    const int fd = openJournal(journalPath(bundle), writable);
    if (fd < 0)
        return std::nullopt;
    // Locked: an installer or launcher watches this start already.
    const bool unwatched = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    std::string text;
    const auto contents =
        unwatched && readSmallFile(fd, kMaxJournalBytes, text) ? parseJournal(text) : std::nullopt;
    ::close(fd);
    if (!contents || contents->settled || identityOf(bundle) == contents->old ||
        identityOf(contents->aside) != contents->old || (!writable && !isBundleRoot(contents->aside)))
        return std::nullopt;
    return installedLauncher(bundle);
}

bool installAtWork(const std::string& bundle) {
    bool writable = false;
    const int fd = openJournal(journalPath(bundle), writable);
    if (fd < 0)
        return false;
    const bool locked = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

std::optional<std::string> installedLauncher(const std::string& bundle) {
    const std::string launcher = launcherPath(bundle);
    struct stat info {};
    if (::stat(launcher.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        ::access(launcher.c_str(), X_OK) != 0)
        return std::nullopt;
    return launcher;
}

bool trialWatched(const std::string& bundle) {
    const auto contents = readJournal(bundle);
    const auto inPlace = identityOf(bundle);
    if (!contents || contents->settled || !inPlace || *inPlace == contents->old)
        return false;
    const int fd = openRegular(journalPath(bundle), O_RDONLY);
    if (fd < 0)
        return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

bool neededByJournal(const std::string& bundle, const std::string& folder) {
    // Read without the lock: a working installer holds it, and what it wrote before it swapped
    // is all there is to know. One that cannot be read keeps every folder until it is set aside.
    const auto contents = readJournal(bundle);
    if (!contents)
        return errno != ENOENT;
    // The same folder, however its path is spelled.
    const auto staging = identityOf(parentOf(contents->aside));
    return staging && staging == identityOf(folder);
}

void writeFailure(const std::string& bundle, const std::string& reason, FailureReservation* reserved) {
    if (reserved && reserved->write(reason))
        return;
    const std::string path = failurePath(bundle);
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    const bool written = writeAll(fd, reason.substr(0, kMaxFailureBytes)) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0)
        ::unlink(temporary.c_str());
}

bool keepsPreviousVersion(const std::string& reason) {
    return reason != replacedMeanwhileReason;
}

std::optional<std::string> takeFailure(const std::string& bundle) {
    const std::string path = failurePath(bundle);
    const int fd = openRegular(path, O_RDONLY);
    if (fd < 0)
        return std::nullopt; // none, or not a file of ours: left alone
    std::string text;
    const bool read = readSmallFile(fd, kMaxFailureBytes, text);
    ::close(fd);
    ::unlink(path.c_str());
    if (!read || text.empty())
        return std::nullopt;
    return text;
}

} // namespace hlv::bundle_swap
