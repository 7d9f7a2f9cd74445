/*
 * Replaces a file as a whole and reads one back under a size limit. The writer fills a randomly
 * named sibling, syncs it and only then renames it over the target, so this order must stay. A
 * failure up to and including the rename removes the sibling and leaves the target as it was. Both
 * functions report through a result struct, with system errors turned into text by one helper.
 */
#include "HLVPlatform/Util/AtomicFile.h"

#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace hlv {

namespace {

QString errnoText(const char* what, int err) {
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(err)));
}

// The name stays in the target's folder because rename cannot cross file systems. The generator is
// per thread, so concurrent calls need no lock; its number is padded to 16 hex digits.
QString temporarySibling(const QString& path) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return path + QStringLiteral(".tmp-%1").arg(rng(), 16, 16, QLatin1Char('0'));
}

} // namespace

FileWriteResult writeFileAtomically(const QString& path, const QByteArray& data, int mode) {
    const QByteArray target = QFile::encodeName(path);
    QByteArray temp;
    int fd = -1;
    // O_EXCL makes open fail with EEXIST when the name is taken. Only then is another name drawn,
    // for at most eight tries; other errors end the call at once.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temp = QFile::encodeName(temporarySibling(path));
        fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0 && errno != EEXIST)
            return {false, errnoText("create temporary file", errno)};
    }
    if (fd < 0)
        return {false, QStringLiteral("create temporary file: name collision")};
    // The umask may have narrowed the mode; a wider one is never wanted.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        // close and unlink can overwrite errno, so it is saved before the cleanup.
        const int err = errno;
        ::close(fd);
        ::unlink(temp.constData());
        return {false, errnoText("set file mode", err)};
    }
    const char* p = data.constData();
    qsizetype left = data.size();
    // write may take fewer bytes than offered: if it takes 4 of 10, p moves on by 4 and left
    // becomes 6.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            ::unlink(temp.constData());
            return {false, errnoText("write", err)};
        }
        p += n;
        left -= n;
    }
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // incomplete content.
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(temp.constData());
        return {false, errnoText("fsync", err)};
    }
    ::close(fd);
    if (::rename(temp.constData(), target.constData()) != 0) {
        const int err = errno;
        ::unlink(temp.constData());
        return {false, errnoText("rename", err)};
    }
    const QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
    const int dfd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {true, {}};
}

FileReadResult readWholeFile(const QString& path, qint64 maxBytes) {
    FileReadResult result;
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.status = errno == ENOENT ? FileReadResult::Status::missing : FileReadResult::Status::failed;
        result.error = errnoText("open", errno);
        return result;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        result.error = QStringLiteral("not a regular file");
        return result;
    }
    if (st.st_size > maxBytes) {
        ::close(fd);
        result.status = FileReadResult::Status::tooLarge;
        result.error = QStringLiteral("file is larger than %1 bytes").arg(maxBytes);
        return result;
    }
    QByteArray data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            result.error = errnoText("read", errno);
            ::close(fd);
            return result;
        }
        if (n == 0)
            break;
        // The file can grow after fstat, so the limit is checked again before each chunk is
        // appended; exactly maxBytes still passes.
        if (data.size() + n > maxBytes) {
            ::close(fd);
            result.status = FileReadResult::Status::tooLarge;
            result.error = QStringLiteral("file is larger than %1 bytes").arg(maxBytes);
            return result;
        }
        data.append(buffer, n);
    }
    ::close(fd);
    result.status = FileReadResult::Status::ok;
    result.data = std::move(data);
    return result;
}

} // namespace hlv
