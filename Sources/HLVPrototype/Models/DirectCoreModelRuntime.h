#pragma once

#include "HLVPrototype/Models/DirectCoreModelStore.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace hlv {

class NotificationCenter;

// Process-wide owner of the verified core-model store: decides when its migration runs, runs
// at most one at a time however many callers ask, remembers whether the verified set is
// usable and posts the model-inventory notification after every migration it ran.
class DirectCoreModelRuntime {
public:
    // The token asks the migration to end early: the runtime is going away.
    using Migration =
        std::function<DirectCoreModelStore::MigrationResult(const DirectCoreModelStore&, std::stop_token)>;

    // `migration` runs on a worker thread of the runtime (the app passes the store's
    // migrateUsingClone); `center` receives the inventory notification.
    DirectCoreModelRuntime(std::optional<DirectCoreModelStore> store, Migration migration,
                           NotificationCenter& center);
    // Stops a running migration and waits for it to end (it stops before its next file); a
    // caller still waiting then gets false and nothing is posted.
    ~DirectCoreModelRuntime();
    DirectCoreModelRuntime(const DirectCoreModelRuntime&) = delete;
    DirectCoreModelRuntime& operator=(const DirectCoreModelRuntime&) = delete;

    // The instance the application object installed; a destroyed runtime uninstalls itself.
    static DirectCoreModelRuntime& shared();
    static void install(DirectCoreModelRuntime* runtime);
    // The installed runtime's verified set folder; none while no runtime is installed.
    static std::optional<QString> sharedVerifiedSetFolder();

    // Set once at construction; read without the lock.
    const std::optional<DirectCoreModelStore>& store() const { return m_store; }

    // Runs the migration when the set is not known to be verified (or always with `refresh`),
    // joining one that already runs; returns whether the set is verified. False without a store.
    QCoro::Task<bool> ensureReady(bool refresh);

    // At launch: migrates unless the speech model already works from the bundle and something
    // sits at the set folder's path. Returns at once.
    void startOnLaunch(bool bundledASRReady);

    struct Snapshot {
        bool verified = false;
        std::optional<DirectCoreModelStore> store;
    };
    // `verified` and `store`, read under the lock.
    Snapshot snapshot() const;
    // The verified set's folder, when the set is verified and there is a store.
    std::optional<QString> verifiedSetFolder() const;

private:
    struct State;
    static QCoro::Task<bool> ensureReady(std::shared_ptr<State> state, bool refresh);
    static QCoro::Task<void> launch(std::shared_ptr<State> state, bool bundledASRReady);

    const std::optional<DirectCoreModelStore> m_store;
    // Shared with running coroutines, so a late resumption never touches a destroyed runtime.
    std::shared_ptr<State> m_state;
};

} // namespace hlv
