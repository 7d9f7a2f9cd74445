#include "HLVPrototype/Models/Downloads/ModelDownloaderConnection.h"

#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Process/ChildReaper.h"
#include "HLVPlatform/Process/LaunchedChild.h"
#include "HLVPlatform/Process/ProcessLauncher.h"
#include "HLVPlatform/Process/StandardErrorLog.h"

#include <QFileInfo>
#include <QString>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hlv {

namespace Wire = ModelDownloaderWire;

namespace {

// The descriptor number the service finds its end of the connection at.
constexpr int kServiceConnectionFd = 3;

DownloadError unreachable() {
    return urlError(URLErrorCode::cannotConnectToHost);
}

// How long a service whose connection broke gets to end by itself, so its exit status can be
// read: one that closed its end is already on its way out.
constexpr std::chrono::milliseconds kExitWait{200};

void logServiceEnd(int status) {
    // The service's exit statuses say why it ended (77: it refused this app as its peer).
    if (WIFEXITED(status))
        Log::warning("model-download",
                     QStringLiteral("event=downloader_ended exit_status=%1").arg(WEXITSTATUS(status)));
    else if (WIFSIGNALED(status))
        Log::warning("model-download",
                     QStringLiteral("event=downloader_ended signal=%1").arg(WTERMSIG(status)));
}

} // namespace

SpawnedModelDownloaderConnection::SpawnedModelDownloaderConnection(const std::string& executable,
                                                                   int replyTimeoutMs)
    : m_replyTimeoutMs(replyTimeoutMs) {
    auto pair = Wire::makeSocketPair();
    if (!pair)
        return;
    const UniqueFd childEnd = std::move(pair->second);
    int errors[2] = {-1, -1};
    if (::pipe2(errors, O_CLOEXEC) != 0)
        return;
    ProcessLauncher::Request request;
    request.program = QString::fromStdString(executable);
    request.arguments = {QStringLiteral("--connection-fd"), QString::number(kServiceConnectionFd)};
    // Its diagnostics reach the app's log under its name, as the workers' do. It ignores
    // SIGPIPE, so one that outlives the app only loses what it says after.
    request.descriptors = {
        {kServiceConnectionFd, childEnd.get()}, {STDOUT_FILENO, STDOUT_FILENO}, {STDERR_FILENO, errors[1]}};
    // No parent-death signal: a service whose app has gone sees its connection close and ends
    // cleanly, keeping what it downloaded.
    request.lifetime = ProcessLauncher::Lifetime::endsByItself;
    m_service = ProcessLauncher::launch(request);
    ::close(errors[1]);
    if (!m_service) {
        ::close(errors[0]);
        return;
    }
    m_errors = std::make_unique<StandardErrorLog>(errors[0], QFileInfo(request.program).fileName(),
                                                  m_service->pid());
    m_socket = std::move(pair->first);
}

SpawnedModelDownloaderConnection::~SpawnedModelDownloaderConnection() {
    m_socket.reset(); // the service ends when its end closes
    ChildReaper::shared().adopt(std::move(m_service));
}

int SpawnedModelDownloaderConnection::servicePid() const {
    return m_service ? m_service->pid() : -1;
}

void SpawnedModelDownloaderConnection::breakConnection() {
    m_socket.reset();
    if (!m_service)
        return;
    if (m_service->awaitEnd(kExitWait)) {
        if (const auto status = m_service->exitStatus())
            logServiceEnd(*status);
        m_service.reset();
        return;
    }
    // A service that stopped answering would otherwise live on.
    Log::warning("model-download", QStringLiteral("event=downloader_unresponsive"));
    m_service->signal(SIGKILL);
}

bool SpawnedModelDownloaderConnection::send(nlohmann::json& message) {
    if (!m_socket)
        return false;
    message["seq"] = ++m_sequence;
    return Wire::send(m_socket.get(), message);
}

