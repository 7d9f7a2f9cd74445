#pragma once

#include "HLVModelDownloaderXPC/NetworkPathMonitor.h"
#include "HLVModelDownloaderXPC/TransferEngine.h"

#include "HLVDownloadManifest/ApprovedModelDownload.h"
#include "HLVDownloadManifest/ModelDownloaderWire.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace hlv {

namespace DownloadPhase {
inline constexpr const char* downloading = "Downloading";
inline constexpr const char* pausedForDictation = "Paused for dictation";
inline constexpr const char* resuming = "Resuming download";
inline constexpr const char* retrying = "Retrying automatically";
inline constexpr const char* verifying = "Verifying";
inline constexpr const char* ready = "Ready";
inline constexpr const char* failed = "Download failed";
inline constexpr const char* unavailable = "Unavailable";
} // namespace DownloadPhase

struct DownloadPollReply {
    double progress = 0;
    std::string phase;
    UniqueFd file;
    std::optional<DownloadError> error;
};

// The download table: one entry per download identifier, each running its transfer with
// automatic retries, checking the finished file's SHA-256 against the service's own manifest and
// keeping the verified file in the private folder until the client finishes or cancels.
class ModelDownloaderService {
public:
    using Hasher = std::function<std::variant<std::string, int>(const std::string& path)>;

    // How often a download that lost its network looks for it again: a route that comes back is
    // noticed within this, and reading the routing tables once a second costs nothing.
    static constexpr double kConnectivityRecheckSeconds = 1.0;

    // Verified files wait in `privateFolder`; partial files are kept in `partialFolder`, named
    // after the digest of the file they become, so that the next process continues them.
    ModelDownloaderService(TransferEngine& engine, DelayScheduler& scheduler, NetworkPathMonitor& network,
                           std::string privateFolder, std::string partialFolder, Hasher hasher = {});
    // Waits for work of transfers and timers that is under way, then stops every transfer,
    // keeping its partial file, and deletes the verified files nobody collected.
    ~ModelDownloaderService();

    std::optional<DownloadError> startDownload(const std::string& identifier,
                                               const std::string& assetIdentifier, double priority,
                                               bool suspended);
    DownloadPollReply pollDownload(const std::string& identifier);
    void updateDownload(const std::string& identifier, double priority, bool suspended);
    void cancelDownload(const std::string& identifier);
    void finishDownload(const std::string& identifier);

    // Registered downloads, each holding the service open.
    std::size_t activeTransactions() const;

    // True when a poll of `identifier` would answer with the verified file or a final error, or
    // when no download of that identifier is registered: the answer no longer changes by waiting.
    bool isSettled(const std::string& identifier) const;
    // Called, with no lock held and on any thread, whenever a download may have become settled.
    void setSettledHandler(std::function<void()> handler);

private:
    struct DownloadState;
    struct Lifetime;
    // Runs `work` unless the service is going or gone; the service waits for it before it goes.
    template <typename Work> static void whileAlive(const std::shared_ptr<Lifetime>& lifetime, Work&& work);

    void startNetworkTask(const std::shared_ptr<DownloadState>& state);
    void completeTask(const std::weak_ptr<DownloadState>& weakState, TransferOutcome outcome);
    void handleNetworkFailure(const DownloadError& error, const std::shared_ptr<DownloadState>& state,
                              const std::optional<TransferResumeData>& resumeData);
    void waitForConnectivity(const std::shared_ptr<DownloadState>& state);
    void recheckConnectivity(const std::weak_ptr<DownloadState>& weakState);
    std::string partialPathFor(const DownloadState& state) const;
    bool isCurrent(const std::shared_ptr<DownloadState>& state) const; // lock held
    void endDownload(const std::string& identifier, bool cancel);
    std::string newPrivatePath(const char* prefix, const char* suffix) const;
    void notifySettled();

    TransferEngine& m_engine;
    DelayScheduler& m_scheduler;
    NetworkPathMonitor& m_network;
    const std::string m_privateFolder;
    const std::string m_partialFolder;
    Hasher m_hasher;
    std::shared_ptr<Lifetime> m_lifetime;

    mutable std::mutex m_lock;
    std::map<std::string, std::shared_ptr<DownloadState>> m_downloads;
    std::size_t m_transactions = 0;
    std::function<void()> m_settledHandler;
};

std::string makeRandomIdentifier();

} // namespace hlv
