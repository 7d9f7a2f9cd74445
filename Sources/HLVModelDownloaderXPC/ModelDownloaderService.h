#pragma once

#include "HLVModelDownloaderXPC/TransferEngine.h"

#include "HLVDownloadManifest/ApprovedModelDownload.h"
#include "HLVDownloadManifest/ModelDownloaderWire.h"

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

    ModelDownloaderService(TransferEngine& engine, DelayScheduler& scheduler, std::string privateFolder,
                           Hasher hasher = {});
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

private:
    struct DownloadState;

    void startNetworkTask(const std::shared_ptr<DownloadState>& state);
    void completeTask(const std::weak_ptr<DownloadState>& weakState, TransferOutcome outcome);
    void handleNetworkFailure(const DownloadError& error, const std::shared_ptr<DownloadState>& state,
                              const std::optional<TransferResumeData>& resumeData);
    bool isCurrent(const std::shared_ptr<DownloadState>& state) const; // lock held
    void endDownload(const std::string& identifier, bool cancel);
    std::string newPrivatePath(const char* prefix, const char* suffix) const;

    TransferEngine& m_engine;
    DelayScheduler& m_scheduler;
    const std::string m_privateFolder;
    Hasher m_hasher;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    mutable std::mutex m_lock;
    std::map<std::string, std::shared_ptr<DownloadState>> m_downloads;
    std::size_t m_transactions = 0;
};

std::string makeRandomIdentifier();

} // namespace hlv
