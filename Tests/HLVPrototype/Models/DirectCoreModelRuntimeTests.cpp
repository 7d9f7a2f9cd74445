/*
 * Checks how a runtime turns one model migration into a shared yes-or-no answer, a verified folder
 * and a change notification. Most tests swap the migration for a scripted one that can be held
 * open and counts its runs, so sharing, repeating and skipping show up as numbers. The last two
 * drive real store migrations over small temporary files. Calls are coroutines whose answers
 * arrive while the test pumps events, so a test waits for a condition before it reads a count. The
 * notification count lasts for a whole test and adds up over the runtimes made in it.
 */
#include "HLVPrototype/Models/DirectCoreModelRuntime.h"
#include "HLVPrototype/Models/Files/ModelFileVerifier.h"
#include "HLVPrototype/Models/Files/ModelInventory.h"
#include "ModelTestFiles.h"

#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Util/InstalledInstance.h"
#include "TestSupport/TestHelpers.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace hlv;
using namespace hlv::test;
using Result = DirectCoreModelStore::MigrationResult;

namespace {

// A migration that counts its runs and, while held, waits until released.
class ScriptedMigration {
public:
    // Read as a run ends, so tests change it between awaited calls, when no run is in progress.
    Result result = Result::migrated;

    DirectCoreModelRuntime::Migration function() {
        // Captures this, so the script must outlive a runtime that may call it. The stop token is
        // ignored: a held run ends through release() alone.
        return [this](const DirectCoreModelStore&, std::stop_token) {
            std::unique_lock lock(m_lock);
            ++m_runs;
            m_changed.notify_all();
            // Waiting gives up the lock, which lets runs() and release() be called while a run is
            // held.
            m_changed.wait(lock, [this] { return !m_held; });
            return result;
        };
    }
    void hold() {
        std::lock_guard lock(m_lock);
        m_held = true;
    }
    void release() {
        std::lock_guard lock(m_lock);
        m_held = false;
        m_changed.notify_all();
    }
    // Counts runs started, not finished: it already reads 1 while the first run is held.
    int runs() const {
        std::lock_guard lock(m_lock);
        return m_runs;
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    int m_runs = 0;
    bool m_held = false;
};

class DirectCoreModelRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        observation =
            center.addObserver(QLatin1String(kModelInventoryDidChange), [this](const Notification& n) {
                EXPECT_EQ(n.object, nullptr);
                ++notifications;
            });
    }
    // Each call builds a new store over the same folders, so paths taken from two of them compare
    // equal. The single artifact is never written to the bundle, as scripted runs don't look at
    // the store.
    DirectCoreModelStore store() const {
        return DirectCoreModelStore(dir.path() + QStringLiteral("/bundle"),
                                    dir.path() + QStringLiteral("/store"),
                                    {{QStringLiteral("a.bin"), sha256Hex(QByteArray("a")), 1}});
    }
    // Starts a call; the result lands in `out` when it ends.
    static QCoro::Task<void> call(DirectCoreModelRuntime& runtime, bool refresh, std::optional<bool>& out) {
        // Until the call ends, out stays empty, which tells a pending call from one that answered
        // false. The runtime and out are held by reference and must stay alive until then.
        out = co_await runtime.ensureReady(refresh);
    }

    QTemporaryDir dir;
    NotificationCenter center;
    // Declared after center, so it is destroyed before the center it was obtained from.
    ObserverToken observation;
    int notifications = 0;
    ScriptedMigration migration;
};

} // namespace

TEST_F(DirectCoreModelRuntimeTest, ConcurrentCallersShareOneMigrationAndOneNotification) {
    DirectCoreModelRuntime runtime(store(), migration.function(), center);
    migration.hold();
    std::optional<bool> first, second, joining;
    auto a = call(runtime, false, first);
    auto b = call(runtime, false, second);
    // Makes sure the run is under way before the refresh is made; otherwise the refresh would not
    // be tested as a late arrival.
    ASSERT_TRUE(pumpUntil([&] { return migration.runs() == 1; }));
    // A refresh that arrives while the migration runs joins it.
    auto c = call(runtime, true, joining);
    migration.release();
    ASSERT_TRUE(pumpUntil([&] { return first && second && joining; }));
    // A wrongly started second run or a second notification could still be on its way, so events
    // get one more pass before the counts are checked.
    EXPECT_FALSE(pumpUntil([&] { return migration.runs() > 1 || notifications > 1; }, kOnePass));
    EXPECT_EQ(migration.runs(), 1);
    EXPECT_TRUE(*first);
    EXPECT_TRUE(*second);
    EXPECT_TRUE(*joining);
    EXPECT_EQ(notifications, 1);
    EXPECT_TRUE(runtime.snapshot().verified);
    EXPECT_EQ(runtime.verifiedSetFolder(), store().setFolder());
}

