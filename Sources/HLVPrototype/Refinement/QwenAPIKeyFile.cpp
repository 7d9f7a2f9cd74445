/*
 * Writes a key to a newly created file and returns either its path or the errno of what failed. On
 * success the file stays in place; nothing here deletes it later.
 */
#include "HLVPrototype/Refinement/QwenAPIKeyFile.h"

#include "HLVPlatform/Paths/XdgPaths.h"
#include "HLVPlatform/Util/Uuid.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace hlv {

std::variant<QString, QwenAPIKeyFile::Error> QwenAPIKeyFile::create(const QString& token,
                                                                    const QString& directory) {
    // The fallback code keeps an error from carrying 0, which would read as success.
    if (!XdgPaths::ensurePrivateDirectory(directory, 0700))
        return Error{errno != 0 ? errno : EACCES};
    return createAt(token, directory + QStringLiteral("/hlv-qwen-key-") + makeUuidString());
}

std::variant<QString, QwenAPIKeyFile::Error> QwenAPIKeyFile::createAt(const QString& token,
                                                                      const QString& path) {
    const QByteArray encoded = QFile::encodeName(path);
    // The mode is set at creation, so the file is never open to others, even briefly. O_EXCL
    // refuses an existing name, and O_CLOEXEC closes the descriptor in programs started by exec.
    const int fd = ::open(encoded.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return Error{errno};
    const QByteArray content = token.toUtf8() + '\n';
    qsizetype offset = 0;
    int writeError = 0;
    while (offset < content.size()) {
        const ssize_t written =
            ::write(fd, content.constData() + offset, static_cast<size_t>(content.size() - offset));
        // A write may be interrupted or take only part of the bytes; the loop resumes at `offset`.
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            writeError = written < 0 ? errno : EIO;
            break;
        }
        offset += written;
    }
    ::close(fd);
    // A partly written key is removed. The code was saved earlier because close and unlink may
    // overwrite errno.
    if (writeError != 0) {
        ::unlink(encoded.constData());
        return Error{writeError};
    }
    return path;
}

} // namespace hlv
