/*
 * Runs one llama.cpp server process for a model and sends it chat requests over a Unix socket. A
 * start is claimed under m_lock and launched on the startup queue; then a poll alternates between
 * a timer on the scheduler's thread and a health check on the queue, until the server answers, the
 * process ends or the deadline passes. m_process also identifies the current start: the poll stops
 * when its own process is no longer that one or m_starting is cleared, which is how shutdown
 * overtakes it. Blocking socket exchanges run without the lock, on values copied beforehand.
 */
#include "HLVPrototype/Refinement/QwenPersistentServer.h"

#include "HLVPlatform/Net/LocalUnixHTTP.h"
#include "HLVPlatform/Text/RegularExpression.h"
#include "HLVPlatform/Util/Uuid.h"
#include "HLVPrototype/Refinement/QwenAPIKeyFile.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>

#include <nlohmann/json.hpp>

#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace hlv {

namespace {

// Keeps a strong reference from being the last one on the server's own queue thread, where
// destroying the server would wait for that very thread.
void releaseOffQueue(std::shared_ptr<QwenPersistentServer> server) {
    if (server.use_count() > 1)
        return;
    // The lambda is mutable so that it can reset its own reference while it runs on the main
    // thread, which makes the destructor run there.
    postToMainThread([server = std::move(server)]() mutable { server.reset(); });
}

// Answers false when there is no application object, as there is then no thread to compare with.
bool isMainThread() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

} // namespace

// The constructor is private, out of reach of std::make_shared, hence the plain new. Shared
// ownership is required: the queued tasks and timers rely on weak_from_this, which is empty for an
// object no shared_ptr owns.
std::shared_ptr<QwenPersistentServer>
QwenPersistentServer::create(SmartLocalModel model, std::shared_ptr<QwenServerEnvironment> environment) {
    return std::shared_ptr<QwenPersistentServer>(new QwenPersistentServer(model, std::move(environment)));
}

QwenPersistentServer::QwenPersistentServer(SmartLocalModel model,
                                           std::shared_ptr<QwenServerEnvironment> environment)
    : m_model(model), m_environment(std::move(environment)),
      m_startupQueue(QStringLiteral("app.halvane.mac.qwen-server.") + rawValue(model)) {}

// Can run while a poll is pending, because timers and queued tasks hold the server only weakly
// between steps. Off the main thread the handle is moved into the posted task, so it is both
// cancelled and let go over there.
QwenPersistentServer::~QwenPersistentServer() {
    // A pending readiness timer belongs to the scheduler's thread.
    if (m_readinessTimer && !isMainThread())
        m_environment->postToSchedulerThread([timer = std::move(m_readinessTimer)] { timer->cancel(); });
}

// Built once on first use and handed out by reference; requestBody sends it as the system message
// ahead of the dictated text.
const QString& QwenPersistentServer::systemPrompt() {
    static const QString prompt = QStringLiteral(
        "You format dictated text. Fix only punctuation and capitalization.\n"
        "Preserve every word, spelling, name, number, and the language of every fragment.\n"
        "Every spoken word must remain present. Never remove, replace, reorder, or paraphrase words.\n"
        "Never translate, explain, summarize, or add information. Return only corrected text.");
    return prompt;
}

QStringList QwenPersistentServer::serverArguments(const QString& modelPath, const QString& socketPath,
                                                  const QString& apiKeyFile) {
    // Each option and its value are separate list entries. llama.cpp reads a host ending in .sock
    // as a Unix socket path, so the suffix from makeSocketPath matters here. The key goes in by
    // file name, which keeps it out of the process's visible argument list. One slot gets the
    // whole context of 1024 tokens; with up to 192 for the answer, about 832 remain for the prompt
    // and text.
    return {QStringLiteral("-m"),
            modelPath,
            QStringLiteral("--host"),
            socketPath,
            QStringLiteral("--api-key-file"),
            apiKeyFile,
            QStringLiteral("--no-webui"),
            QStringLiteral("--jinja"),
            QStringLiteral("--reasoning"),
            QStringLiteral("off"),
            QStringLiteral("--reasoning-format"),
            QStringLiteral("none"),
            QStringLiteral("--reasoning-budget"),
            QStringLiteral("0"),
            QStringLiteral("-c"),
            QStringLiteral("1024"),
            QStringLiteral("-np"),
            QStringLiteral("1"),
            QStringLiteral("--offline"),
            QStringLiteral("--log-disable")};
}

