#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

#include <sys/types.h>

class QLocalServer;
class QSocketNotifier;

namespace hlv {

// One running instance per user. Which instance runs is decided by an exclusive lock on a file
// in the private runtime folder, held for the life of the instance: the kernel lets it go when
// the process ends, however it ends. The lock file names the holder's process. The instance that
// holds it listens on a local socket beside it until its quit begins; a later launch that finds
// the lock held asks over that socket for the window and exits, whether or not the running
// instance answers in time. One that finds no socket there (the instance is quitting) takes over
// once the holder has gone. Main thread only.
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
    // For a launch that found the lock held by an instance that has stopped listening (it is
    // quitting): waits until that process has ended, at most `timeout`, then claims. heldByAnother
    // at once when the holder still listens (it is running, maybe busy or stopped) or its process
    // is unknown, and when it outlasts the wait or another launch claimed first.
    Claim claimAfterQuittingInstance(std::chrono::milliseconds timeout);
    bool holdsLock() const { return m_lockFd >= 0; }
    // For an instance that runs beside another copy of the app which holds the lock (a new
    // version on trial): takes the lock as soon as that copy lets it go, then listens, so one
    // instance runs per display again. Until then it waits on the event loop; stopListening()
    // ends the wait.
    void claimOnceReleased();

    // True when a running instance answered the request to raise its window within `timeout`.
    bool askRunningInstanceToRaise(std::chrono::milliseconds timeout = answerTimeout);
    // True when a running instance answered within `timeout`; its window stays as it is.
    bool askRunningInstanceToAnswer(std::chrono::milliseconds timeout = answerTimeout);
    // Takes the socket; only the holder of the lock may, and it replaces a file an ended
    // instance left behind. False without the lock or when listening failed.
    bool listen();
    bool isListening() const;
    // As the quit begins: the socket and its file go, so later launches know this instance is
    // on its way out; the lock stays until the process ends.
    void stopListening();

    QString socketPath() const;
    QString lockPath() const;

    // Runs for every later launch that asked.
    std::function<void()> onRaiseRequested;

    // Waits until process `pid` has ended, at most `timeout`; true when it has.
    static bool waitForProcessToEnd(pid_t pid, std::chrono::milliseconds timeout);

    // The process the lock file names (the running instance); 0 when it names none.
    pid_t lockHolder() const;

private:
    void acceptConnections();
    // Claims the lock, or watches the process that holds it until it ends.
    void watchLockHolder();
    void stopWatchingLockHolder();
    bool ask(const QByteArray& request, const QByteArray& answer, std::chrono::milliseconds limit);

    QString m_folder;
    int m_lockFd = -1;
    std::unique_ptr<QLocalServer> m_server;
    bool m_awaitingRelease = false;
    std::unique_ptr<QSocketNotifier> m_holderEnded;
    int m_holderPidfd = -1;
};

} // namespace hlv
