/*
 * Downloads a fixed list of files into one new staging folder, hashing each before the next
 * begins, and then moves the folder as a unit. The control object is told the segment and phase
 * along the way. Once the staging folder exists, every failure goes through one lambda that
 * deletes it, so a set is either installed whole or dropped whole.
 */
#include "HLVPrototype/Models/Downloads/SageModelDownload.h"

#include "HLVPrototype/Models/Downloads/HTTPDownloadControl.h"
#include "HLVPrototype/Models/Files/ModelFileVerifier.h"
#include "HLVPrototype/Models/Files/OptionalModelStaging.h"

#include "HLVDownloadManifest/HLVDownloadManifest.h"
#include "HLVDownloadManifest/Sha256.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

namespace hlv {

SageModelDownload::SageModelDownload(ModelDownloadRunner::FileDownload download, QString applicationSupport)
    : m_download(std::move(download)), m_applicationSupport(std::move(applicationSupport)) {}

const std::vector<std::string>& SageModelDownload::files() {
    static const std::vector<std::string> names{"encoder_model_quantized.onnx",
                                                "decoder_model_quantized.onnx", "vocab.json", "merges.txt"};
    return names;
}

std::string SageModelDownload::assetIdentifier(const std::string& file) {
    // For example, "vocab.json" gives "sage:vocab.json". The manifest must list exactly this text,
    // or install() ends with badURL.
    return "sage:" + file;
}

std::variant<std::string, DownloadError> SageModelDownload::sha256(const QString& path) {
    // Read in 1,048,576-byte chunks; the descriptor is closed on every path.
    auto digest = Sha256::ofFile(QFile::encodeName(path).toStdString());
    // The int alternative is an error code from opening or reading, passed on as a POSIX error.
    if (const int* code = std::get_if<int>(&digest))
        return posixError(*code);
    return std::get<std::string>(std::move(digest));
}

DownloadError SageModelDownload::integrityError() {
    DownloadError error = cocoaError(CocoaErrorCode::fileReadCorruptFile);
    // Sets the text explicitly, whatever description cocoaError() supplied. QwenModelDownload
    // returns this same error for a digest mismatch.
    error.localizedDescription =
        "The file couldn\u2019t be opened because it isn\u2019t in the correct format.";
    return error;
}

std::optional<DownloadError> SageModelDownload::install(const std::shared_ptr<HTTPDownloadControl>& control,
                                                        std::stop_token stop) const {
    // 1. The final folder and a new staging folder.
    const QString destination = OptionalModelStaging::installedSageFolder(m_applicationSupport);
    const QString staging = OptionalModelStaging::newSageStagingFolder(m_applicationSupport);
    if (!QDir().mkpath(staging))
        return posixError(errno ? errno : EACCES);

    // Removes the whole staging folder, including files that already passed: if the third file
    // fails, the first two go as well. The mkpath failure above returns directly, before this is
    // needed.
    const auto fail = [&](DownloadError error) {
        ModelFileVerifier::removeTree(staging);
        return std::optional<DownloadError>(std::move(error));
    };

    // 2. Each file in turn, checked as soon as it is there.
    const auto& names = files();
    const long long count = static_cast<long long>(names.size());
    for (long long i = 0; i < count; ++i) {
        const std::string& name = names[static_cast<std::size_t>(i)];
        // Segments count from zero: with four files the calls are (0, 4) to (3, 4). This comes
        // before the download so that the control knows which file is under way.
        control->beginSegment(i, count);
        const std::optional<ApprovedModelDownload> approved =
            HLVDownloadManifest::asset(assetIdentifier(name));
        if (!approved)
            return fail(urlError(URLErrorCode::badURL));
        const QString file = staging + QLatin1Char('/') + QString::fromStdString(name);
        if (auto error = m_download(approved->url, QFile::encodeName(file).toStdString(),
                                    approved->identifier, approved->sha256, control, stop))
            return fail(std::move(*error));
        control->setPhase(QLatin1String(kVerifyingPhase));
        const auto digest = sha256(file);
        if (const auto* error = std::get_if<DownloadError>(&digest))
            return fail(*error);
        // This is an exact text comparison, so the manifest's digest must be in lower case, as
        // sha256() returns it.
        if (std::get<std::string>(digest) != approved->sha256)
            return fail(integrityError());
    }

    // 3.-6. Into place, replacing an earlier folder only once the new one is there.
    control->setPhase(QLatin1String(kInstallingPhase));
    // Makes only the parent of the destination; the last path component arrives with the move.
    if (!QDir().mkpath(QFileInfo(destination).path()))
        return fail(posixError(errno ? errno : EACCES));
    // A failed move still goes through fail(), which clears the staging folder. Success returns
    // without it, as the staged files are now the installed ones.
    if (const auto code =
            OptionalModelStaging::moveFolderIntoPlace(staging, destination, m_applicationSupport))
        return fail(posixError(*code));
    return std::nullopt;
}

} // namespace hlv
