#pragma once

#include <QString>

#include <mutex>
#include <optional>

namespace hlv {

// The verified copy of the models shipped with the complete edition.
struct DirectCoreModelStore {
    QString storeRoot;  // Application Support + "HLV/DirectCoreModels"
    QString modelSetID; // "direct-core-" + 16 lower-case hexadecimal digits

    static QString defaultStoreRoot();
};

// Process-wide state of that copy. Readers take the lock only for the moment they read
// `verified` and `store`.
class DirectCoreModelRuntime {
public:
    // The instance the application object installed.
    static DirectCoreModelRuntime& shared();
    static void install(DirectCoreModelRuntime* runtime);
    // The installed runtime's verified set folder; none while no runtime is installed.
    static std::optional<QString> sharedVerifiedSetFolder();

    struct Snapshot {
        bool verified = false;
        std::optional<DirectCoreModelStore> store;
    };
    Snapshot snapshot() const;
    // The verified set's folder, when the copy is verified and there is a store.
    std::optional<QString> verifiedSetFolder() const;

    void set(bool verified, std::optional<DirectCoreModelStore> store);

private:
    mutable std::mutex m_lock;
    bool m_verified = false;
    std::optional<DirectCoreModelStore> m_store;
};

} // namespace hlv
