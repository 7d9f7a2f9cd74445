/*
 * Marks key files as in use and clears away those, and the sockets, whose owners have gone. An
 * entry must pass tests of name, owner, age and type before it is probed: a key file by trying its
 * lock, a socket by trying to connect. holdKeyFile and the key file probe compete for the same
 * advisory lock, which is how an owner in another process is noticed.
 */
#include "HLVPrototype/Refinement/QwenRuntimeFiles.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace hlv {

namespace {

// These must match the names given when the files are made. The two prefixes differ at the sixth
// character, so no name fits both.
const QString kKeyFilePrefix = QStringLiteral("hlv-qwen-key-");
const QString kSocketPrefix = QStringLiteral("hlv-q-");
const QString kSocketSuffix = QStringLiteral(".sock");

bool oldEnough(const struct stat& info, std::chrono::seconds minimumAge,
               std::chrono::system_clock::time_point now) {
    // With a minimum of 60 seconds, a file changed 59 seconds ago stays. A modification time in
    // the future gives a negative age and also stays.
    return now - std::chrono::system_clock::from_time_t(info.st_mtime) >= minimumAge;
}

// Removes the key file when no one holds its lock; the lock is kept while unlinking, so an
// owner cannot take it in between.
bool removeUnheldKeyFile(const QByteArray& path) {
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from hanging if the entry
    // has become a pipe.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    bool removed = false;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        removed = ::unlink(path.constData()) == 0;
    ::close(fd);
    return removed;
}

// Removes the socket only when connecting is refused: no process listens on it any more.
bool removeUnlistenedSocket(const QByteArray& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An equal length is refused too, since the path needs a closing zero byte, which the zeroed
    // address supplies.
    if (static_cast<std::size_t>(path.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Saved before close, which may overwrite errno.
    const int error = result == 0 ? 0 : errno;
    ::close(fd);
    // Other errors prove nothing: a busy listener with a full backlog gives EAGAIN, for example.
    return error == ECONNREFUSED && ::unlink(path.constData()) == 0;
}

} // namespace

QwenRuntimeFiles::Hold::~Hold() {
    ::close(m_fd);
}

std::shared_ptr<QwenRuntimeFiles::Hold> QwenRuntimeFiles::holdKeyFile(const QString& path) {
    // With O_CLOEXEC the launched server does not inherit the descriptor, which would otherwise
    // keep the lock alive after the hold is released.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return nullptr;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<Hold>(fd);
}

QStringList QwenRuntimeFiles::removeAbandoned(const QString& directory, std::chrono::seconds minimumAge,
                                              std::chrono::system_clock::time_point now) {
    QStringList removed;
    // QDir::System is needed for sockets to be listed at all.
    const QStringList names = QDir(directory).entryList(
        {kKeyFilePrefix + QLatin1Char('*'), kSocketPrefix + QLatin1Char('*')},
        QDir::Files | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : names) {
        const QByteArray path = QFile::encodeName(directory + QLatin1Char('/') + name);
        struct stat info {};
        if (::lstat(path.constData(), &info) != 0 || info.st_uid != ::geteuid() ||
            !oldEnough(info, minimumAge, now))
            continue;
        bool gone = false;
        if (name.startsWith(kKeyFilePrefix) && S_ISREG(info.st_mode))
            gone = removeUnheldKeyFile(path);
        else if (name.startsWith(kSocketPrefix) && name.endsWith(kSocketSuffix) && S_ISSOCK(info.st_mode))
            gone = removeUnlistenedSocket(path);
        if (gone)
            removed << name;
    }
    return removed;
}

} // namespace hlv
