#pragma once

#include "HLVDownloadManifest/DownloadError.h"
#include "HLVDownloadManifest/ModelDownloaderWire.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace hlv {

class Bundle;
class LaunchedChild;
class StandardErrorLog;

// One poll reply of the download service.
struct ModelDownloadStatus {
    double progress = 0;
    std::string phase;
    UniqueFd handle; // the finished, verified file, open for reading
    std::optional<DownloadError> error;
    // The service held the poll for the time asked (or less, when the file or an error came
    // first): the interval has passed already.
    bool held = false;
};

// The app's end of the connection to the download service. start and poll fail with a URL
// error when the service cannot be reached; the other three are sent without waiting, also
// while a poll waits for its answer. poll asks the service to hold its answer for up to `hold`
// until the download has its file or a final error; a service that does not hold answers at
// once, with `held` false.
class ModelDownloaderConnection {
public:
    virtual ~ModelDownloaderConnection() = default;
    virtual std::optional<DownloadError> start(const std::string& identifier,
                                               const std::string& assetIdentifier, double priority,
                                               bool suspended) = 0;
    virtual std::variant<ModelDownloadStatus, DownloadError> poll(const std::string& identifier,
                                                                  std::chrono::milliseconds hold) = 0;
    virtual void update(const std::string& identifier, double priority, bool suspended) = 0;
    virtual void cancel(const std::string& identifier) = 0;
    virtual void finish(const std::string& identifier) = 0;
};

class ModelDownloaderConnector {
public:
    virtual ~ModelDownloaderConnector() = default;
    // A new connection; one that cannot be made fails every message.
    virtual std::shared_ptr<ModelDownloaderConnection> connect() = 0;
};

// Starts the service executable with one end of a socket pair and speaks to it over the other.
// Dropping the connection ends the service (it exits when its end closes).
class SpawnedModelDownloaderConnection : public ModelDownloaderConnection {
public:
    // A service that answers nothing for this long is treated as gone (a reply normally takes
    // milliseconds; hashing and moving happen off the reply path).
    static constexpr int kReplyTimeoutMs = 30'000;

    explicit SpawnedModelDownloaderConnection(const std::string& executable,
                                              int replyTimeoutMs = kReplyTimeoutMs);
    ~SpawnedModelDownloaderConnection() override;

    std::optional<DownloadError> start(const std::string& identifier, const std::string& assetIdentifier,
                                       double priority, bool suspended) override;
    std::variant<ModelDownloadStatus, DownloadError> poll(const std::string& identifier,
                                                          std::chrono::milliseconds hold) override;
    void update(const std::string& identifier, double priority, bool suspended) override;
    void cancel(const std::string& identifier) override;
    void finish(const std::string& identifier) override;

    int servicePid() const;

private:
    std::optional<ModelDownloaderWire::Frame> request(nlohmann::json message, bool expectReply);
    bool send(nlohmann::json& message); // m_sendLock held
    void breakConnection();             // both locks held

    // One message with an answer at a time; sending takes only the second lock, so update,
    // cancel and finish go out while a held poll waits. m_lock comes first when both are taken.
    std::mutex m_lock;
    std::mutex m_sendLock;
    UniqueFd m_socket;
    std::shared_ptr<LaunchedChild> m_service;
    // What the service says on standard error, logged under its name while we speak to it.
    std::unique_ptr<StandardErrorLog> m_errors;
    long long m_sequence = 0;
    int m_replyTimeoutMs;
};

// Connections to the bundle's own service executable.
class BundleModelDownloaderConnector : public ModelDownloaderConnector {
public:
    explicit BundleModelDownloaderConnector(const Bundle& bundle);
    std::shared_ptr<ModelDownloaderConnection> connect() override;

private:
    std::string m_servicePath;
};

} // namespace hlv
