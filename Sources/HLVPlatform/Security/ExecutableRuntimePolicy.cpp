/*
 * Decides whether an executable may be started and whether a process is running that same file.
 * vet() checks the path, resolves and opens it, and from then on asks the descriptor rather than
 * the path for location, type, permissions, device and inode. The open descriptor and those two
 * numbers travel in a VettedExecutable, which owns the descriptor. runningProcessValidation()
 * repeats the file tests on that descriptor and then compares its identity with the program of the
 * process. Failures come back as an empty optional, false or a result kind.
 */
#include "HLVPlatform/Security/ExecutableRuntimePolicy.h"

#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Util/RunningProgram.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace hlv {

namespace {

// realpath() needs the whole path to exist, so a missing file or folder gives nullopt, as does a
// result that does not fit in PATH_MAX.
std::optional<QString> resolvedPath(const QString& path) {
    const QByteArray encoded = QFile::encodeName(path);
    char buffer[PATH_MAX];
    if (::realpath(encoded.constData(), buffer) == nullptr)
        return std::nullopt;
    return QFile::decodeName(QByteArray(buffer));
}

// Where an open descriptor really points, as the kernel sees it now.
std::optional<QString> pathOfDescriptor(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buffer[PATH_MAX];
    // readlink() writes no terminating zero, so the returned length marks the end of the path when
    // the QByteArray is built.
    const ssize_t length = ::readlink(link, buffer, sizeof buffer - 1);
    if (length <= 0)
        return std::nullopt;
    return QFile::decodeName(QByteArray(buffer, int(length)));
}

// A process that has exited but has not been reaped still has its /proc entry, so the state letter
// has to be read too. For "42 (a) b) S 1" the last ')' is at index 8 and the state 'S' at index
// 10.
bool processIsRunning(pid_t pid) {
    if (pid <= 0)
        return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    QFile stat(QString::fromLatin1(path));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // The state follows the command name in parentheses, which may itself hold ") ".
    const int close = line.lastIndexOf(')');
    // Guards the at() below: a truncated line has no character two places after the parenthesis.
    if (close < 0 || close + 2 >= line.size())
        return false;
    const char state = line.at(close + 2);
    return state != 'Z' && state != 'X' && state != 'x';
}

} // namespace

// Takes ownership of fd, which the destructor closes.
VettedExecutable::VettedExecutable(int fd, QString realPath, dev_t device, ino_t inode)
    : m_fd(fd), m_realPath(std::move(realPath)), m_device(device), m_inode(inode) {}

VettedExecutable::~VettedExecutable() {
    if (m_fd >= 0)
        ::close(m_fd);
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs to
// this object.
VettedExecutable::VettedExecutable(VettedExecutable&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_realPath(std::move(other.m_realPath)), m_device(other.m_device),
      m_inode(other.m_inode) {}

VettedExecutable& VettedExecutable::operator=(VettedExecutable&& other) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_realPath = std::move(other.m_realPath);
        m_device = other.m_device;
        m_inode = other.m_inode;
    }
    return *this;
}

bool ExecutableRuntimePolicy::mayExecute(const QString& executablePath, const Bundle& bundle) {
    return vet(executablePath, bundle).has_value();
}

std::optional<VettedExecutable> ExecutableRuntimePolicy::vet(const QString& executablePath,
                                                             const Bundle& bundle) {
    // 1. An executable file.
    const QByteArray encoded = QFile::encodeName(executablePath);
    struct stat info {};
    // A directory can pass the X_OK test, since there it means permission to search, so
    // directories are refused separately. stat() follows links; where they lead is checked in the
    // next step.
    if (encoded.isEmpty() || ::stat(encoded.constData(), &info) != 0 || S_ISDIR(info.st_mode) ||
        ::access(encoded.constData(), X_OK) != 0)
        return std::nullopt;

    // 2. Inside the resources folder once links are resolved.
    const std::optional<QString> real = resolvedPath(executablePath);
    if (!real || !isInsideBundleResources(*real, bundle))
        return std::nullopt;

    // 3. Open the resolved file itself (no link may stand in its place by now).
    const int fd = ::open(QFile::encodeName(*real).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // O_NOFOLLOW concerns only the last component of the path. A folder higher up may still have
    // become a link, which is why the descriptor's own location is looked up below.
    if (fd < 0)
        return std::nullopt;
    // Owned from here on, so the early returns below close the descriptor. Device and inode stay 0
    // until staticStatus() fills them in.
    VettedExecutable vetted(fd, *real, 0, 0);

    // The descriptor, not the path, is what gets started: it must still lie in the bundle.
    const std::optional<QString> opened = pathOfDescriptor(fd);
    if (!opened || !isInsideBundleResources(*opened, bundle))
        return std::nullopt;

    // 4. The file's own properties stand in for a valid signature.
    if (staticStatus(fd, &vetted.m_device, &vetted.m_inode) != 0)
        return std::nullopt;
    vetted.m_realPath = *opened;
    return vetted;
}

// Runs from the cheapest test to the comparison itself, and the first failure decides the kind.
// The file is tested again because its mode or owner can change while the descriptor stays open.
ExecutableRuntimePolicy::RunningValidationResult
ExecutableRuntimePolicy::runningProcessValidation(pid_t pid, const VettedExecutable& expected) {
    if (!processIsRunning(pid))
        return RunningValidationResult::notRunning();
    // A VettedExecutable that has been moved from holds -1.
    if (expected.fd() < 0)
        return RunningValidationResult::staticCodeUnavailable();
    dev_t device = 0;
    ino_t inode = 0;
    if (const int status = staticStatus(expected.fd(), &device, &inode); status != 0)
        return RunningValidationResult::staticValidationFailed(status);
    if (device != expected.device() || inode != expected.inode())
        return RunningValidationResult::codeHashUnavailable();

    const std::optional<FileIdentity> running = programOfProcess(pid);
    if (!running)
        return RunningValidationResult::guestUnavailable(errno);
    // Device and inode are compared together, because an inode number is unique only within one
    // file system.
    if (*running != FileIdentity{device, inode})
        return RunningValidationResult::dynamicValidationFailed(0);
    return RunningValidationResult::valid();
}

// realPath must already be resolved; the root is resolved here so that both sides are free of
// links. The added slash keeps out siblings: with root "/app/res", "/app/res/tool" passes and
// "/app/res-old/tool" does not.
bool ExecutableRuntimePolicy::isInsideBundleResources(const QString& realPath, const Bundle& bundle) {
    const std::optional<QString> root = resolvedPath(bundle.resourcesPath());
    if (!root)
        return false;
    return realPath.startsWith(*root + QLatin1Char('/'), Qt::CaseSensitive);
}

// Returns 0 or the first status that applies, and writes device and inode only on success. Mode
// 0755 passes the permission tests, 0644 gives kNotExecutable, and 0775 gives kWritableByOthers
// because of the group write bit. A failing fstat() is reported as kNotRegularFile.
int ExecutableRuntimePolicy::staticStatus(int fd, dev_t* device, ino_t* inode) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return kNotRegularFile;
    if ((info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
        return kNotExecutable;
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return kWritableByOthers;
    if (info.st_uid != 0 && info.st_uid != ::geteuid())
        return kForeignOwner;
    *device = info.st_dev;
    *inode = info.st_ino;
    return 0;
}

} // namespace hlv
