#pragma once

#include "HLVPrototype/Core/SmartLocalModel.h"
#include "HLVPrototype/Models/Downloads/ModelDownloadRunner.h"

#include "HLVDownloadManifest/ApprovedModelDownload.h"
#include "HLVDownloadManifest/DownloadError.h"

#include <QString>

#include <memory>
#include <optional>
#include <stop_token>

namespace hlv {

class HTTPDownloadControl;

// Installs one GGUF language model: downloads it into a staging file under Application
// Support, checks its SHA-256 again and moves it into place. Never leaves a partial model at
// the final path. Blocking; runs off the main thread.
class QwenModelDownload {
public:
    static constexpr const char* kInstallingPhase = "Verifying and installing";

    QwenModelDownload(ModelDownloadRunner::FileDownload download, QString applicationSupport);

    // The manifest identifier of each model: "qwen:0.6b", "qwen:1.7b", "qwen:4b", "gemma:4-e2b".
    static const char* assetIdentifier(SmartLocalModel model);
    // The model's approved download, none when the manifest does not list it.
    static std::optional<ApprovedModelDownload> asset(SmartLocalModel model);

    // Nothing once the model file is in place; the error otherwise, with no staging file left.
    std::optional<DownloadError> install(SmartLocalModel model,
                                         const std::shared_ptr<HTTPDownloadControl>& control,
                                         std::stop_token stop) const;

private:
    ModelDownloadRunner::FileDownload m_download;
    QString m_applicationSupport;
};

} // namespace hlv
