/*
 * Fetches one model file in a fixed order: look up the approved asset, download to a staging path,
 * hash the result, then move it to its final path. The manifest entry supplies the address, the
 * identifier and the expected digest, and that digest is used twice, by the download callback and
 * by the check here. The final path is touched only after the second check passes.
 */
#include "HLVPrototype/Models/Downloads/QwenModelDownload.h"

#include "HLVPrototype/Models/Downloads/HTTPDownloadControl.h"
#include "HLVPrototype/Models/Downloads/SageModelDownload.h"
#include "HLVPrototype/Models/Files/OptionalModelStaging.h"

#include "HLVDownloadManifest/HLVDownloadManifest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <unistd.h>

namespace hlv {

namespace {

void removeFile(const QString& path) {
    ::unlink(QFile::encodeName(path).constData()); // a failed removal changes nothing for the caller
}

} // namespace

QwenModelDownload::QwenModelDownload(ModelDownloadRunner::FileDownload download, QString applicationSupport)
    : m_download(std::move(download)), m_applicationSupport(std::move(applicationSupport)) {}

const char* QwenModelDownload::assetIdentifier(SmartLocalModel model) {
    switch (model) {
    case SmartLocalModel::qwen06:
        return "qwen:0.6b";
    case SmartLocalModel::qwen17:
        return "qwen:1.7b";
    case SmartLocalModel::qwen4:
        return "qwen:4b";
    case SmartLocalModel::gemma4E2B:
        return "gemma:4-e2b";
    }
    return "";
}

std::optional<ApprovedModelDownload> QwenModelDownload::asset(SmartLocalModel model) {
    return HLVDownloadManifest::asset(assetIdentifier(model));
}

// The stop token goes only to the download callback. Once that returns without an error, hashing
// and moving run to their end.
std::optional<DownloadError> QwenModelDownload::install(SmartLocalModel model,
                                                        const std::shared_ptr<HTTPDownloadControl>& control,
                                                        std::stop_token stop) const {
    // 1. The asset and the final place (always under Application Support).
    const std::optional<ApprovedModelDownload> approved = asset(model);
    if (!approved)
        return urlError(URLErrorCode::badURL);
    const QString destination = OptionalModelStaging::installedModelFile(m_applicationSupport, model);

    // 2. The staging file's folder.
    const QString staging = OptionalModelStaging::newModelStagingFile(m_applicationSupport, model);
    // Only the parent folder is made here; the file itself is left to the download. EACCES stands
    // in when errno is 0, so the error never carries code 0.
    if (!QDir().mkpath(QFileInfo(staging).path()))
        return posixError(errno ? errno : EACCES);

    // 3. The transfer.
    if (auto error = m_download(approved->url, QFile::encodeName(staging).toStdString(), approved->identifier,
                                approved->sha256, control, stop)) {
        removeFile(staging);
        return error;
    }

    // 4.-8. Check again and move into place.
    control->setPhase(QLatin1String(kInstallingPhase));
    const auto digest = SageModelDownload::sha256(staging);
    std::optional<DownloadError> failure;
    // The conditions of this chain do the work, so their order matters: the destination folder is
    // made and the file moved only when the digest was read and matches. The second branch may
    // call std::get because the first has already taken the error case. The first failure ends the
    // chain.
    if (const auto* error = std::get_if<DownloadError>(&digest))
        failure = *error;
    else if (std::get<std::string>(digest) != approved->sha256)
        failure = SageModelDownload::integrityError();
    else if (!QDir().mkpath(QFileInfo(destination).path()))
        failure = posixError(errno ? errno : EACCES);
    else if (const auto code = OptionalModelStaging::moveFileIntoPlace(staging, destination))
        failure = posixError(*code);
    // After a successful move there is no staging file left to delete, so only a failure removes
    // it.
    if (failure)
        removeFile(staging);
    return failure;
}

} // namespace hlv
