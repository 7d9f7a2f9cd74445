#pragma once

#include "HLVPlatform/Concurrency/SerialQueue.h"
#include "HLVPlatform/Process/SpawnedProcess.h"
#include "HLVPlatform/Scheduling/Scheduler.h"
#include "HLVPrototype/Refinement/QwenPreparationStatus.h"
#include "HLVPrototype/Refinement/QwenServerEnvironment.h"
#include "HLVPrototype/Core/SmartLocalModel.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace hlv {

// The server's answer was not JSON.
class QwenResponseParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One llama.cpp server process for one model, started on demand and kept warm. It listens on
// a Unix socket in a private folder and accepts only requests with the bearer key made for
// this start; the key reaches it through a file that is deleted once the server is healthy.
// Every public call may come from any thread; starting and each readiness check run on the
// server's own serial queue, the poll's timers on the environment's scheduler thread.
class QwenPersistentServer : public std::enable_shared_from_this<QwenPersistentServer> {
public:
    // Readiness is polled at this interval while the model loads.
    static constexpr Duration kReadinessPollInterval = std::chrono::milliseconds(100);
    // A model that is not answering its health check by then never will.
    static constexpr Duration kReadinessDeadline = std::chrono::seconds(30);
    // A healthy local server answers /health at once; a slower answer is "not yet".
    static constexpr double kHealthCheckTimeoutSeconds = 0.3;
    // Generous for one short completion of at most 192 tokens on a warm model.
    static constexpr double kChatRequestTimeoutSeconds = 3.0;

    static std::shared_ptr<QwenPersistentServer> create(SmartLocalModel model,
                                                        std::shared_ptr<QwenServerEnvironment> environment);
    ~QwenPersistentServer();
    QwenPersistentServer(const QwenPersistentServer&) = delete;
    QwenPersistentServer& operator=(const QwenPersistentServer&) = delete;

    SmartLocalModel model() const { return m_model; }

    // Claims a start and queues it; returns at once. Nothing happens while a start is under
    // way or the process runs.
    void startIfNeeded();
    QwenPreparationStatus preparationStatus() const;
    // Stops the process (asks it to end, no waiting) and removes its socket and key file.
    void shutdown();
    // The health check has passed and the process runs.
    bool isReadyForRequests() const;

    // One chat request to the running server: the cleaned answer, or nothing (no socket, no
    // 200 answer, an answer without choices/message/content). Throws QwenResponseParseError
    // when the answer is not JSON. Blocks the calling thread.
    std::optional<QString> refine(const QString& text) const;

    static QByteArray requestBody(const QString& text);
    static QString sanitizeResponse(const QString& content);
    static const QString& systemPrompt();
    static QStringList serverArguments(const QString& modelPath, const QString& socketPath,
                                       const QString& apiKeyFile);

    // The last start-up step, for status derivation and diagnosis.
    QString diagnostic() const;
    // The current socket and key file (tests and diagnosis).
    std::optional<QString> socketPath() const;
    std::optional<QString> apiKeyFilePath() const;
    std::shared_ptr<SpawnedProcess> process() const;

private:
    QwenPersistentServer(SmartLocalModel model, std::shared_ptr<QwenServerEnvironment> environment);

    void startAndMonitorReadiness();
    void monitorReadiness(const std::shared_ptr<SpawnedProcess>& process, const QString& socket,
                          const QString& token, const QString& keyFile);
    void scheduleTick(std::weak_ptr<SpawnedProcess> process, QString socketPath, QString token,
                      Scheduler::TimePoint deadline, Duration delay);
    void readinessTick(const std::weak_ptr<SpawnedProcess>& process, const QString& socketPath,
                       const QString& token, bool deadlinePassed, Scheduler::TimePoint fireTime,
                       Scheduler::TimePoint deadline);
    // Called with the lock held; hands back the key file to delete.
    std::optional<QString> finishReadiness(const std::shared_ptr<SpawnedProcess>& process, bool succeeded);
    static bool healthCheck(const QString& socketPath, const QString& token);
    static QString makeSocketPath(const QString& directory);
    static void removeFile(const std::optional<QString>& path);

    const SmartLocalModel m_model;
    const std::shared_ptr<QwenServerEnvironment> m_environment;

    mutable std::mutex m_lock;
    std::shared_ptr<SpawnedProcess> m_process;
    std::optional<QString> m_socketPath;
    QString m_token;
    bool m_ready = false;
    bool m_starting = false;
    QString m_diagnostic = QStringLiteral("idle");
    std::optional<QString> m_apiKeyFilePath;

    // Touched only on the scheduler's thread.
    std::shared_ptr<TimerHandle> m_readinessTimer;

    // Last, so it is drained before the fields above go away.
    SerialQueue m_startupQueue;
};

} // namespace hlv