TEST_F(DirectCoreModelRuntimeTest, VerifiedSetAnswersAtOnceUnlessRefreshed) {
    DirectCoreModelRuntime runtime(store(), migration.function(), center);
    EXPECT_TRUE(await(runtime.ensureReady(false)));
    EXPECT_EQ(migration.runs(), 1);
    EXPECT_EQ(notifications, 1);

    EXPECT_TRUE(await(runtime.ensureReady(false)));
    EXPECT_EQ(migration.runs(), 1);
    EXPECT_EQ(notifications, 1);

    // A refresh that fails takes the verified state back and still notifies.
    migration.result = Result::failed;
    // Refreshing runs the migration even though the set is verified, taking the count from 1 to 2.
    EXPECT_FALSE(await(runtime.ensureReady(true)));
    EXPECT_EQ(migration.runs(), 2);
    EXPECT_EQ(notifications, 2);
    EXPECT_FALSE(runtime.verifiedSetFolder().has_value());

    migration.result = Result::alreadyVerified;
    // No refresh is asked for, yet the migration runs a third time, because the failure left
    // nothing verified. A result of alreadyVerified counts as success and notifies just as
    // migrated does.
    EXPECT_TRUE(await(runtime.ensureReady(false)));
    EXPECT_EQ(migration.runs(), 3);
    EXPECT_EQ(notifications, 3);
}

TEST_F(DirectCoreModelRuntimeTest, WithoutAStoreNothingRuns) {
    DirectCoreModelRuntime runtime(std::nullopt, migration.function(), center);
    // Even a refresh answers false at once when there is no store to migrate.
    EXPECT_FALSE(await(runtime.ensureReady(true)));
    runtime.startOnLaunch(false);
    EXPECT_FALSE(pumpUntil([&] { return migration.runs() > 0 || notifications > 0; }, kOnePass));
    EXPECT_EQ(migration.runs(), 0);
    EXPECT_EQ(notifications, 0);
    EXPECT_FALSE(runtime.verifiedSetFolder().has_value());
}

TEST_F(DirectCoreModelRuntimeTest, LaunchSkipsTheMigrationOnlyWhenTheBundleWorksAndASetFolderExists) {
    struct Case {
        bool bundledASRReady;
        bool setFolderExists;
        int runs;
    };
    // One row of four skips the run: a working bundle with a set folder present. Either one
    // missing gives one run.
    const Case cases[] = {{true, true, 0}, {true, false, 1}, {false, true, 1}, {false, false, 1}};
    for (const auto& c : cases) {
        // The first row leaves a.bin in the set folder; without this clearing, the second row
        // would not start with the folder absent.
        QDir(store().storeRoot()).removeRecursively();
        // Something (even a set that would not verify) at the set folder's path.
        if (c.setFolderExists)
            writeFile(store().setFolder() + QStringLiteral("/a.bin"), "wrong");
        // A new script per row starts its count at 0, and being declared before the runtime it
        // outlives it.
        ScriptedMigration local;
        DirectCoreModelRuntime runtime(store(), local.function(), center);
        // Earlier rows have already notified, so each row compares against the count at its own
        // start.
        const int before = notifications;
        runtime.startOnLaunch(c.bundledASRReady);
        if (c.runs) {
            // Waits for the notification rather than the run count, which goes up before the
            // migration has finished.
            ASSERT_TRUE(pumpUntil([&] { return notifications == before + 1; }));
        } else {
            EXPECT_FALSE(pumpUntil([&] { return local.runs() > 0 || notifications > before; }, kOnePass));
        }
        EXPECT_EQ(local.runs(), c.runs) << c.bundledASRReady << c.setFolderExists;
    }
}

TEST_F(DirectCoreModelRuntimeTest, SharedIsTheInstalledInstance) {
    EXPECT_EQ(InstalledInstance<DirectCoreModelRuntime>::find(), nullptr);
    {
        DirectCoreModelRuntime runtime(store(), migration.function(), center);
        // Installing takes a plain pointer to a local; once the runtime's scope ends, the lookup
        // must give null again rather than a dangling pointer.
        DirectCoreModelRuntime::install(&runtime);
        EXPECT_EQ(InstalledInstance<DirectCoreModelRuntime>::find(), &runtime);
    }
    EXPECT_EQ(InstalledInstance<DirectCoreModelRuntime>::find(), nullptr);
}

