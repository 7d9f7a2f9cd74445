#include "HLVPrototype/Models/DirectCoreModelRuntime.h"

#include "HLVPlatform/Paths/XdgPaths.h"
#include "HLVPlatform/Util/InstalledInstance.h"

namespace hlv {

QString DirectCoreModelStore::defaultStoreRoot() {
    return XdgPaths::applicationSupport() + QStringLiteral("/HLV/DirectCoreModels");
}

DirectCoreModelRuntime& DirectCoreModelRuntime::shared() {
    return InstalledInstance<DirectCoreModelRuntime>::get();
}

void DirectCoreModelRuntime::install(DirectCoreModelRuntime* runtime) {
    InstalledInstance<DirectCoreModelRuntime>::install(runtime);
}

std::optional<QString> DirectCoreModelRuntime::sharedVerifiedSetFolder() {
    if (const DirectCoreModelRuntime* runtime = InstalledInstance<DirectCoreModelRuntime>::find())
        return runtime->verifiedSetFolder();
    return std::nullopt;
}

DirectCoreModelRuntime::Snapshot DirectCoreModelRuntime::snapshot() const {
    std::lock_guard lock(m_lock);
    return {m_verified, m_store};
}

std::optional<QString> DirectCoreModelRuntime::verifiedSetFolder() const {
    const auto s = snapshot();
    if (!s.verified || !s.store)
        return std::nullopt;
    return s.store->storeRoot + QLatin1Char('/') + s.store->modelSetID;
}

void DirectCoreModelRuntime::set(bool verified, std::optional<DirectCoreModelStore> store) {
    std::lock_guard lock(m_lock);
    m_verified = verified;
    m_store = std::move(store);
}

} // namespace hlv
