#pragma once

#include "HLVPrototype/Models/Files/SpeechModelTable.h"

#include "HLVDownloadManifest/DownloadError.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace hlv {

class HTTPDownloadControl;

// The blocking part of the speech model's download: fetches every file of the table that does
// not verify, one at a time, and verifies the whole folder at the end. Runs off the main thread.
class ModelDownloadRunner {
public:
    // One file through the download client: nothing on success, the error otherwise.
    using FileDownload = std::function<std::optional<DownloadError>(
        const std::string& url, const std::string& destination, const std::string& assetIdentifier,
        const std::string& expectedSHA256, const std::shared_ptr<HTTPDownloadControl>& control,
        std::stop_token stop)>;
    // Records a receipt; called from the runner's thread, so it must hand the change over to
    // the thread that owns the defaults.
    using ReceiptSink = std::function<void(const QString& path, bool verified)>;

    struct Failure {
        bool cancelled = false;
        bool retryable = false;
        QString description;
    };

    static constexpr const char* kResumingPhase = "Resuming verified files";
    static constexpr const char* kInstallingPhase = "Verifying and installing";
    static constexpr const char* kIntegrityFailure = "downloaded model failed integrity verification";

    // A file being fetched is written here, beside its final path, and renamed into place
    // only once it verified: a crash never leaves a truncated file at the final path.
    static QString partialPath(const QString& finalPath);

    // Nothing when every file of the table is in place and verified.
    static std::optional<Failure> downloadParakeet(const SpeechModelTable& table, const QString& destination,
                                                   const std::shared_ptr<HTTPDownloadControl>& control,
                                                   const FileDownload& download, const ReceiptSink& receipts,
                                                   std::stop_token stop);

    // Verifies every artifact, records each result and deletes each file that fails (and any
    // partial file left beside it). True when all verified.
    static bool removeInvalidArtifacts(const SpeechModelTable& table, const QString& folder,
                                       const ReceiptSink& receipts);

    static Failure failure(const DownloadError& error);
};

} // namespace hlv
