/*
 * Runs the core-model migration on a private thread pool and lets callers await its outcome as
 * coroutines. A call either returns the remembered result, joins the running job or starts one,
 * with that choice made under a single lock. The first caller to resume records the outcome and
 * posts the notification. Everything a coroutine needs sits in the shared State, which can outlive
 * the runtime, so code resuming after destruction checks the stop request before it uses the
 * notification centre.
 */
#include "HLVPrototype/Models/DirectCoreModelRuntime.h"

#include "HLVPrototype/Models/Files/ModelFileVerifier.h"
#include "HLVPrototype/Models/Files/ModelInventory.h"

#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Util/InstalledInstance.h"

#include <QCoroFuture>
#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <mutex>

namespace hlv {

struct DirectCoreModelRuntime::State {
    std::optional<DirectCoreModelStore> store;
    Migration migration;
    NotificationCenter* center = nullptr;

    // Guards verified, inFlight and nextID. The store, migration and centre are set in the
    // constructor and afterwards read without it.
    mutable std::mutex lock;
    bool verified = false;
    struct InFlight {
        quint64 id;
        QFuture<bool> task;
    };
    // Stays set until a waiting caller records the result, so it can outlast the job itself.
    std::optional<InFlight> inFlight;
    quint64 nextID = 1;

    // Requested when the runtime goes: no new migration starts, a running one ends early.
    std::stop_source stop;
    // The runtime's own, not Qt's global pool, which the application waits for at its end.
    QThreadPool workers;
};

DirectCoreModelRuntime::DirectCoreModelRuntime(std::optional<DirectCoreModelStore> store, Migration migration,
                                               NotificationCenter& center)
    : m_store(store), m_state(std::make_shared<State>()) {
    m_state->store = std::move(store);
    m_state->migration = std::move(migration);
    m_state->center = &center;
}

DirectCoreModelRuntime::~DirectCoreModelRuntime() {
    if (InstalledInstance<DirectCoreModelRuntime>::find() == this)
        install(nullptr);
    // The stop request must precede the wait, or the destructor would block for the whole
    // remaining migration.
    m_state->stop.request_stop();
    m_state->workers.waitForDone();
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

QCoro::Task<bool> DirectCoreModelRuntime::ensureReady(bool refresh) {
    return ensureReady(m_state, refresh);
}

QCoro::Task<bool> DirectCoreModelRuntime::ensureReady(std::shared_ptr<State> state, bool refresh) {
    if (!state->store)
        co_return false;

    std::optional<State::InFlight> taken;
    {
        std::lock_guard lock(state->lock);
        if (state->stop.stop_requested())
            co_return false;
        // A refresh that arrives during a run joins that run and does not queue a second one.
        if (state->inFlight) {
            taken = state->inFlight;
        } else if (!state->verified || refresh) {
            // A copy of the store and the migration, so the job owns everything it touches.
            auto job = [store = *state->store, migration = state->migration, stop = state->stop.get_token()] {
                // Both alreadyVerified and migrated count as ready.
                return migration(store, stop) != DirectCoreModelStore::MigrationResult::failed;
            };
            state->inFlight = State::InFlight{state->nextID++, QtConcurrent::run(&state->workers, job)};
            taken = state->inFlight;
        }
    }
    if (!taken)
        co_return true;

    QFuture<bool> task = taken->task;
    const bool value = co_await task;
    // The runtime has gone, and the notification's centre may have gone with it.
    if (state->stop.stop_requested())
        co_return false;

    bool finishedHere = false;
    {
        std::lock_guard lock(state->lock);
        // If two callers await job 1, the first to resume records its value and clears the slot.
        // The second then finds the slot empty, or holding job 2, and must neither overwrite that
        // state nor post again.
        if (state->inFlight && state->inFlight->id == taken->id) {
            state->verified = value;
            state->inFlight.reset();
            finishedHere = true;
        }
    }
    // Exactly one notification per migration that ran, whatever its outcome.
    if (finishedHere)
        state->center->post(QLatin1String(kModelInventoryDidChange));

    // Read afresh, since the lock was released: the answer is the latest recorded state, which a
    // newer job may have changed.
    std::lock_guard lock(state->lock);
    co_return state->verified;
}

void DirectCoreModelRuntime::startOnLaunch(bool bundledASRReady) {
    // Eagerly started; dropping the task object lets it run on to its end.
    auto task = launch(m_state, bundledASRReady);
    Q_UNUSED(task);
}

QCoro::Task<void> DirectCoreModelRuntime::launch(std::shared_ptr<State> state, bool bundledASRReady) {
    if (!state->store)
        co_return;
    // This only tests for existence. Skipping leaves verified false, so verifiedSetFolder()
    // returns nothing until a later ensureReady() succeeds.
    if (bundledASRReady && ModelFileVerifier::exists(state->store->setFolder()))
        co_return;
    co_await ensureReady(state, false);
}

DirectCoreModelRuntime::Snapshot DirectCoreModelRuntime::snapshot() const {
    std::lock_guard lock(m_state->lock);
    return {m_state->verified, m_store};
}

std::optional<QString> DirectCoreModelRuntime::verifiedSetFolder() const {
    const Snapshot s = snapshot();
    if (!s.verified || !s.store)
        return std::nullopt;
    return s.store->setFolder();
}

} // namespace hlv
