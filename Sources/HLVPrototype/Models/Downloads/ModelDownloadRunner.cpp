/*
 * Brings a folder into line with a table of model files. downloadParakeet() keeps the files that
 * already verify, fetches the others one by one through the supplied download function into a
 * ".partial" neighbour, and renames each after checking it; a last pass checks the whole folder.
 * removeInvalidArtifacts() fetches nothing: it clears partial files and files that fail the check.
 * Both report the state of each file to the receipt sink.
 */
#include "HLVPrototype/Models/Downloads/ModelDownloadRunner.h"

#include "HLVPrototype/Core/HLVError.h"
#include "HLVPrototype/Models/Downloads/HTTPDownloadControl.h"
#include "HLVPrototype/Models/Files/ModelFileVerifier.h"

#include "HLVDownloadManifest/HLVDownloadManifest.h"
#include "HLVDownloadManifest/HLVModelDownloadPolicy.h"

#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <filesystem>
#include <unistd.h>

namespace hlv {

namespace {

QString below(const QString& folder, const QString& relative) {
    return folder + QLatin1Char('/') + relative;
}

// Marked as neither a cancellation nor retryable.
ModelDownloadRunner::Failure integrityFailure() {
    return {false, false,
            HLVError::workerFailed(QLatin1String(ModelDownloadRunner::kIntegrityFailure)).errorDescription()};
}

// The result is ignored, so a missing file is no error, but a failed removal goes unnoticed as
// well.
void removeFile(const QString& path) {
    ::unlink(QFile::encodeName(path).constData());
}

} // namespace

QString ModelDownloadRunner::partialPath(const QString& finalPath) {
    return finalPath + QStringLiteral(".partial");
}

ModelDownloadRunner::Failure ModelDownloadRunner::failure(const DownloadError& error) {
    return {isCancellation(error), HLVModelDownloadPolicy::isRetryable(error),
            QString::fromStdString(describe(error))};
}

// Returns nothing when every file of the table verifies, otherwise the first failure. Files
// finished before a failure keep their final names, so the next run verifies and skips them.
// `control` must not be null here, although the downloader itself accepts a null one.
std::optional<ModelDownloadRunner::Failure>
ModelDownloadRunner::downloadParakeet(const SpeechModelTable& table, const QString& destination,
                                      const std::shared_ptr<HTTPDownloadControl>& control,
                                      const FileDownload& download, const ReceiptSink& receipts,
                                      std::stop_token stop) {
    // 1. The destination folder.
    std::error_code created;
    std::filesystem::create_directories(std::filesystem::path(QFile::encodeName(destination).toStdString()),
                                        created);
    if (created)
        return failure(posixError(created.value()));

    // 2. Progress is measured against the table's total.
    const double total = double(table.totalByteCount());
    // For a table of 200 bytes with 100 already kept, a 50-byte file gets the range that starts at
    // 0.5 and is 0.25 long. A total of 0 gives 0 instead of a division by zero.
    const auto share = [&](std::int64_t bytes) { return total > 0 ? double(bytes) / total : 0.0; };
    std::int64_t kept = 0;

    // 3. Fetch every file that does not verify, one at a time, in table order.
    for (const ParakeetModelArtifact& artifact : table.artifacts()) {
        if (stop.stop_requested())
            return failure(cancellationError());
        if (SpeechModelTable::verifyArtifact(artifact, destination)) {
            receipts(artifact.path, true);
            kept += artifact.byteCount;
            // A range of length 0 at the new total moves the overall progress past this file
            // without a transfer.
            control->beginExternalRange(share(kept), 0);
            control->updateExternalProgress(0, QLatin1String(kResumingPhase));
            continue;
        }
        // Reported as not valid before the transfer begins, so that a download that fails or is
        // stopped leaves that as the last word on this file.
        receipts(artifact.path, false);
        control->beginExternalRange(share(kept), share(artifact.byteCount));
        const std::string identifier =
            std::string(kSpeechModelIdentifierPrefix) + artifact.path.toStdString();
        // The URL comes from the manifest, while the size and digest checked below come from the
        // table, so a file has to be listed in both.
        const auto entry = HLVDownloadManifest::asset(identifier);
        if (!entry)
            return failure(downloadServiceError(DownloadServiceErrorCode::invalidRequest));

        // The partial file sits in the same folder as the final one, which lets the rename replace
        // the final file in a single step.
        const QString finalPath = below(destination, artifact.path);
        const QString partial = partialPath(finalPath);
        std::error_code parent;
        std::filesystem::create_directories(
            std::filesystem::path(QFile::encodeName(QFileInfo(finalPath).path()).toStdString()), parent);
        if (parent)
            return failure(posixError(parent.value()));
        if (auto error = download(entry->url, QFile::encodeName(partial).toStdString(), identifier,
                                  artifact.sha256.toStdString(), control, stop)) {
            removeFile(partial);
            return failure(*error);
        }
        // The client checked the digest; the size and the digest are checked here again on
        // the file as it lies, before it may take the final name.
        if (!SpeechModelTable::verifyArtifact(
                {artifact.path + QStringLiteral(".partial"), artifact.byteCount, artifact.sha256},
                destination)) {
            removeFile(partial);
            return integrityFailure();
        }
        if (::rename(QFile::encodeName(partial).constData(), QFile::encodeName(finalPath).constData()) != 0) {
            // Saved first, because the unlink in removeFile() can overwrite errno.
            const int error = errno;
            removeFile(partial);
            return failure(posixError(error));
        }
        receipts(artifact.path, true);
        kept += artifact.byteCount;
    }

    // 4.–5. The whole folder once more.
    control->setPhase(QLatin1String(kInstallingPhase));
    // Catches a file that changed or vanished while later ones were being fetched. A mismatch
    // fails the run but deletes nothing and sends no receipt.
    for (const ParakeetModelArtifact& artifact : table.artifacts()) {
        if (!SpeechModelTable::verifyArtifact(artifact, destination))
            return integrityFailure();
    }
    return std::nullopt;
}

// Returns true only if the table lists at least one file and every one verifies; an empty table
// gives false. The loop does not stop at the first bad file, so each entry is cleaned and
// reported.
bool ModelDownloadRunner::removeInvalidArtifacts(const SpeechModelTable& table, const QString& folder,
                                                 const ReceiptSink& receipts) {
    bool all = !table.artifacts().empty();
    for (const ParakeetModelArtifact& artifact : table.artifacts()) {
        const QString path = below(folder, artifact.path);
        // Removed even when the final file is good, since a partial file is never continued.
        removeFile(partialPath(path));
        if (SpeechModelTable::verifyArtifact(artifact, folder)) {
            receipts(artifact.path, true);
            continue;
        }
        all = false;
        receipts(artifact.path, false);
        // Only a file or a link in the file's place; a folder there is not ours to delete.
        if (ModelFileVerifier::exists(path) && !ModelFileVerifier::isPlainDirectory(path))
            removeFile(path);
    }
    return all;
}

} // namespace hlv
