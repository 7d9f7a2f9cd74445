/*
 * Locates the folder that holds the SAGE model and tells whether the model can be run. Three
 * places can hold it, each ending in the same subfolder name, and rootURL() settles on one by
 * testing which files are on disk. isBundled() and isReady() both start from that choice. Results
 * are worked out afresh on every call, so a finished download shows without any reset.
 */
#include "HLVPrototype/Models/SageNativeAssets.h"

#include "HLVPlatform/Paths/XdgPaths.h"
#include "HLVPrototype/Models/DirectCoreModelRuntime.h"

#include <QFileInfo>

namespace hlv {

namespace {
constexpr auto kSageFolder = "SAGE-95M-INT8";

// Has no value while the runtime reports no verified set folder; callers then pass this candidate
// over.
std::optional<QString> verifiedRoot() {
    const auto folder = DirectCoreModelRuntime::sharedVerifiedSetFolder();
    if (!folder)
        return std::nullopt;
    return *folder + QLatin1Char('/') + QLatin1String(kSageFolder);
}
} // namespace

const QStringList& SageNativeAssets::requiredFiles() {
    static const QStringList files{QStringLiteral("encoder_model_quantized.onnx"),
                                   QStringLiteral("decoder_model_quantized.onnx"),
                                   QStringLiteral("vocab.json"), QStringLiteral("merges.txt")};
    return files;
}

std::optional<QString> SageNativeAssets::bundledRootURL() const {
    return m_bundle.modelsPath() + QLatin1Char('/') + QLatin1String(kSageFolder);
}

QString SageNativeAssets::downloadedRootURL() {
    return XdgPaths::applicationSupport() + QStringLiteral("/HLV/Models/") + QLatin1String(kSageFolder);
}

bool SageNativeAssets::hasAllRequiredFiles(const QString& folder) {
    for (const auto& file : requiredFiles())
        if (!QFileInfo(folder + QLatin1Char('/') + file).isFile())
            return false;
    return true;
}

QString SageNativeAssets::rootURL() const {
    // An empty or partial bundled folder must not hide a complete downloaded copy, so each
    // candidate counts only when all its files are there.
    if (const auto bundled = bundledRootURL(); bundled && hasAllRequiredFiles(*bundled))
        return *bundled;
    if (const auto verified = verifiedRoot(); verified && hasAllRequiredFiles(*verified))
        return *verified;
    // Returned without a test, so a caller still has to check the files, as isReady() does.
    return downloadedRootURL();
}

bool SageNativeAssets::isBundled() const {
    // Both sides are built by the same functions, so equal strings mean that candidate was chosen.
    const QString root = rootURL();
    if (const auto bundled = bundledRootURL(); bundled && root == *bundled)
        return true;
    const auto verified = verifiedRoot();
    return verified && root == *verified;
}

QString SageNativeAssets::workerURL() const {
    return m_bundle.workersPath() + QStringLiteral("/hlv-sage-worker");
}

bool SageNativeAssets::isReady() const {
    const QFileInfo worker(workerURL());
    // The cheap worker tests come first; without a usable worker the model folders are not looked
    // at.
    return worker.isFile() && worker.isExecutable() && hasAllRequiredFiles(rootURL());
}

} // namespace hlv
