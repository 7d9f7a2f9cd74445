#pragma once

#include "HLVPrototype/Models/Downloads/HTTPDownloadControl.h"
#include "HLVPrototype/Models/Downloads/ModelDownloaderConnection.h"

#include "HLVDownloadManifest/DownloadError.h"

#include "HLVPlatform/Concurrency/SerialQueue.h"

#include <QVariantMap>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace hlv {

// Waits on a monotonic clock; returns false when `stop` was requested first. Tests pass one that
// only records the waits (virtual time).
class DownloadSleeper {
public:
    virtual ~DownloadSleeper() = default;
    virtual bool sleep(std::chrono::milliseconds duration, std::stop_token stop) = 0;
};

class SteadyDownloadSleeper : public DownloadSleeper {
public:
    bool sleep(std::chrono::milliseconds duration, std::stop_token stop) override;
};

// The app's side of the download service: checks a request against the manifest, registers it
// with the service, keeps the service's scheduling in step with dictation, polls every 0.25 s
// (the service holds each poll for the interval and answers as soon as the file is ready),
// reports progress into the control, reconnects when the service goes away, and copies the
// handed-over file to the destination, checking its SHA-256 again.
class IsolatedModelDownloader {
public:
    static constexpr std::chrono::milliseconds kPollInterval{250};
    static constexpr int kMaximumStartAttempts = 20;
    static constexpr int kMaximumConsecutivePollFailures = 20;

    IsolatedModelDownloader(std::shared_ptr<ModelDownloaderConnector> connector,
                            std::shared_ptr<DownloadSleeper> sleeper,
                            std::function<QVariantMap()> infoDictionary);

    // The process-wide client on the bundle's service, as the application object installed it.
    static IsolatedModelDownloader& shared();
    static void install(IsolatedModelDownloader* downloader);

    // Blocking; run it off the main thread. Nothing on success; the error otherwise.
    std::optional<DownloadError> download(const std::string& url, const std::string& destination,
                                          const std::string& assetIdentifier,
                                          const std::string& expectedSHA256,
                                          const std::shared_ptr<HTTPDownloadControl>& control,
                                          std::stop_token stop);

    // Copies everything readable from `handle` into a new 0600 file at `destination`, flushes it
    // to disk and checks its SHA-256; a mismatch leaves no file.
    static std::optional<DownloadError> copy(UniqueFd handle, const std::string& destination,
                                             const std::string& expectedSHA256);

private:
    std::shared_ptr<ModelDownloaderConnection> activeConnection();
    void dropConnection();
    std::optional<DownloadError> startWithReconnect(const std::string& identifier,
                                                    const std::string& assetIdentifier,
                                                    const std::shared_ptr<HTTPDownloadControl>& control,
                                                    std::stop_token stop);
    // Several downloads of one asset share one service entry; only the last to leave ends it.
    void enter(const std::string& identifier);
    bool leave(const std::string& identifier);
    bool isOnlyUser(const std::string& identifier);
    // update and cancel are sent from a thread of their own: the caller (the main thread, when
    // dictation starts or the user cancels) never waits for a connection or a service start.
    void sendLater(std::function<void()> message);

    std::shared_ptr<ModelDownloaderConnector> m_connector;
    std::shared_ptr<DownloadSleeper> m_sleeper;
    std::function<QVariantMap()> m_infoDictionary;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    std::mutex m_lock;
    std::shared_ptr<ModelDownloaderConnection> m_connection;
    std::map<std::string, int> m_users;
    // Last, so that it is drained before the rest goes.
    SerialQueue m_messages{QStringLiteral("model-downloader messages")};
};

} // namespace hlv
