#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

#include <sys/types.h>

class QLocalServer;

namespace hlv {

// One running instance per user: the first launch listens on a local socket in the private
// runtime folder; a later launch finds it there, asks it to raise its window and exits.
// Main thread only.
class SingleInstance final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* socketFileName = "instance.socket";
    // How long a later launch waits for the running instance to answer.
    static constexpr std::chrono::milliseconds answerTimeout{3000};

    explicit SingleInstance(QString socketPath, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when a running instance answered the request to raise its window.
    bool askRunningInstanceToRaise();
    // Takes the socket (a stale file of an ended instance is replaced); false when it could not.
    bool listen();
    bool isListening() const;

    // Runs for every later launch that asked.
    std::function<void()> onRaiseRequested;

    // Waits until process `pid` has ended, at most `timeout`; true when it has.
    static bool waitForProcessToEnd(pid_t pid, std::chrono::milliseconds timeout);

private:
    void acceptConnections();

    QString m_socketPath;
    std::unique_ptr<QLocalServer> m_server;
};

} // namespace hlv