QByteArray QwenPersistentServer::requestBody(const QString& text) {
    // Temperature 0 makes the model take its likeliest token instead of sampling. With streaming
    // off the answer is one JSON document, which refine parses whole. The template argument that
    // turns thinking off needs the Jinja templates enabled in serverArguments.
    nlohmann::json body = {
        {"messages", nlohmann::json::array({
                         {{"role", "system"}, {"content", systemPrompt().toStdString()}},
                         {{"role", "user"}, {"content", text.toStdString()}},
                     })},
        {"temperature", 0},
        {"max_tokens", 192},
        {"stream", false},
        {"chat_template_kwargs", {{"enable_thinking", false}}},
    };
    // Lone surrogates in the text become U+FFFD on the way to UTF-8, so this cannot throw.
    return QByteArray::fromStdString(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

QString QwenPersistentServer::sanitizeResponse(const QString& content) {
    // The s flag lets the dot cross line breaks, and the lazy match ends at the first closing tag,
    // so text between two thinking blocks survives. A block that is never closed does not match
    // and stays in the answer.
    static const RegularExpression think(QStringLiteral("(?s)<think>.*?</think>"));
    return think.replaceAll(content, QString()).trimmed();
}

QString QwenPersistentServer::makeSocketPath(const QString& directory) {
    // Adds only 20 characters to the directory, because a Unix socket address has room for little
    // more than a hundred bytes. The prefix and suffix must stay in step with the ones
    // QwenRuntimeFiles::removeAbandoned looks for.
    return directory + QStringLiteral("/hlv-q-") + makeUuidString().left(8) + QStringLiteral(".sock");
}

void QwenPersistentServer::removeFile(const std::optional<QString>& path) {
    // The result of unlink is ignored, so a file that is already gone does no harm and cleanup
    // paths may overlap.
    if (path)
        ::unlink(QFile::encodeName(*path).constData());
}

bool QwenPersistentServer::healthCheck(const QString& socketPath, const QString& token) {
    // Only the presence of an answer counts, not its body. This can block for up to 0.3 seconds,
    // so it must not run on the scheduler's thread or under m_lock.
    return LocalUnixHTTP::request(socketPath, token, QStringLiteral("GET"), QStringLiteral("/health"),
                                  std::nullopt, kHealthCheckTimeoutSeconds)
        .has_value();
}

// --- Status ----------------------------------------------------------------------------------

QwenPreparationStatus QwenPersistentServer::preparationStatus() const {
    std::lock_guard lock(m_lock);
    const bool running = m_process && m_process->isRunning();
    // m_ready stays set when the process dies by itself, so it counts only together with a running
    // process. A server that crashed after becoming ready falls through every test here and
    // reports failed.
    if (m_ready && running)
        return QwenPreparationStatus::ready;
    if (m_starting || running)
        return QwenPreparationStatus::preparing;
    // The text is idle only until the first claimed start overwrites it. A start abandoned without
    // a diagnostic leaves it at starting, which with m_starting cleared also ends up as failed.
    if (m_diagnostic == QStringLiteral("idle"))
        return QwenPreparationStatus::idle;
    return QwenPreparationStatus::failed;
}

bool QwenPersistentServer::isReadyForRequests() const {
    std::lock_guard lock(m_lock);
    return m_ready && m_process && m_process->isRunning();
}

QString QwenPersistentServer::diagnostic() const {
    std::lock_guard lock(m_lock);
    return m_diagnostic;
}

std::optional<QString> QwenPersistentServer::socketPath() const {
    std::lock_guard lock(m_lock);
    return m_socketPath;
}

std::optional<QString> QwenPersistentServer::apiKeyFilePath() const {
    std::lock_guard lock(m_lock);
    return m_apiKeyFilePath;
}

std::shared_ptr<SpawnedProcess> QwenPersistentServer::process() const {
    std::lock_guard lock(m_lock);
    return m_process;
}

// --- Starting --------------------------------------------------------------------------------

void QwenPersistentServer::startIfNeeded() {
    bool claimed = false;
    {
        std::lock_guard lock(m_lock);
        // Test and claim share one lock section, so of two simultaneous callers only one queues a
        // start. A process that has exited does not block a new claim, which lets a crashed server
        // be started again.
        if (m_starting)
            return;
        if (m_process && m_process->isRunning())
            return;
        m_starting = true;
        m_ready = false;
        m_diagnostic = QStringLiteral("starting");
        claimed = true;
    }
    if (claimed) {
        // The task holds the server weakly, so a queued start does not keep an unwanted server
        // alive; if it is gone, nothing is launched.
        m_startupQueue.post([weak = weak_from_this()] {
            if (auto server = weak.lock()) {
                server->startAndMonitorReadiness();
                releaseOffQueue(std::move(server));
            }
        });
    }
}

void QwenPersistentServer::startAndMonitorReadiness() {
    // Ends a start that has not published a process yet. It takes the lock itself, so it must not
    // be called with m_lock held.
    const auto abandon = [this](std::optional<QString> diagnostic) {
        std::lock_guard lock(m_lock);
        m_starting = false;
        if (diagnostic)
            m_diagnostic = *diagnostic;
    };

    // The model and program checks come before any file is created, so these two exits have
    // nothing to clean up.
    if (!m_environment->isReady(m_model))
        return abandon(std::nullopt);
    const QString program = m_environment->serverProgram();
    if (!m_environment->mayExecute(program))
        return abandon(std::nullopt);

    // The socket and the key file live in a folder only this user can enter.
    const std::optional<QString> directory = m_environment->privateDirectory();
    if (!directory)
        return abandon(QStringLiteral("protected API key file unavailable"));
    // Files of servers whose app was killed mid-start would otherwise pile up.
    QwenRuntimeFiles::removeAbandoned(*directory, QwenRuntimeFiles::kMinimumAge,
                                      m_environment->scheduler().wallClock());
    const QString socket = makeSocketPath(*directory);
    // The server refuses to bind over a socket file left behind by an earlier process.
    removeFile(socket);

    // A fresh key for each start, so a key from an earlier start is of no use with this server.
    const QString token = makeUuidString() + makeUuidString();
    const auto keyFile = QwenAPIKeyFile::create(token, *directory);
    if (!std::holds_alternative<QString>(keyFile))
        return abandon(QStringLiteral("protected API key file unavailable"));
    const QString keyPath = std::get<QString>(keyFile);
    // Taken before the launch so that a cleanup in another app instance finds the key file locked.
    // The early exits below remove the file while this local reference still exists. A null hold
    // does not stop the start.
    const std::shared_ptr<QwenRuntimeFiles::Hold> keyHold = QwenRuntimeFiles::holdKeyFile(keyPath);

    auto launched =
        m_environment->launch(program, serverArguments(m_environment->modelPath(m_model), socket, keyPath));
    // A string in the result is the launch error. No process exists to have made a socket, so only
    // the key file has to go.
    if (const auto* error = std::get_if<QString>(&launched)) {
        removeFile(keyPath);
        return abandon(QStringLiteral("launch failed: ") + *error);
    }
    auto process = std::get<std::shared_ptr<SpawnedProcess>>(std::move(launched));

    // Checked before the process is published, so no request can reach one that is not running the
    // expected program. It may already have bound its socket, so both files are removed.
    if (!m_environment->isValidRunningProcess(*process, program)) {
        process->terminate();
        removeFile(socket);
        removeFile(keyPath);
        return abandon(QStringLiteral("running inference server identity validation failed"));
    }

    {
        // Process, socket, key and key file are published in one lock section, so refine and
        // shutdown see values that belong to the same start.
        std::lock_guard lock(m_lock);
        m_process = process;
        m_socketPath = socket;
        m_token = token;
        m_apiKeyFilePath = keyPath;
        m_apiKeyFileHold = keyHold;
        m_diagnostic = QStringLiteral("process running on private local socket");
    }
    // The task holds the process strongly and the server weakly: if the server object has gone by
    // the time this runs, the process can still be told to end.
    m_environment->postToSchedulerThread([weak = weak_from_this(), process, socket, token, keyPath] {
        if (auto server = weak.lock())
            server->monitorReadiness(process, socket, token, keyPath);
        else
            process->terminate();
    });
}

// --- Readiness poll (timers on the scheduler's thread, checks on the startup queue) -----------

void QwenPersistentServer::monitorReadiness(const std::shared_ptr<SpawnedProcess>& process,
                                            const QString& socket, const QString& token,
                                            const QString& keyFile) {
    // Fixed once, when the poll begins, and passed unchanged through the ticks, so rescheduling
    // does not extend the 30 seconds.
    const Scheduler::TimePoint deadline = m_environment->scheduler().now() + kReadinessDeadline;
    bool current = false;
    {
        std::lock_guard lock(m_lock);
        current = m_process == process && m_starting;
    }
    if (!current) {
        // Overtaken (for example by shutdown) before the poll began.
        process->terminate();
        removeFile(socket);
        removeFile(keyFile);
        return;
    }
    // A zero delay makes the first check due at once instead of after a full interval.
    scheduleTick(process, socket, token, deadline, Duration::zero());
}

void QwenPersistentServer::scheduleTick(std::weak_ptr<SpawnedProcess> process, QString socketPath,
                                        QString token, Scheduler::TimePoint deadline, Duration delay) {
    Scheduler& scheduler = m_environment->scheduler();
    // Each timer fires once and only reads the clock and posts; the health check may block, so it
    // is left to the queue. The deadline is judged at the time of firing, so a wait in the queue
    // does not count against the server.
    auto timer = std::make_shared<TimerHandle>(
        scheduler.after(delay, [weak = weak_from_this(), process, socketPath, token, deadline, &scheduler] {
            auto server = weak.lock();
            if (!server)
                return;
            const Scheduler::TimePoint now = scheduler.now();
            const bool deadlinePassed = now >= deadline;
            server->m_startupQueue.post([weak, process, socketPath, token, deadlinePassed, now, deadline] {
                if (auto server = weak.lock()) {
                    server->readinessTick(process, socketPath, token, deadlinePassed, now, deadline);
                    releaseOffQueue(std::move(server));
                }
            });
        }));
    // Kept so that the destructor can cancel the pending tick. Replacing it here requires the
    // scheduler's thread.
    m_readinessTimer = std::move(timer);
}

void QwenPersistentServer::readinessTick(const std::weak_ptr<SpawnedProcess>& weakProcess,
                                         const QString& socketPath, const QString& token, bool deadlinePassed,
                                         Scheduler::TimePoint fireTime, Scheduler::TimePoint deadline) {
    // The poll holds the process weakly between ticks, so it does not keep one alive that shutdown
    // or a failed start has dropped.
    const auto process = weakProcess.lock();
    if (!process)
        return;
    {
        std::lock_guard lock(m_lock);
        if (m_process != process || !m_starting)
            return;
    }

    // The server makes its socket with the default mode; keep it to the owner.
    const QByteArray encodedSocket = QFile::encodeName(socketPath);
    // Before the server has bound its socket lstat fails and nothing is changed; the next tick
    // tries again. Anything at that path other than a socket is left alone.
    struct stat info {};
    if (::lstat(encodedSocket.constData(), &info) == 0 && S_ISSOCK(info.st_mode))
        ::chmod(encodedSocket.constData(), 0600);

    // Tested before the deadline, so a server that answers on the last tick still counts as ready.
    // The lock is not held during the check, so shutdown may come in between; finishReadiness then
    // finds another process and changes nothing.
    if (process->isRunning() && healthCheck(socketPath, token)) {
        // The key file goes before anyone can see the server as ready.
        std::lock_guard lock(m_lock);
        removeFile(finishReadiness(process, true));
        return;
    }
    if (process->isRunning() && !deadlinePassed) {
        // The interval counts from the timer's firing, not from the end of the check. After a
        // check of 60 ms the next tick is due in about 40 ms; after one of 300 ms the time has
        // passed, and the clamp below makes the delay zero.
        const Scheduler::TimePoint next = fireTime + kReadinessPollInterval;
        // scheduleTick writes m_readinessTimer, so the next round has to be set up on the
        // scheduler's thread.
        m_environment->postToSchedulerThread(
            [weak = weak_from_this(), weakProcess, socketPath, token, deadline, next] {
                auto server = weak.lock();
                if (!server)
                    return;
                const Duration delay =
                    std::max(Duration::zero(), next - server->m_environment->scheduler().now());
                server->scheduleTick(weakProcess, socketPath, token, deadline, delay);
            });
        return;
    }
    // Everything is cleaned up before anyone can see the start as failed.
    std::lock_guard lock(m_lock);
    // Reached as soon as the process has exited, even long before the deadline, or when it is
    // still not answering after it. The local reference keeps the process usable once
    // finishReadiness has dropped m_process.
    removeFile(finishReadiness(process, false));
    if (process->isRunning())
        process->terminate();
    removeFile(socketPath);
}

std::optional<QString> QwenPersistentServer::finishReadiness(const std::shared_ptr<SpawnedProcess>& process,
                                                             bool succeeded) {
    // A start that was overtaken must not touch the state of its successor, and its key file is
    // not handed out here.
    if (!m_process || m_process != process)
        return std::nullopt;
    std::optional<QString> keyFile = std::exchange(m_apiKeyFilePath, std::nullopt);
    // The owner removes the file next; no one else need see it held any longer.
    m_apiKeyFileHold.reset();
    if (succeeded) {
        m_ready = true;
        m_starting = false;
        m_diagnostic = QStringLiteral("ready");
    } else {
        // m_token may keep its old value: without a socket path refine returns before using it.
        m_process.reset();
        m_socketPath.reset();
        m_ready = false;
        m_starting = false;
        m_diagnostic = QStringLiteral("health timeout");
    }
    return keyFile;
}

// --- Stopping --------------------------------------------------------------------------------

void QwenPersistentServer::shutdown() {
    std::shared_ptr<SpawnedProcess> process;
    std::optional<QString> socket;
    std::optional<QString> keyFile;
    {
        std::lock_guard lock(m_lock);
        // The state is taken out under the lock and the process and files are dealt with
        // afterwards. A second call finds nothing left and does no harm. After a successful start
        // the key file is already gone, so only the socket is removed.
        process = std::exchange(m_process, nullptr);
        socket = std::exchange(m_socketPath, std::nullopt);
        keyFile = std::exchange(m_apiKeyFilePath, std::nullopt);
        m_apiKeyFileHold.reset();
        m_ready = false;
        m_starting = false;
    }
    // A pending tick finds the process no longer current and stops the poll.
    if (process)
        process->terminate();
    removeFile(socket);
    removeFile(keyFile);
}

// --- Chat request ----------------------------------------------------------------------------

std::optional<QString> QwenPersistentServer::refine(const QString& text) const {
    std::optional<QString> socket;
    QString token;
    {
        // Copied so that shutdown and status calls need not wait for a request of up to 3 seconds.
        // m_ready is not consulted: the socket path is set from the launch on, so a caller that
        // needs a ready server asks isReadyForRequests first.
        std::lock_guard lock(m_lock);
        socket = m_socketPath;
        token = m_token;
    }
    if (!socket)
        return std::nullopt;
    const auto answer =
        LocalUnixHTTP::request(*socket, token, QStringLiteral("POST"), QStringLiteral("/v1/chat/completions"),
                               requestBody(text), kChatRequestTimeoutSeconds);
    if (!answer)
        return std::nullopt;
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(answer->constBegin(), answer->constEnd());
    } catch (const nlohmann::json::exception& error) {
        // Translated so that callers can tell a malformed answer from other failures without
        // knowing the JSON library.
        throw QwenResponseParseError(error.what());
    }
    // Each level is checked before it is entered, because get on a value of another type would
    // throw an exception that is not caught here. A well-formed answer of another shape thus
    // yields nothing instead of an error.
    if (!json.is_object())
        return std::nullopt;
    const auto choices = json.find("choices");
    if (choices == json.end() || !choices->is_array() || choices->empty())
        return std::nullopt;
    const auto& first = (*choices)[0];
    if (!first.is_object())
        return std::nullopt;
    const auto message = first.find("message");
    if (message == first.end() || !message->is_object())
        return std::nullopt;
    const auto content = message->find("content");
    if (content == message->end() || !content->is_string())
        return std::nullopt;
    // An answer that is empty after cleaning comes back as an empty string, not as nothing.
    return sanitizeResponse(QString::fromStdString(content->get<std::string>()));
}

} // namespace hlv
