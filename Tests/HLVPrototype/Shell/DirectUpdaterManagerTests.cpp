/*
 * Checks how the updater is configured and how a launch settles an earlier install, with real
 * bundles in temporary folders, a scripted engine and a virtual clock. The first tests ask the
 * static helpers which builds may take compact updates. The next ones lay out bundles and journals
 * on disk, make a manager as a launch would, and advance the clock across the settling time to see
 * what stays and what goes. The fixture at the end captures the engine and its delegate, so its
 * tests play the engine's callbacks by hand and read the resulting status.
 */
#include "DirectUpdaterInfo.h"
#include "HLVInstall/BundleSwap.h"
#include "HLVPlatform/Defaults/UserDefaults.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVPrototype/Models/DirectCoreModelRuntime.h"
#include "HLVPrototype/Shell/Services/DirectUpdaterManager.h"
#include "HLVUpdater/ScriptedUpdateEngine.h"
#include "TestSupport/BundleFileList.h"
#include "TestSupport/TestHelpers.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QDir>
#include <cstring>

namespace hlv {
namespace {

using Kind = UpdatePresentation::Status::Kind;

// The build is a QVariant so a test can pass a string, a number or nothing; its type reaches the
// manager unchanged, and the type matters there.
QVariantMap updaterInfo(const QString& edition, const QVariant& build) {
    QVariantMap info = test::directUpdaterInfo();
    info["HLVEdition"] = edition;
    // An invalid variant leaves the key out altogether, which is a different case from a key that
    // holds an empty string.
    if (build.isValid())
        info["CFBundleVersion"] = build;
    return info;
}

// QCoro tasks start at once and nothing here suspends, so the answer is there as soon as the call
// returns.
QCoro::Task<bool> ready() {
    co_return true;
}

// A bundle at `root` below `dir` as an install leaves it: its info, its program and its file list.
void makeBundle(const QTemporaryDir& dir, const QString& root) {
    for (const QString& relative :
         {root + QStringLiteral("/Info.json"), root + QStringLiteral("/bin/HLVPrototype")}) {
        // QFile creates the file but not its parent folders, so they have to exist before the open
        // below.
        QDir().mkpath(QFileInfo(dir.filePath(relative)).path());
        QFile file(dir.filePath(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("{}");
    }
    // The list comes last, once the bundle's files exist. A file added after it counts as foreign
    // to the app, which is what the shared folder test relies on. The ASSERTs leave only this
    // function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(test::writeBundleFileList(dir.filePath(root)));
}

// A lite build's manager for the bundle at `bundlePath`, with an engine that does nothing unasked.
std::unique_ptr<DirectUpdaterManager> liteManager(UserDefaults& defaults, Scheduler& mainLoop,
                                                  const QString& bundlePath) {
    // The two empty arguments stand where the fixture below passes the model set ID and the
    // eligibility check; a lite build gets no compact channel, so these tests give neither. The
    // manager goes on using the scheduler after this returns, so callers declare the scheduler
    // first and it is destroyed last.
    return DirectUpdaterManager::make(
        {updaterInfo("lite", "120"),
         defaults,
         mainLoop,
         [](UpdateEngineDelegate&) { return std::make_unique<test::ScriptedUpdateEngine>(); },
         {},
         {},
         bundlePath});
}

// The channel carries the model set's ID, here "set-beef", and has to be absent for every build
// that may not take compact updates.
TEST(DirectUpdaterManager, CompactUpdatesOnlyForTheCompleteEditionFromBuild115) {
    const QString setID = QStringLiteral("set-") + QString::number(0xbeef, 16);
    const auto modelSetID = [setID] { return setID; };
    struct Case {
        const char* edition;
        QVariant build;
        bool compact;
    };
    // The edges are 114, refused, and 115, the first build accepted. A signed "+116" still reads
    // as a whole number, while "1.2" and "" do not. The bare 200 is high enough but is a number
    // and not a string, so it is refused like a missing build.
    const Case cases[] = {
        {"lite", "200", false},          {"development", "200", false}, {"complete", "114", false},
        {"complete", "115", true},       {"complete", "+116", true},    {"complete", "1.2", false},
        {"complete", QVariant(), false}, {"complete", 200, false},      {"complete", "", false},
    };
    for (const Case& c : cases) {
        const auto compact = DirectUpdaterManager::compactConfiguration(updaterInfo(c.edition, c.build),
                                                                        modelSetID, [] { return ready(); });
        // Channel and eligibility come as a pair: a build that gets the channel also gets the
        // check that guards it, and a refused build gets neither.
        EXPECT_EQ(compact.channel, c.compact ? std::optional(setID) : std::nullopt)
            << c.edition << " " << c.build.toString().toStdString();
        EXPECT_EQ(static_cast<bool>(compact.eligibility), c.compact);
    }
}

// A cached answer would let a cycle go ahead on models that have been removed since, so the count
// has to rise with each call.
TEST(DirectUpdaterManager, CompactEligibilityVerifiesTheModelSetAfreshEachCycle) {
    QTemporaryDir dir;
    NotificationCenter center;
    int verifications = 0;
    auto result = DirectCoreModelStore::MigrationResult::alreadyVerified;
    // The verifier captures the count and the result by reference, so changing `result` later
    // changes what the next verification reports without building a new runtime.
    DirectCoreModelRuntime runtime(
        DirectCoreModelStore(dir.filePath(QStringLiteral("bundle")), dir.filePath(QStringLiteral("store")),
                             {}),
        [&](const DirectCoreModelStore&, std::stop_token) {
            ++verifications;
            return result;
        },
        center);
    const auto eligibility = DirectUpdaterManager::coreModelsVerified(&runtime);
    EXPECT_TRUE(test::await(eligibility()));
    EXPECT_EQ(verifications, 1);
    // The set was verified once; a later cycle still looks again, and sees it gone.
    result = DirectCoreModelStore::MigrationResult::failed;
    EXPECT_FALSE(test::await(eligibility()));
    EXPECT_EQ(verifications, 2);

    // With no store there is nothing to verify, and the answer is false; the empty verifier is
    // never needed for that.
    DirectCoreModelRuntime withoutStore(std::nullopt, {}, center);
    EXPECT_FALSE(test::await(DirectUpdaterManager::coreModelsVerified(&withoutStore)()));
}

TEST(DirectUpdaterManager, ABundleCopiedIntoASharedFolderMayNotReplaceItself) {
    QTemporaryDir dir;
    // Makes an empty file and its parent folders; the names decide this test, not the contents.
    const auto touch = [&](const QString& relative) {
        QDir().mkpath(QFileInfo(dir.filePath(relative)).path());
        QFile file(dir.filePath(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    };
    touch(QStringLiteral("Halvane/Info.json"));
    touch(QStringLiteral("Halvane/bin/HLVPrototype"));
    ASSERT_TRUE(test::writeBundleFileList(dir.filePath(QStringLiteral("Halvane"))));
    InMemoryUserDefaults defaults;
    VirtualScheduler mainLoop;
    const auto make = [&](const QString& bundlePath) { return liteManager(defaults, mainLoop, bundlePath); };
    // The control case: a folder that holds just what its file list names may replace itself, so
    // the refusal further down comes from the extra entry alone.
    auto own = make(dir.filePath(QStringLiteral("Halvane")));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->installRefusal(), std::nullopt);

    // The same app copied flat into ~/.local beside the user's other files.
    touch(QStringLiteral("local/Info.json"));
    touch(QStringLiteral("local/bin/HLVPrototype"));
    ASSERT_TRUE(test::writeBundleFileList(dir.filePath(QStringLiteral("local"))));
    // Created after the file list was written, so it is in the folder but not on the list.
    // Replacing the whole folder would take this file with it.
    touch(QStringLiteral("local/share/history.sealed"));
    auto shared = make(dir.filePath(QStringLiteral("local")));
    ASSERT_TRUE(shared);
    // The manager is still made for such a folder; only installing is refused. The message names
    // the top entry, "share", and not the file inside it.
    ASSERT_TRUE(shared->installRefusal());
    EXPECT_EQ(*shared->installRefusal(),
              QStringLiteral(
                  "This copy of Halvane cannot update itself: its folder %1 holds more than the app "
                  "(“share” is not part of it). Move the app's folder to a place of its own, then update.")
                  .arg(dir.filePath(QStringLiteral("local"))));
}

// The installer was killed after the swap and before the new version settled, and it left the
// reason of an earlier failure: the next launch (the new version) keeps the old copy until it has
// run for the settling time, then finishes the swap, and shows the reason once.
TEST(DirectUpdaterManager, TheLaunchAfterAnInstallCutShortFinishesItAndShowsAFailureOnce) {
    QTemporaryDir dir;
    for (const QString& root : {QStringLiteral("Halvane"), QStringLiteral(".Halvane.update-Ab12Cd/bundle")}) {
        ASSERT_NO_FATAL_FAILURE(makeBundle(dir, root));
    }
    // The swap functions take paths as encoded byte strings, so the Qt path goes through
    // encodeName here and back through decodeName when the manager is made.
    const std::string bundle = QFile::encodeName(dir.filePath(QStringLiteral("Halvane"))).toStdString();
    const std::string aside =
        QFile::encodeName(dir.filePath(QStringLiteral(".Halvane.update-Ab12Cd/bundle"))).toStdString();
    {
        // The inner block ends the Journal object's life before the launch. Its file stays on
        // disk, while its lock is let go, so the manager finds a journal that nobody holds. The
        // aside path must exist by now, since its identity is dereferenced.
        auto journal = bundle_swap::Journal::begin(bundle, *bundle_swap::identityOf(aside), aside);
        ASSERT_TRUE(journal); // left behind, as by a killed installer
    }
    bundle_swap::writeFailure(bundle, "the new version did not report that it started");

    InMemoryUserDefaults defaults;
    VirtualScheduler mainLoop;
    const auto make = [&] {
        return liteManager(defaults, mainLoop, QFile::decodeName(QByteArray::fromStdString(bundle)));
    };
    // The failure and the journal have to be on disk before this line, because making the manager
    // stands for the launch that reads them.
    auto manager = make();
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->lastInstallFailure(),
              QStringLiteral("the new version did not report that it started"));
    // The staging folder and the journal begin with a dot, so QDir::Hidden is needed to see them.
    // QDir sorts by name, which lets the tests compare the whole list at once.
    const auto beside = [&] {
        return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    };
    // Stops 100 ms short of the settling time, and the second advance covers exactly the rest.
    // Together they show that the cleanup happens at the limit and not before.
    mainLoop.advance(DirectUpdaterManager::settleTime - std::chrono::milliseconds(100));
    EXPECT_EQ(beside(), (QStringList{".Halvane.update-Ab12Cd", ".Halvane.update-journal", "Halvane"}))
        << "the old copy stays while the new version has not run for the settling time";
    mainLoop.advance(std::chrono::milliseconds(100));
    EXPECT_EQ(beside(), QStringList{"Halvane"})
        << "the old bundle, its staging folder and the journal are gone";
    // A second manager for the same bundle acts as the next launch. The first one already took the
    // reason, so none is left to show.
    EXPECT_EQ(make()->lastInstallFailure(), std::nullopt) << "shown at one launch only";
}

// A watcher (an installer or a launcher) held the journal when this version had run for its
// settling time, and went before it settled the version itself: the running version settles it
// as soon as the journal is free, and leaves alone a journal that appears after that.
TEST(DirectUpdaterManager, TheRunningVersionSettlesOnceItsWatcherLetsGoOfTheJournal) {
    QTemporaryDir dir;
    const QString staging = QStringLiteral(".Halvane.update-") + QString::number(0xE7F3A, 36);
    for (const QString& root : {QStringLiteral("Halvane"), staging + QStringLiteral("/bundle")}) {
        ASSERT_NO_FATAL_FAILURE(makeBundle(dir, root));
    }
    const std::string bundle = QFile::encodeName(dir.filePath(QStringLiteral("Halvane"))).toStdString();
    const std::string aside =
        QFile::encodeName(dir.filePath(staging + QStringLiteral("/bundle"))).toStdString();
    // Used twice: for the install being settled and, at the end, for a later one. The Journal
    // object dies with each call, so its lock is free again while the file remains.
    const auto leaveJournal = [&] {
        auto journal = bundle_swap::Journal::begin(bundle, *bundle_swap::identityOf(aside), aside);
        ASSERT_TRUE(journal); // left behind, as by a killed installer
    };
    leaveJournal();

    InMemoryUserDefaults defaults;
    VirtualScheduler mainLoop;
    auto manager = liteManager(defaults, mainLoop, QFile::decodeName(QByteArray::fromStdString(bundle)));
    ASSERT_TRUE(manager);
    const QString journal = QString::fromStdString(bundle_swap::journalPath(bundle));
    // A user's later start: its launcher takes the journal and watches this version.
    const int watcher = ::open(QFile::encodeName(journal).constData(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(watcher, 0);
    // A flock lock belongs to the open file and not to the process, so this descriptor keeps the
    // manager out although both live in one process. LOCK_NB makes the test fail instead of hang
    // if the journal were still held.
    ASSERT_EQ(::flock(watcher, LOCK_EX | LOCK_NB), 0);
    // Well past the settling time, so the manager has had its chance and found the journal taken.
    // Having run long enough does not entitle it to clean up under a watcher.
    mainLoop.advance(DirectUpdaterManager::settleTime + std::chrono::seconds(20));
    EXPECT_TRUE(QFile::exists(journal)) << "settled under a watcher that holds the journal";
    EXPECT_TRUE(QFileInfo::exists(dir.filePath(staging)));

    ::close(watcher); // the watcher is killed
    // Closing the only descriptor dropped the lock. One polling interval is then enough for the
    // waiting manager to notice and settle.
    mainLoop.advance(bundle_swap::lockPoll);
    const auto beside = [&] {
        return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    };
    EXPECT_EQ(beside(), QStringList{"Halvane"})
        << "the old bundle, its staging folder and the journal are gone";

    // Settled: a later install's journal is none of this version's business.
    ASSERT_NO_FATAL_FAILURE(makeBundle(dir, staging + QStringLiteral("/bundle")));
    // The same paths are in use again, so only the manager's memory of having settled keeps it
    // from removing this new journal and its bundle.
    leaveJournal();
    mainLoop.advance(std::chrono::seconds(10));
    EXPECT_TRUE(QFile::exists(journal));
    EXPECT_TRUE(QFileInfo::exists(dir.filePath(staging + QStringLiteral("/bundle"))));
}

// A journal that cannot be read (a symbolic link in its place) and the reason of a second
// install that another one overtook: the launch says what happened and which version runs, and
// once it has run for the settling time the journal is set aside, so sweeps and updates go on.
TEST(DirectUpdaterManager, AJournalThatCannotBeReadIsExplainedThenSetAside) {
    QTemporaryDir dir;
    // Only the folders are made, with no file list, as the notices tested here do not depend on
    // one.
    QDir().mkpath(dir.filePath(QStringLiteral("Halvane/bin")));
    const std::string bundle = QFile::encodeName(dir.filePath(QStringLiteral("Halvane"))).toStdString();
    const QString journal = QString::fromStdString(bundle_swap::journalPath(bundle));
    // The link's target is never created, so the journal path exists as a link but leads nowhere.
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("elsewhere")), journal));
    bundle_swap::writeFailure(bundle, bundle_swap::replacedMeanwhileReason);

    InMemoryUserDefaults defaults;
    VirtualScheduler mainLoop;
    auto manager = liteManager(defaults, mainLoop, QFile::decodeName(QByteArray::fromStdString(bundle)));
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->journalNotice(), QString::fromStdString(bundle_swap::unreadableJournalNotice(bundle)));
    // The notice about the journal and the reason of the failed install are separate, and one
    // launch can show both.
    EXPECT_EQ(manager->lastInstallFailure(), QString::fromLatin1(bundle_swap::replacedMeanwhileReason));
    EXPECT_FALSE(manager->lastInstallKeptPreviousVersion()) << "the other install's version runs";
    mainLoop.advance(DirectUpdaterManager::settleTime - std::chrono::milliseconds(100));
    // isSymLink looks at the link itself. QFile::exists would follow it to the missing target and
    // say false even while the link is still there.
    EXPECT_TRUE(QFileInfo(journal).isSymLink())
        << "kept while this version has not run for the settling time";
    mainLoop.advance(std::chrono::milliseconds(100));
    EXPECT_FALSE(QFileInfo(journal).isSymLink());
    // The link is moved and not deleted: it turns up under the name for unreadable journals, which
    // frees the usual path for the next install.
    EXPECT_TRUE(QFileInfo(QString::fromStdString(bundle_swap::unreadableJournalPath(bundle))).isSymLink());
}

// The app's folder went read-only while an update's trial was pending: the update section says
// the update can be neither finished nor undone, why, and what to do.
TEST(DirectUpdaterManager, AnUpdateThatCannotBeFinishedInAReadOnlyFolderIsExplained) {
    QTemporaryDir dir;
    // A folder of its own inside the temporary one, so that the mount below makes only the bundle
    // and its neighbours read-only.
    const QString root = dir.filePath(QStringLiteral("apps"));
    QDir().mkpath(root + QStringLiteral("/Halvane/bin"));
    QDir().mkpath(root + QStringLiteral("/.Halvane.update-Ab12Cd/bundle"));
    const std::string bundle = QFile::encodeName(root + QStringLiteral("/Halvane")).toStdString();
    const std::string aside =
        QFile::encodeName(root + QStringLiteral("/.Halvane.update-Ab12Cd/bundle")).toStdString();
    {
        // The journal has to be written while the folder still accepts writes, thus before the
        // mounts.
        auto journal = bundle_swap::Journal::begin(bundle, *bundle_swap::identityOf(aside), aside);
        ASSERT_TRUE(journal.has_value());
    }
    const QByteArray at = QFile::encodeName(root);
    // Binds the folder onto itself, which gives it a mount whose flags can change without touching
    // the rest of the file system. Without the right to mount, the test is skipped and not failed.
    if (::mount(at.constData(), at.constData(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "no read-only bind mount here (mounting needs root): " << std::strerror(errno);
    // Declared right after the first mount, so it also runs if the remount below fails. It is
    // destroyed after the manager and before the temporary folder, which could not be emptied
    // while read-only. MNT_DETACH unmounts even if something is still in use.
    struct Unmount {
        QByteArray at;
        ~Unmount() { ::umount2(at.constData(), MNT_DETACH); }
    } unmount{at};
    // Linux ignores the read-only flag on the call that creates a bind mount, so a second call has
    // to remount it.
    ASSERT_EQ(::mount(nullptr, at.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);

    InMemoryUserDefaults defaults;
    VirtualScheduler mainLoop;
    auto manager = liteManager(defaults, mainLoop, QFile::decodeName(QByteArray::fromStdString(bundle)));
    ASSERT_TRUE(manager);
    // The notice is there straight after the launch: the clock has not moved, and the user need
    // not wait for the settling time to learn of it.
    ASSERT_TRUE(manager->journalNotice().has_value());
    EXPECT_EQ(*manager->journalNotice(), QString::fromStdString(bundle_swap::cannotFinishNotice(bundle)));
    // The comparison above takes its text from the function under test, so these two lines check
    // that the words themselves give the cause and the way out.
    EXPECT_TRUE(manager->journalNotice()->contains(QStringLiteral("cannot be written")));
    EXPECT_TRUE(manager->journalNotice()->contains(QStringLiteral("the next start finishes it")));
}

// Captures what the manager hands to its engine factory. The manager owns the engine, so `engine`
// and `delegate` are good only while the manager made by the test is alive. The defaults and the
// scheduler belong to the fixture and outlive it.
class Manager : public ::testing::Test {
protected:
    std::unique_ptr<DirectUpdaterManager> make(const QVariantMap& info) {
        return DirectUpdaterManager::make({info, defaults, mainLoop,
                                           [this](UpdateEngineDelegate& d) {
                                               delegate = &d;
                                               ++enginesMade;
                                               auto made = std::make_unique<test::ScriptedUpdateEngine>();
                                               // Taken before ownership moves to the manager;
                                               // afterwards the test has no other way to reach the
                                               // engine.
                                               engine = made.get();
                                               return made;
                                           },
                                           [] { return QStringLiteral("set"); }, [] { return ready(); }});
    }

    InMemoryUserDefaults defaults;
    VirtualScheduler mainLoop;
    UpdateEngineDelegate* delegate = nullptr;
    test::ScriptedUpdateEngine* engine = nullptr;
    int enginesMade = 0;
};

// Each half spoils one value in an otherwise accepted configuration. The engine count stays 0
// because the refusal comes before the factory is called.
TEST_F(Manager, ARefusedConfigurationMeansNoUpdater) {
    QVariantMap info = updaterInfo("complete", "120");
    info["HLVDistributionChannel"] = "app-store";
    EXPECT_FALSE(make(info));
    info = updaterInfo("complete", "120");
    info["CFBundleIdentifier"] = "app.halvane.mac.development";
    EXPECT_FALSE(make(info));
    EXPECT_EQ(enginesMade, 0);
}

TEST_F(Manager, TheLaunchCheckReachesTheEngineOnlyWithConsent) {
    auto manager = make(updaterInfo("lite", "120"));
    ASSERT_TRUE(manager);
    manager->scheduledCheck();
    EXPECT_EQ(engine->informationChecks, 0) << "consent is off by default";
    EXPECT_EQ(manager->presentation().status(), UpdatePresentation::Status(Kind::notChecked));

    manager->presentation().setAutomaticChecksEnabled(true);
    manager->scheduledCheck();
    EXPECT_EQ(engine->informationChecks, 1);
    EXPECT_EQ(manager->presentation().status(), UpdatePresentation::Status(Kind::checking));
    // The scripted engine reports nothing by itself, so the test sends what a real cycle would:
    // the item found, then the end of the cycle. The build string "121" arrives in the status as
    // the number 121.
    delegate->didFindValidUpdate(AppcastItem{"121"});
    delegate->didFinishUpdateCycle(UpdateCheckKind::informationOnly, std::nullopt);
    EXPECT_EQ(manager->presentation().status(), UpdatePresentation::Status::available(121));
}

TEST_F(Manager, TheBackendsPostponementAndCycleEndReachThePresentation) {
    auto manager = make(updaterInfo("complete", "120"));
    ASSERT_TRUE(manager);
    auto check = manager->presentation().manualCheck();
    delegate->didFindValidUpdate(AppcastItem{"130"});
    delegate->didFinishUpdateCycle(UpdateCheckKind::informationOnly, std::nullopt);
    // The manual check's task completes with the cycle, so it is ready only because both callbacks
    // above were sent.
    ASSERT_TRUE(check.isReady());
    auto install = manager->presentation().installAvailable();
    ASSERT_TRUE(install.isReady());
    // Installing starts a second, interactive cycle. The first one only gathered information and
    // cannot go on to download.
    EXPECT_EQ(engine->interactiveChecks, 1);
    ASSERT_EQ(manager->presentation().status(), UpdatePresentation::Status(Kind::checkingBeforeDownload))
        << "the update reads the feed first";
    delegate->willDownloadUpdate(AppcastItem{"130"});
    ASSERT_EQ(manager->presentation().status(), UpdatePresentation::Status(Kind::downloading));

    // A capture in progress keeps the gate busy, and that is what makes the relaunch below wait.
    // The token is kept because finish needs it.
    const auto recording = manager->gate().begin(UpdateAdmissionGate::Activity::capture);
    EXPECT_TRUE(delegate->shouldPostponeRelaunch(AppcastItem{"130"}, [] {}));
    EXPECT_EQ(manager->presentation().status(), UpdatePresentation::Status(Kind::waitingForCurrentActivity));
    // The cycle ends while the install still waits for the recording, so the waiting install is
    // dropped and the status says so.
    delegate->didFinishUpdateCycle(UpdateCheckKind::userInitiated, std::nullopt);
    EXPECT_EQ(manager->presentation().status(), UpdatePresentation::Status(Kind::updateCycleEnded));
    manager->gate().finish(*recording);
    // Runs whatever the gate's release put on the main loop. A postponed install that was still
    // remembered would reserve the gate here.
    mainLoop.runDue();
    EXPECT_FALSE(manager->gate().isBusy()) << "the dropped install reserved nothing";
}

} // namespace
} // namespace hlv
