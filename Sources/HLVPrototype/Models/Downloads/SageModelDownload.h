#pragma once

#include "HLVPrototype/Models/Downloads/ModelDownloadRunner.h"

#include "HLVDownloadManifest/DownloadError.h"

#include <QString>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace hlv {

class HTTPDownloadControl;

// Installs the four files of the SAGE punctuation model: each is downloaded into one staging
// folder under Application Support and checked, then the folder moves into place as a whole.
// Blocking; runs off the main thread.
class SageModelDownload {
public:
    static constexpr const char* kVerifyingPhase = "Verifying file";
    static constexpr const char* kInstallingPhase = "Installing";

    SageModelDownload(ModelDownloadRunner::FileDownload download, QString applicationSupport);

    // In download order.
    static const std::vector<std::string>& files();
    // "sage:" + the file name.
    static std::string assetIdentifier(const std::string& file);

    // The file's SHA-256 as 64 lower-case hexadecimal characters, or the error of opening or
    // reading it.
    static std::variant<std::string, DownloadError> sha256(const QString& path);
    // The error of a file whose digest differs from the approved one.
    static DownloadError integrityError();

    // Nothing once the folder is in place; the error otherwise, with no staging folder left
    // and an earlier installed folder untouched.
    std::optional<DownloadError> install(const std::shared_ptr<HTTPDownloadControl>& control,
                                         std::stop_token stop) const;

private:
    ModelDownloadRunner::FileDownload m_download;
    QString m_applicationSupport;
};

} // namespace hlv