TEST_F(DirectCoreModelRuntimeTest, RealStoreMigrationThroughTheRuntime) {
    const QString bundle = dir.path() + QStringLiteral("/bundle");
    const QByteArray bytes = contentsFor(QStringLiteral("weights"), 4096);
    writeFile(bundle + QStringLiteral("/parakeet-tdt-0.6b-v3/w.bin"), bytes);
    // A copy stands in for the clone the test folders' file system may not offer.
    DirectCoreModelStore real(bundle, dir.path() + QStringLiteral("/store"),
                              {{QStringLiteral("parakeet-tdt-0.6b-v3/w.bin"), sha256Hex(bytes), 4096}},
                              &ModelFileVerifier::cloneOrCopyFile);
    DirectCoreModelRuntime runtime(
        real, [](const DirectCoreModelStore& s, std::stop_token stop) { return s.migrateUsingClone(stop); },
        center);
    ASSERT_TRUE(await(runtime.ensureReady(false)));
    EXPECT_EQ(readFile(*runtime.verifiedSetFolder() + QStringLiteral("/parakeet-tdt-0.6b-v3/w.bin")), bytes);
    EXPECT_EQ(notifications, 1);
}

// Quitting while the migration runs: the runtime's end stops it before its next file and waits
// only for that, instead of the app waiting for every file to be copied and hashed.
TEST_F(DirectCoreModelRuntimeTest, GoingAwayStopsARunningMigrationAtTheNextFile) {
    const QString bundle = dir.path() + QStringLiteral("/bundle");
    std::vector<DirectCoreModelStore::Artifact> artifacts;
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
        const QByteArray bytes = contentsFor(QLatin1String(name), 4096);
        writeFile(bundle + QLatin1Char('/') + QLatin1String(name), bytes);
        artifacts.push_back({QLatin1String(name), sha256Hex(bytes), 4096});
    }
    // The first clone lasts until the runtime asks the migration to stop (or the test gives up).
    std::mutex lock;
    std::condition_variable changed;
    std::optional<std::stop_token> token;
    bool stopSeen = false, released = false;
    // Atomic because the test polls it while the migration is inside the clone function.
    std::atomic<int> clones = 0;
    const DirectCoreModelStore real(bundle, dir.path() + QStringLiteral("/store"), artifacts,
                                    [&](const QString& source, const QString& destination) {
                                        if (++clones == 1) {
                                            // Registered before the lock is taken: a stop that
                                            // came first runs the callback right here.
                                            std::stop_callback wake(*token, [&] {
                                                // Taking the lock before notifying keeps the wake-up
                                                // from falling between the waiter's check of its
                                                // condition and its sleep, where it would be lost.
                                                std::lock_guard inner(lock);
                                                changed.notify_all();
                                            });
                                            // Declared after the stop callback, so it unlocks
                                            // first. The callback's destructor waits for a
                                            // callback running on another thread, which may itself
                                            // need this lock.
                                            std::unique_lock held(lock);
                                            changed.wait(held,
                                                         [&] { return token->stop_requested() || released; });
                                            // Records which condition ended the wait: true means a
                                            // stop was requested, not merely that the test
                                            // released it.
                                            stopSeen = token->stop_requested();
                                        }
                                        // The file in progress is still copied after a stop; the
                                        // stop takes effect before the second file, so the clone
                                        // count stays at 1.
                                        return ModelFileVerifier::cloneOrCopyFile(source, destination);
                                    });
    std::optional<bool> outcome;
    // Lives outside the runtime's block, so the waiting coroutine survives the runtime and can
    // still receive its answer.
    std::optional<QCoro::Task<void>> waiting;
    {
        DirectCoreModelRuntime runtime(
            real,
            [&](const DirectCoreModelStore& s, std::stop_token stop) {
                {
                    std::lock_guard held(lock);
                    // Stored before the migration starts, since the clone function dereferences it
                    // on its first call.
                    token = stop;
                }
                return s.migrateUsingClone(stop);
            },
            center);
        waiting = call(runtime, false, outcome);
        // The first clone must have begun before the block ends, because leaving the block
        // destroys the runtime and that is the stop being tested.
        ASSERT_TRUE(pumpUntil([&] { return clones.load() == 1; }));
    }
    {
        std::lock_guard held(lock);
        // The runtime is already gone here and released is still false, so a true value shows that
        // its destruction ended the wait.
        EXPECT_TRUE(stopSeen);
        released = true;
        changed.notify_all();
    }
    EXPECT_EQ(clones.load(), 1);
    EXPECT_FALSE(QFileInfo::exists(real.setFolder()));
    // The stopped migration must leave no partial set behind. Names starting with a dot count as
    // hidden on Unix, so without the Hidden filter leftovers would go unnoticed.
    EXPECT_TRUE(QDir(real.storeRoot())
                    .entryList({QStringLiteral(".staging-*")}, QDir::AllEntries | QDir::Hidden)
                    .isEmpty());
    // The caller still waiting hears false; nothing is posted for a runtime that has gone.
    ASSERT_TRUE(pumpUntil([&] { return outcome.has_value(); }));
    EXPECT_FALSE(*outcome);
    EXPECT_EQ(notifications, 0);
}
