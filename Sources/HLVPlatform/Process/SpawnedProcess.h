#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <variant>

#include <sys/types.h>

namespace hlv {

class LaunchedChild;

// A child program started with its standard streams on the null device and no other open
// descriptors. It ends with the app, also when the app crashes (parent-death signal), and it
// is always reaped: by isRunning() once it has exited, or by the shared reaper after
// terminate() or when the last handle is dropped.
class SpawnedProcess {
public:
    // How long a terminated process has to end before it is killed: a server busy with a
    // request can sit in its shutdown for good, and nothing may outlive the caller's wish.
    static constexpr int kDefaultTerminateGraceMs = 3000;

public:
    // The error text of a failed launch is the system's description of the errno.
    using LaunchResult = std::variant<std::shared_ptr<SpawnedProcess>, QString>;
    static LaunchResult launch(const QString& program, const QStringList& arguments);

    ~SpawnedProcess();
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    pid_t pid() const;
    // Reaps the process when it has exited.
    bool isRunning() const;
    // Asks the process to end (SIGTERM) and returns at once; it is reaped in the background,
    // and killed (SIGKILL) if it has not ended within `graceMs`.
    void terminate(int graceMs = kDefaultTerminateGraceMs);
    // The executable the process runs now (/proc/<pid>/exe) is the file at `path`: same device
    // and inode. False once it has exited.
    bool isRunningExecutable(const QString& path) const;

private:
    explicit SpawnedProcess(std::shared_ptr<LaunchedChild> child);

    std::shared_ptr<LaunchedChild> m_child;
};

} // namespace hlv
