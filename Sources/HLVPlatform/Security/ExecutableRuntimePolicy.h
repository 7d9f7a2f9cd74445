#pragma once

#include <QString>

#include <optional>
#include <sys/types.h>

namespace hlv {

class Bundle;

// An executable that passed vetting, held open so that the very file that was checked is the
// one started (a path can be swapped between check and launch; an open descriptor cannot).
class VettedExecutable {
public:
    VettedExecutable(int fd, QString realPath, dev_t device, ino_t inode);
    ~VettedExecutable();
    VettedExecutable(VettedExecutable&& other) noexcept;
    VettedExecutable& operator=(VettedExecutable&& other) noexcept;
    VettedExecutable(const VettedExecutable&) = delete;
    VettedExecutable& operator=(const VettedExecutable&) = delete;

    // Read-only, close-on-exec descriptor of the file.
    int fd() const { return m_fd; }
    const QString& realPath() const { return m_realPath; }
    dev_t device() const { return m_device; }
    ino_t inode() const { return m_inode; }

private:
    friend class ExecutableRuntimePolicy;
    int m_fd = -1;
    QString m_realPath;
    dev_t m_device = 0;
    ino_t m_inode = 0;
};

// Decides whether a worker executable shipped in the bundle may be started, and whether a
// started process really runs that file. Linux has no code signatures: the stand-in is that
// the file lies inside the bundle's resources folder after resolving links, is a regular
// executable file nobody but its owner can change (not writable by group or others, owned by
// root or by us), and a running process is checked by the device and inode of its
// /proc/<pid>/exe. No state; callable from any thread; never throws or logs.
class ExecutableRuntimePolicy {
public:
    class RunningValidationResult {
    public:
        enum class Kind {
            valid,
            notRunning,
            staticCodeUnavailable,
            staticValidationFailed,
            codeHashUnavailable,
            requirementUnavailable,
            guestUnavailable,
            dynamicValidationFailed,
        };
        static RunningValidationResult valid() { return {Kind::valid, 0}; }
        static RunningValidationResult notRunning() { return {Kind::notRunning, 0}; }
        static RunningValidationResult staticCodeUnavailable() { return {Kind::staticCodeUnavailable, 0}; }
        static RunningValidationResult staticValidationFailed(int status) {
            return {Kind::staticValidationFailed, status};
        }
        static RunningValidationResult codeHashUnavailable() { return {Kind::codeHashUnavailable, 0}; }
        static RunningValidationResult requirementUnavailable() { return {Kind::requirementUnavailable, 0}; }
        static RunningValidationResult guestUnavailable(int status) {
            return {Kind::guestUnavailable, status};
        }
        static RunningValidationResult dynamicValidationFailed(int status) {
            return {Kind::dynamicValidationFailed, status};
        }

        Kind kind() const { return m_kind; }
        // errno of the failed step, for diagnosis only.
        int status() const { return m_status; }
        bool operator==(const RunningValidationResult&) const = default;

    private:
        RunningValidationResult(Kind kind, int status) : m_kind(kind), m_status(status) {}
        Kind m_kind;
        int m_status;
    };

    // Statuses of staticValidationFailed when the file itself is unacceptable.
    static constexpr int kNotRegularFile = 1;
    static constexpr int kWritableByOthers = 2;
    static constexpr int kForeignOwner = 3;
    static constexpr int kNotExecutable = 4;

    static bool mayExecute(const QString& executablePath, const Bundle& bundle);

    // The same tests as mayExecute; on success the file stays open for launching.
    static std::optional<VettedExecutable> vet(const QString& executablePath, const Bundle& bundle);

    // Whether process `pid` runs exactly the vetted file.
    static RunningValidationResult runningProcessValidation(pid_t pid, const VettedExecutable& expected);

private:
    static bool isInsideBundleResources(const QString& realPath, const Bundle& bundle);
    static int staticStatus(int fd, dev_t* device, ino_t* inode);
};

} // namespace hlv