std::optional<Wire::Frame> SpawnedModelDownloaderConnection::request(nlohmann::json message,
                                                                     bool expectReply) {
    if (!expectReply) {
        bool sent;
        {
            std::lock_guard lock(m_sendLock);
            if (!m_socket)
                return std::nullopt;
            sent = send(message);
        }
        if (!sent) {
            std::scoped_lock both(m_lock, m_sendLock);
            if (m_socket) // not already broken by a request that waited meanwhile
                breakConnection();
        }
        return std::nullopt;
    }
    std::lock_guard lock(m_lock);
    long long sequence;
    {
        std::lock_guard sending(m_sendLock);
        if (!send(message)) {
            breakConnection();
            return std::nullopt;
        }
        sequence = m_sequence;
    }
    // The socket is only reset with both locks held, so it stays open while this one is held.
    for (;;) {
        auto received = Wire::receive(m_socket.get(), m_replyTimeoutMs);
        if (received.status != Wire::ReceiveStatus::frame) {
            std::lock_guard sending(m_sendLock);
            breakConnection();
            return std::nullopt;
        }
        const auto& reply = received.frame.message;
        // A late reply to an earlier request that timed out is skipped.
        if (const auto it = reply.find("seq");
            it != reply.end() && it->is_number_integer() && it->get<long long>() == sequence)
            return std::move(received.frame);
    }
}

std::optional<DownloadError> SpawnedModelDownloaderConnection::start(const std::string& identifier,
                                                                     const std::string& assetIdentifier,
                                                                     double priority, bool suspended) {
    auto reply = request({{"op", "start"},
                          {"identifier", identifier},
                          {"assetIdentifier", assetIdentifier},
                          {"priority", priority},
                          {"suspended", suspended}},
                         true);
    if (!reply)
        return unreachable();
    const auto& error = reply->message["error"];
    if (error.is_null())
        return std::nullopt;
    if (auto decoded = Wire::decodeError(error))
        return decoded;
    return unreachable();
}

std::variant<ModelDownloadStatus, DownloadError>
SpawnedModelDownloaderConnection::poll(const std::string& identifier, std::chrono::milliseconds hold) {
    nlohmann::json asked = {{"op", "poll"}, {"identifier", identifier}};
    if (hold.count() > 0)
        asked["holdMs"] = hold.count();
    auto reply = request(std::move(asked), true);
    if (!reply)
        return unreachable();
    const auto& message = reply->message;
    if (!message.contains("progress") || !message["progress"].is_number() || !message.contains("phase") ||
        !message["phase"].is_string())
        return unreachable();
    ModelDownloadStatus status;
    status.progress = message["progress"].get<double>();
    status.phase = message["phase"].get<std::string>();
    if (message.contains("error") && !message["error"].is_null())
        status.error = Wire::decodeError(message["error"]);
    if (message.value("hasFile", false))
        status.handle = std::move(reply->fd);
    if (const auto held = message.find("held"); held != message.end() && held->is_boolean())
        status.held = held->get<bool>();
    return status;
}

void SpawnedModelDownloaderConnection::update(const std::string& identifier, double priority,
                                              bool suspended) {
    request({{"op", "update"}, {"identifier", identifier}, {"priority", priority}, {"suspended", suspended}},
            false);
}

void SpawnedModelDownloaderConnection::cancel(const std::string& identifier) {
    request({{"op", "cancel"}, {"identifier", identifier}}, false);
}

void SpawnedModelDownloaderConnection::finish(const std::string& identifier) {
    request({{"op", "finish"}, {"identifier", identifier}}, false);
}

BundleModelDownloaderConnector::BundleModelDownloaderConnector(const Bundle& bundle)
    : m_servicePath((bundle.xpcServicesPath() + QStringLiteral("/HLVModelDownloaderXPC")).toStdString()) {}

std::shared_ptr<ModelDownloaderConnection> BundleModelDownloaderConnector::connect() {
    return std::make_shared<SpawnedModelDownloaderConnection>(m_servicePath);
}

} // namespace hlv
