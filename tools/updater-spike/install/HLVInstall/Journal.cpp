#include "HLVInstall/Journal.h"

#include "HLVInstall/BundleFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <utility>

namespace hlv::bundle_swap {

using namespace detail;

std::optional<JournalContents> readJournal(const std::string& bundle) {
    const int fd = openRegular(journalPath(bundle), O_RDONLY);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    const auto contents = readSmallFile(fd, kMaxJournalBytes, text) ? parseJournal(text) : std::nullopt;
    ::close(fd);
    if (!contents)
        errno = EINVAL; // there, but not a journal that can be read
    return contents;
}

namespace {
// Adds the app's line to the journal of the trial of the version in place; nothing otherwise.
void noteInTrial(const std::string& bundle, const std::string& line) {
    const auto contents = readJournal(bundle);
    const auto inPlace = identityOf(bundle);
    // Only the trial of the version in place hears of it.
    if (!contents || contents->settled || !inPlace || *inPlace == contents->old)
        return;
    const int fd = openRegular(journalPath(bundle), O_WRONLY | O_APPEND);
    if (fd < 0)
        return;
    appendLine(fd, line);
    ::close(fd);
}
} // namespace

void noteAppQuitAsked(const std::string& bundle, pid_t self) {
    noteInTrial(bundle, "asked " + std::to_string(self));
}

void noteAppHoldsInstance(const std::string& bundle, pid_t self) {
    noteInTrial(bundle, "instance " + std::to_string(self));
}

namespace {
// What the file at `path` holds now, read through its name.
bool readBack(const std::string& path, std::string& text) {
    const int fd = openRegular(path, O_RDONLY);
    if (fd < 0)
        return false;
    const bool read = readSmallFile(fd, kMaxJournalBytes, text);
    ::close(fd);
    return read;
}
} // namespace

Journal::Journal(Journal&& other) noexcept
    : m_path(std::move(other.m_path)), m_fd(other.m_fd), m_old(other.m_old),
      m_aside(std::move(other.m_aside)) {
    other.m_fd = -1;
}

Journal& Journal::operator=(Journal&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_path = std::move(other.m_path);
        m_fd = other.m_fd;
        m_old = other.m_old;
        m_aside = std::move(other.m_aside);
        other.m_fd = -1;
    }
    return *this;
}

Journal::~Journal() {
    if (m_fd >= 0)
        ::close(m_fd); // the journal stays: whoever starts next finishes the swap
}

std::optional<Journal> Journal::begin(const std::string& bundle, FileIdentity oldBundle,
                                      const std::string& aside) {
    Journal journal;
    journal.m_path = journalPath(bundle);
    journal.m_old = oldBundle;
    journal.m_aside = aside;
    // Written in full, then linked into place: a link, unlike a rename, never replaces the
    // journal of another install. Unnamed until then, so a kill leaves nothing half-made behind.
    int written = ::open(parentOf(bundle).c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    std::string temporary;
    if (written < 0) {
        // WORKAROUND: a file system without unnamed files gets a named one.
        temporary = journal.m_path + ".new";
        ::unlink(temporary.c_str());
        written = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (written < 0)
            return std::nullopt;
    }
    const std::string from = temporary.empty() ? "/proc/self/fd/" + std::to_string(written) : temporary;
    std::ostringstream text;
    text << kJournalMagic << "\nold " << static_cast<unsigned long long>(oldBundle.device) << ' '
         << static_cast<unsigned long long>(oldBundle.inode) << "\naside " << aside << "\n";
    const auto fail = [&](int error) {
        if (!temporary.empty())
            ::unlink(temporary.c_str());
        ::close(written);
        errno = error;
        return std::nullopt;
    };
    // Locked before it is visible: where a link is the same file, no recovery ever sees it free.
    if (::flock(written, LOCK_EX | LOCK_NB) != 0 || !writeAll(written, text.str()) || ::fsync(written) != 0 ||
        ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, journal.m_path.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return fail(errno);
    if (!temporary.empty())
        ::unlink(temporary.c_str());
    // Lock what was linked: readers open the journal by its name. Refused while our own lock
    // holds, the name is that same file; taken, the link is another file (a FUSE folder), and
    // this lock is the one that counts.
    const int named = openRegular(journal.m_path, O_RDWR);
    if (named < 0) {
        const int error = errno;
        ::close(written);
        errno = error == ENOENT ? EEXIST : error;
        return std::nullopt;
    }
    if (::flock(named, LOCK_EX | LOCK_NB) == 0) {
        ::close(written);
        journal.m_fd = named;
    } else {
        ::close(named);
        journal.m_fd = written;
    }
    // A recovery that took the name before this lock finished it (nothing had moved): it is
    // gone, and this install must begin again.
    std::string check;
    if (!readBack(journal.m_path, check) || check != text.str()) {
        ::close(std::exchange(journal.m_fd, -1));
        errno = EEXIST;
        return std::nullopt;
    }
    if (!syncFolder(parentOf(bundle))) {
        journal.finish();
        errno = EIO;
        return std::nullopt;
    }
    return journal;
}

std::optional<Journal> Journal::adopt(const std::string& bundle, int fd) {
    const auto refuse = [fd] {
        ::close(fd);
        return std::nullopt;
    };
    struct stat opened {
    }, named{};
    const std::string path = journalPath(bundle);
    if (fd < 0 || ::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
        ::lstat(path.c_str(), &named) != 0 || opened.st_ino != named.st_ino || opened.st_dev != named.st_dev)
        return refuse();
    // Taken already by whoever handed it over; refused when the lock is another description's.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
        return refuse();
    std::string text;
    const auto contents = readSmallFile(fd, kMaxJournalBytes, text) ? parseJournal(text) : std::nullopt;
    if (!contents || contents->settled || identityOf(bundle) != contents->old)
        return refuse();
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    Journal journal;
    journal.m_path = path;
    journal.m_fd = fd;
    journal.m_old = contents->old;
    journal.m_aside = contents->aside;
    return journal;
}

bool Journal::markSettled() {
    return m_fd >= 0 && appendLine(m_fd, "settled");
}

int Journal::noteQuitByItself() {
    if (m_fd < 0 || !appendLine(m_fd, "quit") || ::lseek(m_fd, 0, SEEK_SET) != 0)
        return 0;
    std::string text;
    const auto contents = readSmallFile(m_fd, kMaxJournalBytes, text) ? parseJournal(text) : std::nullopt;
    return contents ? contents->quits : 0;
}

void Journal::noteWatchedQuitAsked(pid_t process) {
    if (m_fd >= 0)
        appendLine(m_fd, "asked " + std::to_string(process));
}

void Journal::noteRestoring() {
    if (m_fd >= 0)
        appendLine(m_fd, "restoring");
}

void Journal::finish() {
    if (m_fd < 0)
        return;
    ::unlink(m_path.c_str());
    syncFolder(parentOf(m_path));
    ::close(m_fd);
    m_fd = -1;
}

} // namespace hlv::bundle_swap
