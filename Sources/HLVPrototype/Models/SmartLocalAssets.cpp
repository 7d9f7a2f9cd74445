#include "HLVPrototype/Models/SmartLocalAssets.h"

#include "HLVPlatform/Paths/XdgPaths.h"
#include "HLVPrototype/Models/DirectCoreModelRuntime.h"

#include <QFileInfo>

namespace hlv {

namespace {

QString relativeModelPath(SmartLocalModel model) {
    const auto& i = info(model);
    return QString::fromLatin1(i.folder) + QLatin1Char('/') + QString::fromLatin1(i.file);
}

bool isFile(const QString& path) {
    const QFileInfo fi(path);
    return fi.exists() && fi.isFile();
}

// The readiness bound: a file that is not larger than the model's minimum is incomplete.
bool isComplete(const QString& path, SmartLocalModel model) {
    const QFileInfo fi(path);
    return fi.isFile() && fi.size() > info(model).minimumSize;
}

} // namespace

QString SmartLocalAssets::runtimeURL() const {
    return m_bundle.resourcePath(QLatin1String(runtimeFolder) + QStringLiteral("/llama-cli"));
}

QString SmartLocalAssets::serverURL() const {
    return m_bundle.resourcePath(QLatin1String(runtimeFolder) + QStringLiteral("/llama-server"));
}

QString SmartLocalAssets::modelURL(SmartLocalModel model) const {
    // A truncated bundle file must not hide a complete installed copy.
    const QString bundled = m_bundle.modelsPath() + QLatin1Char('/') + relativeModelPath(model);
    if (isComplete(bundled, model))
        return bundled;
    if (info(model).inVerifiedCoreStore) {
        // The lock is held only while reading the runtime's state, not while testing the file.
        if (const auto folder = DirectCoreModelRuntime::sharedVerifiedSetFolder()) {
            const QString candidate = *folder + QLatin1Char('/') + relativeModelPath(model);
            if (isFile(candidate))
                return candidate;
        }
    }
    return XdgPaths::applicationSupport() + QStringLiteral("/HLV/Models/") + relativeModelPath(model);
}

bool SmartLocalAssets::isRuntimeReady() const {
    const QFileInfo server(serverURL());
    return server.isFile() && server.isExecutable();
}

bool SmartLocalAssets::isReady(SmartLocalModel model) const {
    if (!isRuntimeReady())
        return false;
    const QFileInfo file(modelURL(model));
    const qint64 size = file.exists() ? file.size() : 0;
    return size > info(model).minimumSize;
}

} // namespace hlv
