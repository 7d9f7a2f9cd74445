#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

#include <sys/types.h>

class QLocalServer;

namespace hlv {

// One running instance per user. Which instance runs is decided by an exclusive lock on a file
// in the private runtime folder, held for the life of the instance: the kernel lets it go when
// the process ends, however it ends. The instance that holds it listens on a local socket
// beside it; a later launch that finds the lock held asks over that socket for the window and
// exits, whether or not the running instance answers in time. Main thread only.
class SingleInstance final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* socketFileName = "instance.socket";
    static constexpr const char* lockFileName = "instance.lock";
    // How long a later launch waits for the running instance to answer; it exits either way.
    static constexpr std::chrono::milliseconds answerTimeout{3000};

    enum class Claim {
        // This process holds the lock now: it is the running instance.
        claimed,
        // Another process holds it.
        heldByAnother,
        // The lock file could not be opened or locked.
        failed,
    };

    // `folder` is the private runtime folder that holds the lock and the socket.
    explicit SingleInstance(QString folder, QObject* parent = nullptr);
    // Closes the socket (removing its file) before the lock goes.
    ~SingleInstance() override;

    // Takes the lock without waiting; once claimed, later calls say so again.
    Claim claim();
    bool holdsLock() const { return m_lockFd >= 0; }

    // True when a running instance answered the request to raise its window within `timeout`.
    bool askRunningInstanceToRaise(std::chrono::milliseconds timeout = answerTimeout);
    // Takes the socket; only the holder of the lock may, and it replaces a file an ended
    // instance left behind. False without the lock or when listening failed.
    bool listen();
    bool isListening() const;

    QString socketPath() const;
    QString lockPath() const;

    // Runs for every later launch that asked.
    std::function<void()> onRaiseRequested;

    // Waits until process `pid` has ended, at most `timeout`; true when it has.
    static bool waitForProcessToEnd(pid_t pid, std::chrono::milliseconds timeout);

private:
    void acceptConnections();

    QString m_folder;
    int m_lockFd = -1;
    std::unique_ptr<QLocalServer> m_server;
};

} // namespace hlv
