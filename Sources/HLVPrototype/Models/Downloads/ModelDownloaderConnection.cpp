#include "HLVPrototype/Models/Downloads/ModelDownloaderConnection.h"

#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Logging/Log.h"

#include <QString>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace hlv {

namespace Wire = ModelDownloaderWire;

namespace {

// The descriptor number the service finds its end of the connection at.
constexpr int kServiceConnectionFd = 3;

DownloadError unreachable() {
    return urlError(URLErrorCode::cannotConnectToHost);
}

// Reaps the service without making the caller wait for it.
void reapInBackground(int pid) {
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// How long a service whose connection broke gets to end by itself, so its exit status can be
// read: one that closed its end is already on its way out.
constexpr int kExitWaitMs = 200;

// Reaps the service when it ends within the wait; its exit status, or the signal that ended it.
std::optional<int> reapWithin(int pid, int waitMs) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd ended{pidfd, POLLIN, 0};
        while (::poll(&ended, 1, waitMs) < 0 && errno == EINTR) {
        }
        ::close(pidfd);
    }
    int status = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (reaped != pid)
        return std::nullopt;
    return status;
}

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
    UniqueFd childEnd = std::move(pair->second);
    if (childEnd.get() == kServiceConnectionFd) {
        // dup2 onto itself would keep close-on-exec set.
        childEnd = UniqueFd(::fcntl(childEnd.get(), F_DUPFD_CLOEXEC, 10));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childEnd.get(), kServiceConnectionFd);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::string fdText = std::to_string(kServiceConnectionFd);
    char* argv[] = {const_cast<char*>(executable.c_str()), const_cast<char*>("--connection-fd"),
                    fdText.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return;
    m_pid = pid;
    m_socket = std::move(pair->first);
}

SpawnedModelDownloaderConnection::~SpawnedModelDownloaderConnection() {
    m_socket.reset(); // the service ends when its end closes
    if (m_pid > 0)
        reapInBackground(m_pid);
}

void SpawnedModelDownloaderConnection::breakConnection() {
    m_socket.reset();
    if (m_pid <= 0)
        return;
    if (const auto status = reapWithin(m_pid, kExitWaitMs)) {
        logServiceEnd(*status);
        m_pid = -1;
        return;
    }
    // A service that stopped answering would otherwise live on.
    Log::warning("model-download", QStringLiteral("event=downloader_unresponsive"));
    ::kill(m_pid, SIGKILL);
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
