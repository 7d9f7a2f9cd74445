/*
 * Runs a ModelManager against temporary folders, in-memory defaults, a virtual clock and a
 * download client that serves bytes from memory. The fixture makes file contents, manifest hashes
 * and served bytes from one source, so a file fails verification only when a test damages it. A
 * test lays out folders and receipts, calls make(), starts a download or an import, pumps the main
 * thread until it ends, and then checks status, files, defaults, notifications, the update gate
 * and the priority count. Transfers run off the main thread, while the manager's progress polling
 * moves only when a test advances the clock. Manifest tables, folders and a replaced runtime have
 * to be in place before make(), because the manager takes them in when it is built.
 */
#include "HLVPrototype/ManagerSpeechModelStatus.h"
#include "HLVPrototype/Models/DirectCoreModelRuntime.h"
#include "HLVPrototype/Models/Downloads/HTTPDownloadControl.h"
#include "HLVPrototype/Models/Downloads/IsolatedModelDownloader.h"
#include "HLVPrototype/Models/Downloads/ModelDownloadPriorityCoordinator.h"
#include "HLVPrototype/Models/Downloads/ModelDownloaderConnection.h"
#include "HLVPrototype/Models/Files/FilePicker.h"
#include "HLVPrototype/Models/Files/ModelInventory.h"
#include "HLVPrototype/Models/ModelManager.h"
#include "ModelTestFiles.h"

#include "HLVDownloadManifest/HLVDownloadManifest.h"
#include "HLVPlatform/Defaults/UserDefaults.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVPlatform/Util/InstalledInstance.h"
#include "HLVPlatform/Util/Uuid.h"
#include "HLVUpdatePolicy/UpdateAdmissionGate.h"
#include "TestSupport/TestHelpers.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sys/resource.h>

using namespace hlv;
using namespace hlv::test;

namespace {

// The first key holds whether the user still wants the download, the second the list of files that
// have already verified. Tests read and write both directly to play an earlier launch.
const QString kRequested = QLatin1String(ModelManager::kDownloadRequestedKey);
const QString kReceipts = QLatin1String(SpeechModelReceipts::kVerifiedArtifactsKey);

// The path is relative to the model folder and also forms the asset identifier after "parakeet:".
// The size is both the length of the made contents and the size pinned in the test manifest.
struct ModelFile {
    QString path;
    int size;
};
// Table order as in the manifest; the encoder makes the whole 3 MB.
const ModelFile kModelFiles[] = {
    {QStringLiteral("config.json"), 64},
    {QStringLiteral("vocab.txt"), 8'192},
    {QStringLiteral("encoder-model.int8.onnx"), 2'500'000},
    {QStringLiteral("decoder_joint-model.int8.onnx"), 90'000},
};

// The download client as the manager sees it: serves the fixture's bytes, records what was
// asked, and can fail, write bad bytes, report progress or hold a transfer until cancelled.
class FakeClient {
public:
    // Filled by SetUp and kept by reset(). An asset missing here makes at() throw instead of
    // passing for an empty file.
    std::map<std::string, QByteArray> served; // by asset identifier
    // Looked up after a hold and before anything is written, so a failing asset leaves no bytes at
    // its destination.
    std::map<std::string, DownloadError> failures;
    std::set<std::string> corrupt; // written with one byte changed, reported as success
    // One asset at a time. The transfer blocks its own thread, which lets the test go on pumping
    // the main thread meanwhile.
    std::string held;              // this asset waits until cancelled or released
    // Called for each request before the hold, the failure and the write, on the transfer's thread
    // and without the lock. What it shares with a running test needs its own lock.
    std::function<void(const std::string& destination, const std::shared_ptr<HTTPDownloadControl>&)> during;

    // The returned callable keeps a pointer to this client, so the client has to outlive any
    // manager that was given it. The fixture ensures that by declaring the client before the
    // manager.
    ModelDownloadRunner::FileDownload function() {
        return [this](const std::string&, const std::string& destination, const std::string& asset,
                      const std::string&, const std::shared_ptr<HTTPDownloadControl>& control,
                      std::stop_token stop) -> std::optional<DownloadError> {
            {
                // The lock covers just the recording. Holding it through the callback would block
                // waiting() and requests() on the test's thread, and deadlock a callback that asks
                // the client something.
                std::lock_guard lock(m_lock);
                m_requests.push_back(asset);
                m_destinations.push_back(destination);
            }
            if (during)
                during(destination, control);
            // The hold comes before the failure lookup, so an asset can be both held and failing:
            // it waits first and then returns its error.
            if (asset == held) {
                // Registered before the lock is taken: a stop already requested runs it at once.
                std::stop_callback wake(stop, [this] {
                    // The stop flag is already set when this runs. Taking the lock means the
                    // waiter has either not tested its condition yet, and will see the flag, or is
                    // asleep and gets the notification. Without the lock the wake-up could fall
                    // between the two and be lost.
                    std::lock_guard inner(m_lock);
                    m_changed.notify_all();
                });
                // Declared after the stop callback so that it unlocks first on the way out. The
                // callback's destructor waits for a callback running on another thread, and that
                // one needs this lock; the reverse order could deadlock.
                std::unique_lock lock(m_lock);
                // Stays set after the transfer has moved on, until reset(). A test that waits for
                // a second hold has to reset first, or waiting() is true at once.
                m_waiting = true;
                m_changed.notify_all();
                m_changed.wait(lock, [&] { return stop.stop_requested() || m_released; });
                // A stop wins over a release that came at the same time, so a cancelled transfer
                // does not go on to write its file.
                if (stop.stop_requested())
                    return cancellationError();
            }
            // The public tables are read without the lock, so tests change them only while no
            // transfer runs.
            if (const auto it = failures.find(asset); it != failures.end())
                return it->second;
            QByteArray bytes = served.at(asset);
            // Flipping the lowest bit keeps the size, so only a hash comparison can tell. The byte
            // array is copied on this write, which leaves the good bytes in served as they were.
            if (corrupt.contains(asset))
                bytes[0] = char(bytes[0] ^ 1);
            // Writes straight to the path it was given and creates no folders. A file that cannot
            // be opened or is written short comes back as an I/O error.
            QFile file(QFile::decodeName(destination.c_str()));
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
                return posixError(EIO);
            return std::nullopt;
        };
    }
    // Brings the client back to plain serving between the cases of a table test. It must not run
    // during a transfer, since the fields it clears are read there without the lock.
    void reset() {
        std::lock_guard lock(m_lock);
        failures.clear();
        corrupt.clear();
        held.clear();
        during = nullptr;
        m_requests.clear();
        m_destinations.clear();
        m_waiting = false;
        m_released = false;
    }
    std::vector<std::string> requests() const {
        std::lock_guard lock(m_lock);
        return m_requests;
    }
    std::vector<std::string> destinations() const {
        std::lock_guard lock(m_lock);
        return m_destinations;
    }
    bool waiting() const {
        std::lock_guard lock(m_lock);
        return m_waiting;
    }
    // Stays in force until reset(): an asset held afterwards passes straight through.
    void release() {
        std::lock_guard lock(m_lock);
        m_released = true;
        m_changed.notify_all();
    }

private:
    // Guards the two request lists and the two flags. The public fields above are not covered.
    mutable std::mutex m_lock;
    std::condition_variable_any m_changed;
    std::vector<std::string> m_requests;
    std::vector<std::string> m_destinations;
    bool m_waiting = false;
    bool m_released = false;
};

// Answers the import panel with the folder the test chose, noting what the panel said.
class FolderPicker final : public FilePicker {
public:
    // Empty stands for a panel the user cancelled.
    std::optional<QString> chosenFolder;
    QString panelTitle, panelMessage;

    // Answers as cancelled, since the import asks for a folder.
    std::optional<QString> chooseFile(const QString&) override { return std::nullopt; }
    std::optional<QString> chooseFolder(const QString& title, const QString& message) override {
        panelTitle = title;
        panelMessage = message;
        return chosenFolder;
    }
};

// Each test gets its own temporary folder, defaults, gate and counters. Within one test these
// carry over from one make() to the next, so table tests undo by hand what a case left behind.
class ModelManagerTest : public ::testing::Test {
protected:
    // Builds contents, served bytes and manifest rows in one loop. Hash and size in a row
    // therefore match what the client delivers and what install() writes.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        ManifestTables tables;
        tables.parakeetRevision = "0123456789abcdef0123456789abcdef01234567";
        for (const auto& f : kModelFiles) {
            const QByteArray bytes = contentsFor(f.path, f.size);
            contents[f.path] = bytes;
            const std::string identifier = "parakeet:" + f.path.toStdString();
            client.served[identifier] = bytes;
            tables.parakeet.push_back({identifier, "http://models.test/" + f.path.toStdString(),
                                       sha256Hex(bytes).toStdString(), f.path.toStdString(), f.size});
        }
        tables.all = tables.parakeet;
        // Replaces the manifest for the whole process, so TearDown has to take it back. It must
        // precede make(), which builds its model table from it.
        HLVDownloadManifest::setTablesForTesting(tables);
        // Counts inventory notifications over the whole test. Tests with several steps compare
        // against a count taken before the step.
        observation = center.addObserver(QLatin1String(kModelInventoryDidChange),
                                         [this](const Notification&) { ++notifications; });
        // Has no store, so the active model can only lie in the bundle or the download folder.
        // Tests that need a store replace this runtime before their first make(), as a manager
        // keeps a reference to it.
        runtime = std::make_unique<DirectCoreModelRuntime>(
            std::nullopt,
            [](const DirectCoreModelStore&, std::stop_token) {
                return DirectCoreModelStore::MigrationResult::failed;
            },
            center);
    }
    // The manager goes first because its end stops a running download. Only then are the test
    // tables withdrawn, so no run is left that was started from them.
    void TearDown() override {
        manager.reset();
        HLVDownloadManifest::setTablesForTesting(std::nullopt);
    }

    // Its parent folder is what tests with a core model store pass as the shipped models, so the
    // two share one bundle.
    QString bundled() const {
        return dir.path() + QStringLiteral("/bundle/Resources/Models/parakeet-tdt-0.6b-v3");
    }
    // Imports stage their copy in the parent of this folder, which is why several tests look there
    // for leftovers.
    QString downloads() const {
        return dir.path() + QStringLiteral("/support/FluidAudio/Models/parakeet-tdt-0.6b-v3");
    }
    // Lies outside the Models folder, so deleting a model does not take the converted copies along
    // by itself.
    QString derived() const {
        return dir.path() + QStringLiteral("/support/FluidAudio/Derived/parakeet-tdt-0.6b-v3");
    }
    // Writes the verified contents. A path that is not in the table throws, so a typing error
    // cannot install an empty file unnoticed.
    void install(const QString& folder, const QString& path) {
        writeFile(folder + QLatin1Char('/') + path, contents.at(path));
    }
    void installAll(const QString& folder) {
        for (const auto& f : kModelFiles)
            install(folder, f.path);
    }
    // Replaces the whole list and checks nothing on disk, so a test can claim a receipt for a
    // missing or damaged file.
    void receipt(const QStringList& paths) { defaults.set(kReceipts, paths); }
    qint64 sizeOf(const QString& path) const { return contents.at(path).size(); }
    // 64 + 8,192 + 2,500,000 + 90,000 = 2,598,256 bytes. That is about 2.48 MB of 1,048,576 bytes
    // each, and the status texts say 3 MB, so the announced size is rounded up.
    qint64 total() const {
        qint64 sum = 0;
        for (const auto& f : kModelFiles)
            sum += f.size;
        return sum;
    }

    // Builds a manager over the fixture's current state and returns a reference that dies with the
    // next make(). An empty verifyingCore lets the manager decide for itself, resume allows the
    // start-up download, and withGate false passes no gate at all.
    ModelManager& make(DistributionEdition edition, std::optional<bool> verifyingCore = false,
                       bool resume = false, bool withGate = true) {
        // The old manager must be gone before the new one is built. Otherwise both would exist for
        // a moment, sharing gate, priority count and defaults, and the old one's run could still
        // touch the files.
        manager.reset();
        manager = std::make_unique<ModelManager>(
            ModelManager::Dependencies{SpeechModelTable::fromManifest(), bundled(), downloads(), edition,
                                       *runtime, defaults, center, scheduler, priority,
                                       withGate ? &gate : nullptr, client.function(), &picker, derived()},
            verifyingCore, resume);
        return *manager;
    }
    // Also true of a manager that never started a download, so callers check a result as well. It
    // returns false when the download does not end in the time pumpUntil allows.
    bool finished() {
        return pumpUntil([&] { return !manager->isDownloading(); });
    }

    // The order of these members matters. The manager is declared last and so destroyed first,
    // while the runtime, gate, client, scheduler and other things it refers to still exist.
    QTemporaryDir dir;
    std::map<QString, QByteArray> contents;
    InMemoryUserDefaults defaults;
    NotificationCenter center;
    ObserverToken observation;
    int notifications = 0;
    // Time stands still until a test advances it, so each progress poll happens exactly where the
    // test wants it.
    VirtualScheduler scheduler;
    ModelDownloadPriorityCoordinator priority;
    UpdateAdmissionGate gate;
    FakeClient client;
    FolderPicker picker;
    // Short names for the picker's fields. As references they have to be declared after the picker
    // they bind to.
    std::optional<QString>& chosenFolder = picker.chosenFolder;
    QString& panelTitle = picker.panelTitle;
    QString& panelMessage = picker.panelMessage;
    std::unique_ptr<DirectCoreModelRuntime> runtime;
    std::unique_ptr<ModelManager> manager;
};

} // namespace

// Each case builds both folders from nothing and checks what a new manager concludes from them
// alone, before any refresh or download.
TEST_F(ModelManagerTest, StatusTableAcrossEditionsAndFolders) {
    using E = DistributionEdition;
    // keyFilesOnly has all the right names with one byte in each. invalid has a good config.json,
    // an empty vocabulary and neither of the two onnx files.
    enum class Folder { empty, partial, complete, keyFilesOnly, invalid };
    struct Case {
        E edition;
        Folder bundle;
        Folder download;
        bool verifyingCore;
        bool ready;
        QString status;
    };
    // 64 + 8,192 + 90,000 = 98,256 bytes, everything but the encoder. Of 2,598,256 that is 3.78
    // percent, and the cast in the text below cuts it to 3%.
    const qint64 partial = sizeOf(QStringLiteral("config.json")) + sizeOf(QStringLiteral("vocab.txt")) +
                           sizeOf(QStringLiteral("decoder_joint-model.int8.onnx"));
    const QString resumeText = QStringLiteral("Parakeet download can resume · %1% verified")
                                   .arg(static_cast<int>(100.0 * double(partial) / double(total())));
    const QString missing = QStringLiteral("Parakeet TDT model is missing or incomplete");
    // Only the complete edition mentions a reinstall, since it is the one expected to carry the
    // model in its bundle.
    const QString missingComplete =
        QStringLiteral("Local models missing. Download them, or reinstall the Full edition.");
    // The rows also fix precedence. Verification in progress hides two complete folders, a valid
    // bundle is marked Included, and a resumable download is offered even when the bundle's copy
    // is invalid.
    const Case cases[] = {
        {E::lite, Folder::empty, Folder::empty, false, false, missing},
        {E::development, Folder::invalid, Folder::empty, false, false, missing},
        {E::complete, Folder::empty, Folder::empty, false, false, missingComplete},
        {E::complete, Folder::invalid, Folder::empty, false, false, missingComplete},
        {E::complete, Folder::complete, Folder::empty, false, true,
         QStringLiteral("Parakeet TDT model ready · 3 MB · Included")},
        {E::complete, Folder::complete, Folder::complete, true, false,
         QStringLiteral("Verifying existing local models…")},
        {E::lite, Folder::empty, Folder::complete, false, true,
         QStringLiteral("Parakeet TDT model ready · 3 MB")},
        {E::lite, Folder::empty, Folder::partial, false, false, resumeText},
        {E::complete, Folder::invalid, Folder::partial, false, false, resumeText},
        // The quick check trusts key files that are present.
        {E::lite, Folder::empty, Folder::keyFilesOnly, false, true,
         QStringLiteral("Parakeet TDT model ready · 3 MB")},
    };
    for (const auto& c : cases) {
        // Both folder trees and the receipts go before each case, or a complete folder from one
        // row would make the next one ready.
        QDir(dir.path() + QStringLiteral("/bundle")).removeRecursively();
        QDir(dir.path() + QStringLiteral("/support")).removeRecursively();
        defaults.remove(kReceipts);
        const auto fill = [&](const QString& folder, Folder kind) {
            switch (kind) {
            case Folder::empty:
                break;
            case Folder::complete:
                installAll(folder);
                break;
            // Four files of one byte still give "ready · 3 MB". The quick check compares no sizes,
            // and the figure comes from the table and not from the disk.
            case Folder::keyFilesOnly:
                for (const auto& f : kModelFiles)
                    writeFile(folder + QLatin1Char('/') + f.path, "x");
                break;
            // The files need receipts as well as being present, because the percentage shown
            // counts files already known to verify.
            case Folder::partial:
                install(folder, QStringLiteral("config.json"));
                install(folder, QStringLiteral("vocab.txt"));
                install(folder, QStringLiteral("decoder_joint-model.int8.onnx"));
                // A receipt for a file that is no longer there counts for nothing.
                receipt({QStringLiteral("config.json"), QStringLiteral("vocab.txt"),
                         QStringLiteral("decoder_joint-model.int8.onnx"),
                         QStringLiteral("encoder-model.int8.onnx")});
                break;
            // The empty vocabulary is there to show that a file's mere existence is not enough.
            case Folder::invalid:
                install(folder, QStringLiteral("config.json"));
                writeFile(folder + QStringLiteral("/vocab.txt"), "");
                break;
            }
        };
        fill(bundled(), c.bundle);
        fill(downloads(), c.download);
        const auto& m = make(c.edition, c.verifyingCore);
        SCOPED_TRACE(c.status.toStdString());
        EXPECT_EQ(m.status(), c.status);
        EXPECT_EQ(m.isReady(), c.ready);
        EXPECT_EQ(m.isVerifyingCore(), c.verifyingCore);
        EXPECT_FALSE(m.isDownloading());
        // Progress follows readiness first: a ready model shows 1.0 even if its files are the
        // one-byte ones. Otherwise it is the verified share, about 0.0378 for the partial folder
        // and 0 for the rest.
        const double progress =
            c.ready ? 1.0 : (c.download == Folder::partial ? double(partial) / double(total()) : 0.0);
        EXPECT_DOUBLE_EQ(m.downloadProgress(), progress);
    }
}

// The speech worker's converted copy of the model stays while a model is in place and goes
// with it: when the model's files are gone or it could not be loaded.
TEST_F(ModelManagerTest, TheWorkersConvertedCopyGoesWithTheModel) {
    // The change gets the manager because one row reports a load failure to it, while the others
    // only alter the disk.
    struct Case {
        const char* what;
        std::function<void(ModelManager&)> change;
        bool kept;
    };
    // The last row leaves all model files in place, so there the copy can only go because of the
    // reported failure.
    const Case cases[] = {
        {"model in place", [](ModelManager&) {}, true},
        {"encoder removed",
         [&](ModelManager&) { QFile::remove(downloads() + QStringLiteral("/encoder-model.int8.onnx")); },
         false},
        {"whole model folder removed", [&](ModelManager&) { QDir(downloads()).removeRecursively(); }, false},
        {"model could not be loaded",
         [&](ModelManager& m) { m.reportModelUnusable(downloads(), QStringLiteral("broken graph")); }, false},
    };
    // Not inside the model folder, so removing that folder in the third row does not delete this
    // file. If it disappears, the manager removed it.
    const QString copy = derived() + QStringLiteral("/encoder-model.int8.0123456789abcdef.optimized.onnx");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reinstalled for each row, since the rows before may have removed the encoder or the
        // whole folder.
        installAll(downloads());
        writeFile(copy, "converted");
        auto& m = make(DistributionEdition::lite);
        ASSERT_TRUE(m.isReady());
        // Starting up with a ready model must leave the copy alone; otherwise the worker would
        // have to convert again after each launch.
        EXPECT_TRUE(QFileInfo::exists(copy));
        c.change(m);
        // The manager does not watch the disk. The refresh is where it notices that files are
        // gone.
        m.refresh();
        EXPECT_EQ(QFileInfo::exists(copy), c.kept);
        // The folder goes along with the copy, so no empty folder is left behind.
        EXPECT_EQ(QFileInfo::exists(derived()), c.kept);
        // The clean-up must stop at its own folder: the parent, which also holds the models, stays
        // in each case.
        EXPECT_TRUE(QFileInfo::exists(dir.path() + QStringLiteral("/support/FluidAudio")));
    }
}

// The files are complete from the start, so only the pending verification keeps the model from
// being ready. Ending it re-reads the folders and announces the change once.
TEST_F(ModelManagerTest, VerifyingCoreEndsOnceAndNotifies) {
    installAll(downloads());
    auto& m = make(DistributionEdition::complete, true);
    EXPECT_FALSE(m.isReady());
    m.downloadRecommendedModel(); // nothing while verifying
    EXPECT_FALSE(m.isDownloading());
    m.finishPersistentCoreVerification();
    EXPECT_FALSE(m.isVerifyingCore());
    EXPECT_TRUE(m.isReady());
    EXPECT_EQ(m.status(), QStringLiteral("Parakeet TDT model ready · 3 MB"));
    EXPECT_EQ(notifications, 1);
    // A repeated end is a no-op: observers would otherwise reload for a change that did not
    // happen.
    m.finishPersistentCoreVerification();
    EXPECT_EQ(notifications, 1);
}

// With no explicit value the manager waits for core verification only if all three hold: complete
// edition, a runtime with a store, and no valid model in the bundle. The three checks below take
// away one condition after another.
TEST_F(ModelManagerTest, VerifyingCoreDefaultsFromEditionStoreAndBundle) {
    // A runtime with a store, as the complete edition distributed directly has.
    runtime = std::make_unique<DirectCoreModelRuntime>(
        DirectCoreModelStore(dir.path() + QStringLiteral("/bundle/Resources/Models"),
                             dir.path() + QStringLiteral("/support/HLV/DirectCoreModels"),
                             {{QStringLiteral("x"), QString(), 1}}),
        [](const DirectCoreModelStore&, std::stop_token) {
            return DirectCoreModelStore::MigrationResult::failed;
        },
        center);
    EXPECT_TRUE(make(DistributionEdition::complete, std::nullopt).isVerifyingCore());
    EXPECT_FALSE(make(DistributionEdition::lite, std::nullopt).isVerifyingCore());
    installAll(bundled());
    // Same edition and same store as the first check. The bundle's valid copy alone makes waiting
    // needless.
    EXPECT_FALSE(make(DistributionEdition::complete, std::nullopt).isVerifyingCore());
}

// Shows the order of precedence: a valid bundle, then the verified store, then the download folder
// as the fallback.
TEST_F(ModelManagerTest, ActiveModelFolderOrder) {
    const QString storeBundle = dir.path() + QStringLiteral("/bundle/Resources/Models");
    // The store lists only config.json, which is all it has to verify. The manager still checks
    // its own four files, so the test installs the whole model there.
    DirectCoreModelStore store(storeBundle, dir.path() + QStringLiteral("/support/HLV/DirectCoreModels"),
                               {{QStringLiteral("parakeet-tdt-0.6b-v3/config.json"),
                                 sha256Hex(contents.at(QStringLiteral("config.json"))), 64}});
    // The migration reports success without copying anything, because the test puts the files into
    // the store's folder itself.
    runtime = std::make_unique<DirectCoreModelRuntime>(
        store,
        [](const DirectCoreModelStore&, std::stop_token) {
            return DirectCoreModelStore::MigrationResult::migrated;
        },
        center);
    const QString storeModel = store.setFolder() + QStringLiteral("/parakeet-tdt-0.6b-v3");
    installAll(storeModel);

    // Not verified yet: the download folder, even empty.
    EXPECT_EQ(make(DistributionEdition::complete).activeModelURL(), downloads());
    // Files lying in the store do not count until the runtime has verified them. Before this line
    // the same folder was passed over.
    ASSERT_TRUE(await(runtime->ensureReady(false)));
    EXPECT_EQ(make(DistributionEdition::complete).activeModelURL(), storeModel);
    EXPECT_TRUE(manager->isReady());
    EXPECT_EQ(manager->status(), QStringLiteral("Parakeet TDT model ready · 3 MB"));
    // The bundle's valid copy wins over both.
    installAll(bundled());
    // All three places now hold a full model, so the answer can only come from precedence and not
    // from what is missing.
    installAll(downloads());
    EXPECT_EQ(make(DistributionEdition::complete).activeModelURL(), bundled());
}

// Config and vocabulary have receipts, the decoder is good but has none, and the encoder is
// missing. The decoder has to be verified from disk instead of fetched, which leaves one request.
TEST_F(ModelManagerTest, DownloadFetchesOnlyWhatDoesNotVerify) {
    install(downloads(), QStringLiteral("config.json"));
    install(downloads(), QStringLiteral("vocab.txt"));
    install(downloads(), QStringLiteral("decoder_joint-model.int8.onnx"));
    receipt({QStringLiteral("config.json"), QStringLiteral("vocab.txt")});
    // The partial file a crash left behind does not stop anything.
    writeFile(downloads() + QStringLiteral("/encoder-model.int8.onnx.partial"), "left over");

    // Filled on the transfer's thread and read after finished(), so it needs no lock. The single
    // request adds two entries, the base and then the length of its range.
    std::vector<std::pair<double, QString>> seen;
    client.during = [&](const std::string& destination, const std::shared_ptr<HTTPDownloadControl>& control) {
        // Nothing sits at the final path while the file is being fetched.
        EXPECT_FALSE(QFileInfo::exists(downloads() + QStringLiteral("/encoder-model.int8.onnx")));
        EXPECT_EQ(QFile::decodeName(destination.c_str()),
                  downloads() + QStringLiteral("/encoder-model.int8.onnx.partial"));
        // The range is set before the transfer starts, so the client's own 0 to 1 maps onto this
        // file's part of the whole.
        const auto range = control->externalProgress();
        seen.emplace_back(range.base, QString());
        seen.emplace_back(range.length, QString());
    };
    auto& m = make(DistributionEdition::lite);
    m.downloadRecommendedModel();
    EXPECT_TRUE(m.isDownloading());
    // The wish is stored at the start and not at the end, so that an app that quits half-way finds
    // it at the next launch.
    EXPECT_EQ(defaults.boolValue(kRequested), true);
    EXPECT_EQ(gate.activities().size(), 1u);
    EXPECT_EQ(priority.requiredDownloadCount(), 1);
    // 8,256 of 2,598,256 bytes is 0.32 percent, shown as 0%. The decoder is left out because
    // nothing has verified it yet at this point.
    const qint64 receipted = sizeOf(QStringLiteral("config.json")) + sizeOf(QStringLiteral("vocab.txt"));
    EXPECT_EQ(m.status(), QStringLiteral("Resuming Parakeet TDT · %1% already verified · High priority")
                              .arg(int(100.0 * double(receipted) / double(total()))));

    ASSERT_TRUE(finished());
    EXPECT_EQ(client.requests(), std::vector<std::string>{"parakeet:encoder-model.int8.onnx"});
    // The encoder's range starts after the files before it and is as long as its share.
    ASSERT_EQ(seen.size(), 2u);
    // Ranges follow the table order: config and vocabulary precede the encoder, giving 8,256 /
    // 2,598,256, about 0.0032. The decoder comes later in the table and does not count here,
    // although it is already on disk.
    EXPECT_DOUBLE_EQ(seen[0].first, double(receipted) / double(total()));
    // 2,500,000 / 2,598,256, about 0.962.
    EXPECT_DOUBLE_EQ(seen[1].first,
                     double(sizeOf(QStringLiteral("encoder-model.int8.onnx"))) / double(total()));

    EXPECT_TRUE(m.isReady());
    EXPECT_EQ(m.downloadProgress(), 1.0);
    EXPECT_EQ(m.status(), QStringLiteral("Parakeet TDT model ready · 3 MB"));
    EXPECT_EQ(defaults.boolValue(kRequested), false);
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(priority.requiredDownloadCount(), 0);
    EXPECT_FALSE(gate.isBusy());
    // The decoder gained its receipt by being verified, without a request. The list is stored
    // sorted, not in table order.
    EXPECT_EQ(defaults.stringArrayValue(kReceipts),
              (QStringList{QStringLiteral("config.json"), QStringLiteral("decoder_joint-model.int8.onnx"),
                           QStringLiteral("encoder-model.int8.onnx"), QStringLiteral("vocab.txt")}));
    // The finished file was moved to its final name, and the left-over partial of the same name
    // went with it.
    EXPECT_FALSE(QFileInfo::exists(downloads() + QStringLiteral("/encoder-model.int8.onnx.partial")));
    EXPECT_EQ(readFile(downloads() + QStringLiteral("/encoder-model.int8.onnx")),
              contents.at(QStringLiteral("encoder-model.int8.onnx")));
}

// Holding the encoder keeps the download running while the test plays the service's progress
// reports through the transfer's control.
TEST_F(ModelManagerTest, ProgressNeverFallsAndStaysBelowOne) {
    client.held = "parakeet:encoder-model.int8.onnx";
    // Overwritten by each transfer. Once waiting() is true the encoder is the one held, so this is
    // the encoder's control.
    std::shared_ptr<HTTPDownloadControl> control;
    std::mutex controlLock;
    client.during = [&](const std::string&, const std::shared_ptr<HTTPDownloadControl>& c) {
        std::lock_guard lock(controlLock);
        control = c;
    };
    auto& m = make(DistributionEdition::lite);
    m.downloadRecommendedModel();
    EXPECT_EQ(m.status(), QStringLiteral("Downloading Parakeet TDT · High priority · about 3 MB…"));
    // Must come before the control is read: earlier it could still be empty or belong to a smaller
    // file that has already finished.
    ASSERT_TRUE(pumpUntil([&] { return client.waiting(); }));
    std::shared_ptr<HTTPDownloadControl> polled;
    {
        std::lock_guard lock(controlLock);
        polled = control;
    }
    ASSERT_TRUE(polled);

    // Within the encoder's range the share of the whole is base + p × length.
    const double base =
        double(sizeOf(QStringLiteral("config.json")) + sizeOf(QStringLiteral("vocab.txt"))) / total();
    const double length = double(sizeOf(QStringLiteral("encoder-model.int8.onnx"))) / total();
    struct Step {
        double external;
        const char* phase;
        double shown;
    };
    // The second report falls from 0.5 to 0.2. Its phase text is shown, but the number stays where
    // it was, at about 0.484.
    const Step steps[] = {
        {0.5, "Downloading", base + 0.5 * length},
        {0.2, "Reconnecting to downloader", base + 0.5 * length}, // a drop is not shown
        {1.0, "Verifying", base + length},
    };
    for (const auto& step : steps) {
        polled->updateExternalProgress(step.external, QString::fromLatin1(step.phase));
        // A report only changes the control. The manager picks it up at its next poll, which needs
        // this step of the clock.
        scheduler.advance(seconds(ModelManager::kProgressPollSeconds));
        SCOPED_TRACE(step.phase);
        // The third step gives 2,508,256 / 2,598,256, about 0.965, so the cap of 0.99 does not
        // bite in this loop.
        EXPECT_DOUBLE_EQ(m.downloadProgress(), std::min(step.shown, 0.99));
        const double p = m.downloadProgress();
        // The share is taken of the announced 3 MB and cut down. At 0.484 that is 1.45, shown as 1
        // of 3 MB and 48%; at 0.965 it is 2.90, shown as 2 of 3 MB and 96%.
        const qint64 megabytes = static_cast<qint64>(p * 3.0 * 1'048'576) / 1'048'576;
        EXPECT_EQ(m.status(), QStringLiteral("Parakeet · %1 · %2 of 3 MB · %3% · High priority")
                                  .arg(QString::fromLatin1(step.phase))
                                  .arg(megabytes)
                                  .arg(static_cast<int>(p * 100)));
    }
    // Everything reported done is still shown below 1 until the download ends.
    polled->beginExternalRange(1.0, 0.0);
    polled->updateExternalProgress(1.0, QStringLiteral("Verifying"));
    scheduler.advance(seconds(ModelManager::kProgressPollSeconds));
    // A range starting at 1 with no length reports the whole as done, yet 0.99 is shown. 0.99 × 3
    // is 2.97, hence still 2 of 3 MB.
    EXPECT_EQ(m.downloadProgress(), 0.99);
    EXPECT_EQ(m.status(), QStringLiteral("Parakeet · Verifying · 2 of 3 MB · 99% · High priority"));

    // The client now writes the encoder and then serves the decoder, so the download ends normally
    // and the model is really complete.
    client.release();
    ASSERT_TRUE(finished());
    EXPECT_EQ(m.downloadProgress(), 1.0);
    EXPECT_TRUE(m.isReady());
}

// All three endings must give back the gate token and the priority count and keep what verified.
// They differ in the text and in whether the wish to download survives.
TEST_F(ModelManagerTest, DownloadEndsAfterFailureOrCancellation) {
    struct Case {
        const char* name;
        std::optional<DownloadError> error; // nothing: cancelled by the user
        // Kept only when trying again later may help: a lost connection passes, while an integrity
        // failure or the user's own stop must not start over at the next launch.
        bool intentKept;
        QString status;
    };
    const DownloadError lost = urlError(URLErrorCode::networkConnectionLost);
    const DownloadError mismatch = downloadServiceError(DownloadServiceErrorCode::integrityFailed);
    const Case cases[] = {
        // An error made from a bare code still says why, in the platform's words.
        {"retryable", lost, true,
         QStringLiteral("Download failed · verified files kept for retry: The network connection was lost.")},
        {"not retryable", mismatch, false,
         QStringLiteral("Download failed · verified files kept for retry: Integrity verification failed")},
        {"cancelled", std::nullopt, false,
         QStringLiteral("Download stopped · verified files kept for retry")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(dir.path() + QStringLiteral("/support")).removeRecursively();
        defaults.remove(kReceipts);
        install(downloads(), QStringLiteral("config.json"));
        // A damaged vocabulary of the right size: fetched again, so its receipt goes first.
        QByteArray damaged = contents.at(QStringLiteral("vocab.txt"));
        // One bit differs at the same size, and the receipt set below vouches for the file
        // wrongly. The download has to look at the contents and not rely on the receipt.
        damaged[3] = char(damaged[3] ^ 1);
        writeFile(downloads() + QStringLiteral("/vocab.txt"), damaged);
        receipt({QStringLiteral("vocab.txt")});
        // Needed for the hold as well: a waiting flag left from an earlier case would let the test
        // cancel before the transfer is held.
        client.reset();
        // The third file of the table. By then config.json has been verified in place and the
        // vocabulary fetched again, which is why exactly these two end up with receipts.
        const std::string failing = "parakeet:encoder-model.int8.onnx";
        if (c.error)
            client.failures[failing] = *c.error;
        else
            client.held = failing;
        // The counter runs on through all the cases, so only the difference says something about
        // this one.
        const int before = notifications;

        auto& m = make(DistributionEdition::lite);
        m.downloadRecommendedModel();
        if (!c.error) {
            // The cancel has to meet a running transfer, or the case would not show that a held
            // one is woken and ended.
            ASSERT_TRUE(pumpUntil([&] { return client.waiting(); }));
            m.cancelDownload();
            EXPECT_EQ(defaults.boolValue(kRequested), false); // cleared by the cancel itself
        }
        ASSERT_TRUE(finished());
        EXPECT_EQ(m.status(), c.status);
        EXPECT_EQ(defaults.boolValue(kRequested), c.intentKept);
        EXPECT_FALSE(m.isReady());
        EXPECT_EQ(notifications, before);
        EXPECT_EQ(priority.requiredDownloadCount(), 0);
        EXPECT_FALSE(gate.isBusy());
        // Verified files and their receipts stay; nothing partial is left.
        EXPECT_EQ(defaults.stringArrayValue(kReceipts),
                  (QStringList{QStringLiteral("config.json"), QStringLiteral("vocab.txt")}));
        // Hidden files are listed too, so a partial file of any name would show up.
        EXPECT_EQ(QDir(downloads()).entryList(QDir::Files | QDir::Hidden),
                  (QStringList{QStringLiteral("config.json"), QStringLiteral("vocab.txt")}));
        // The next refresh offers to resume.
        m.refresh();
        // The message about the failure lasts until a refresh, which then judges by the folder
        // alone.
        EXPECT_TRUE(m.status().startsWith(QStringLiteral("Parakeet download can resume · ")));
    }
}

// "verified files kept for retry" only where a retry does keep some.
TEST_F(ModelManagerTest, FailureSaysFilesAreKeptOnlyWhenSomeAre) {
    const DownloadError lost = urlError(URLErrorCode::networkConnectionLost);
    struct Case {
        const char* name;
        bool cancelled;
        QString status;
    };
    const Case cases[] = {
        {"failed", false, QStringLiteral("Download failed: The network connection was lost.")},
        {"cancelled", true, QStringLiteral("Download stopped")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The receipts need no clearing here: no file ever verifies in this test, so none are
        // written.
        QDir(dir.path() + QStringLiteral("/support")).removeRecursively();
        client.reset();
        // The first file of the table already fails: nothing was received.
        const std::string failing = "parakeet:config.json";
        // The table is worked through in order, so stopping at its first file makes sure nothing
        // arrived before.
        if (c.cancelled)
            client.held = failing;
        else
            client.failures[failing] = lost;
        auto& m = make(DistributionEdition::lite);
        m.downloadRecommendedModel();
        if (c.cancelled) {
            ASSERT_TRUE(pumpUntil([&] { return client.waiting(); }));
            m.cancelDownload();
        }
        ASSERT_TRUE(finished());
        EXPECT_EQ(m.status(), c.status);
        // A stop by the user is no failure and leaves this empty, although the status line
        // mentions it.
        EXPECT_EQ(m.downloadFailure(), c.cancelled ? QString() : c.status);
    }
}

// A table whose sizes are not pinned counts against the size the model is announced with,
// never "0 of 0 MB".
TEST_F(ModelManagerTest, ProgressWithoutPinnedSizesShowsTheAnnouncedSize) {
    // Takes the place of the tables from SetUp and must do so before make(). With no sizes in the
    // rows their sum cannot serve as the total, so the manager falls back to the announced 469 MB.
    ManifestTables tables;
    for (const auto& f : kModelFiles)
        tables.parakeet.push_back({"parakeet:" + f.path.toStdString(),
                                   "http://models.test/" + f.path.toStdString(), "", f.path.toStdString(),
                                   std::nullopt});
    tables.all = tables.parakeet;
    HLVDownloadManifest::setTablesForTesting(tables);
    client.reset();
    // Holding the first file keeps the progress at 0 while the status is read.
    client.held = "parakeet:config.json";
    auto& m = make(DistributionEdition::lite);
    m.downloadRecommendedModel();
    EXPECT_EQ(m.status(), QStringLiteral("Downloading Parakeet TDT · High priority · about 469 MB…"));
    ASSERT_TRUE(pumpUntil([&] { return client.waiting(); }));
    scheduler.advance(seconds(ModelManager::kProgressPollSeconds));
    // The start text begins with "Downloading Parakeet TDT", so this prefix shows that a poll has
    // replaced it.
    ASSERT_TRUE(pumpUntil([&] { return m.status().startsWith(QStringLiteral("Parakeet · ")); }));
    EXPECT_TRUE(m.status().contains(QStringLiteral(" · 0 of 469 MB · 0% · "))) << m.status().toStdString();
    // The release after the cancel does no harm: the client tests for the stop first and returns a
    // cancellation either way.
    m.cancelDownload();
    client.release();
    ASSERT_TRUE(finished());
}

TEST_F(ModelManagerTest, FailureIsNoSuccessJustBecauseKeyFilesExist) {
    // The encoder is missing, the decoder damaged (right size). The encoder arrives, the
    // decoder's fetch fails: every key file now exists, yet one of them is wrong.
    install(downloads(), QStringLiteral("config.json"));
    install(downloads(), QStringLiteral("vocab.txt"));
    QByteArray damaged = contents.at(QStringLiteral("decoder_joint-model.int8.onnx"));
    // The size stays right, so this decoder would pass the quick check. Only hashing it sends it
    // to be fetched again.
    damaged[100] = char(damaged[100] ^ 1);
    writeFile(downloads() + QStringLiteral("/decoder_joint-model.int8.onnx"), damaged);
    client.failures["parakeet:decoder_joint-model.int8.onnx"] = urlError(URLErrorCode::timedOut);

    auto& m = make(DistributionEdition::lite);
    ASSERT_FALSE(m.isReady());
    m.downloadRecommendedModel();
    ASSERT_TRUE(finished());
    // The encoder comes first in the table and arrives, then the decoder fails. The order matters,
    // because the failure must come last, when the other three files are good.
    EXPECT_EQ(client.requests(), (std::vector<std::string>{"parakeet:encoder-model.int8.onnx",
                                                           "parakeet:decoder_joint-model.int8.onnx"}));
    EXPECT_FALSE(m.isReady());
    EXPECT_TRUE(m.status().startsWith(QStringLiteral("Download failed · verified files kept for retry: ")));
    EXPECT_EQ(defaults.boolValue(kRequested), true); // a time-out is worth retrying
    // The damaged copy is removed before its replacement is fetched. Had it stayed, the failed
    // download would leave four files present and the quick check would call the model ready.
    EXPECT_FALSE(QFileInfo::exists(downloads() + QStringLiteral("/decoder_joint-model.int8.onnx")));
    // Index 2 is the encoder, by the table's order. It keeps its final name, so a retry has only
    // the decoder left to fetch.
    EXPECT_TRUE(
        SpeechModelTable::verifyArtifact(SpeechModelTable::fromManifest().artifacts()[2], downloads()));
    EXPECT_EQ(notifications, 0);
    // The refresh looks at the folder afresh and must not turn the failed download into a ready
    // model.
    m.refresh();
    EXPECT_FALSE(m.isReady());
}

// What decides at the end is whether all files verify, not the error of the last fetch.
TEST_F(ModelManagerTest, FailureThatLeavesEveryFileVerifiedIsSuccess) {
    installAll(downloads());
    QFile::remove(downloads() + QStringLiteral("/config.json"));
    client.failures["parakeet:config.json"] = urlError(URLErrorCode::timedOut);
    // The client runs this before it looks up the failure, so the good file is in place by the
    // time the error is returned.
    client.during = [&](const std::string&, const std::shared_ptr<HTTPDownloadControl>&) {
        // Someone else puts the right file in place while this fetch fails.
        writeFile(downloads() + QStringLiteral("/config.json"), contents.at(QStringLiteral("config.json")));
    };
    auto& m = make(DistributionEdition::lite);
    ASSERT_FALSE(m.isReady());
    m.downloadRecommendedModel();
    ASSERT_TRUE(finished());
    EXPECT_TRUE(m.isReady());
    EXPECT_EQ(m.status(), QStringLiteral("Parakeet TDT model ready · 3 MB"));
    EXPECT_EQ(m.downloadProgress(), 1.0);
    // A time-out would normally keep the wish for a retry. It is cleared here because the download
    // counts as done.
    EXPECT_EQ(defaults.boolValue(kRequested), false);
    EXPECT_EQ(notifications, 1);
}

// The client reports success for a damaged vocabulary. The manager hashes the partial file itself
// before giving it the final name, so the damage never reaches the model folder.
TEST_F(ModelManagerTest, BadFetchedFileNeverTakesItsFinalName) {
    client.corrupt.insert("parakeet:vocab.txt");
    auto& m = make(DistributionEdition::lite);
    m.downloadRecommendedModel();
    ASSERT_TRUE(finished());
    EXPECT_EQ(m.status(),
              QStringLiteral("Download failed · verified files kept for retry: Local transcription "
                             "failed: downloaded model failed integrity verification"));
    EXPECT_EQ(defaults.boolValue(kRequested), false);
    // Config.json arrived first and stays. Of the vocabulary there is neither the final file nor
    // the partial one.
    EXPECT_EQ(QDir(downloads()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("config.json")});
    // The first bad file ends the run: the encoder and decoder are not asked for.
    EXPECT_EQ(client.requests(), (std::vector<std::string>{"parakeet:config.json", "parakeet:vocab.txt"}));
}

// A reserved installation would quit the app in the middle of a download, so the start is refused
// before anything is recorded or counted.
TEST_F(ModelManagerTest, RefusedAdmissionStartsNothing) {
    const auto reservation = gate.reserveInstallation();
    ASSERT_TRUE(reservation);
    auto& m = make(DistributionEdition::lite);
    m.downloadRecommendedModel();
    EXPECT_EQ(m.status(), QStringLiteral("Finish the app update before downloading a model."));
    EXPECT_FALSE(m.isDownloading());
    // The key is absent, not just false: a refused start must not leave a wish that a later launch
    // would act on.
    EXPECT_FALSE(defaults.contains(kRequested));
    EXPECT_EQ(priority.requiredDownloadCount(), 0);
    EXPECT_TRUE(client.requests().empty());

    // Without an updater there is nobody to ask.
    auto& ungated = make(DistributionEdition::lite, false, false, false);
    ungated.downloadRecommendedModel();
    EXPECT_TRUE(ungated.isDownloading());
    ASSERT_TRUE(finished());
    EXPECT_TRUE(ungated.isReady());
}

// Destroys the manager while a transfer is held, to show that its end alone balances the books.
TEST_F(ModelManagerTest, ReleasedManagerStillReturnsCountAndToken) {
    client.held = "parakeet:vocab.txt";
    auto& m = make(DistributionEdition::lite);
    m.downloadRecommendedModel();
    ASSERT_TRUE(pumpUntil([&] { return client.waiting(); }));
    EXPECT_TRUE(gate.isBusy());
    EXPECT_EQ(priority.requiredDownloadCount(), 1);
    // Nothing has released the client yet, so the held transfer can only end through the stop that
    // the manager's end requests.
    manager.reset();
    // The run ended with the manager, which gave both back on its way out.
    EXPECT_FALSE(gate.isBusy());
    EXPECT_EQ(priority.requiredDownloadCount(), 0);
    client.release();
    // One pass lets work already queued for the main thread run. False is the wanted result: no
    // late callback changed the count or sent a notification.
    EXPECT_FALSE(
        pumpUntil([&] { return priority.requiredDownloadCount() != 0 || notifications != 0; }, kOnePass));
    EXPECT_EQ(priority.requiredDownloadCount(), 0);
    EXPECT_EQ(notifications, 0);
    // What it fetched before stays; nothing after the held file was asked for.
    EXPECT_EQ(client.requests(), (std::vector<std::string>{"parakeet:config.json", "parakeet:vocab.txt"}));
    EXPECT_FALSE(SpeechModelTable::fromManifest().verifyAll(downloads()));
}

namespace {

// The download service as the client sees it: the transfer goes on, and every poll says so.
class EndlessTransfer final : public ModelDownloaderConnection {
public:
    // The counter is shared because the test reads it while the downloader owns the connection.
    explicit EndlessTransfer(std::shared_ptr<std::atomic<int>> polls) : m_polls(std::move(polls)) {}
    std::optional<DownloadError> start(const std::string&, const std::string&, double, bool) override {
        return std::nullopt;
    }
    // Answers at once and ignores the hold time, so polls add up quickly and the run is nearly
    // always somewhere in its polling loop.
    std::variant<ModelDownloadStatus, DownloadError> poll(const std::string&,
                                                          std::chrono::milliseconds) override {
        ++*m_polls;
        return ModelDownloadStatus{0.1, "Downloading", {}, {}};
    }
    void update(const std::string&, double, bool) override {}
    // Does nothing, so the service never confirms a cancel. The client has to leave its loop
    // because of the stop itself.
    void cancel(const std::string&) override {}
    void finish(const std::string&) override {}

private:
    std::shared_ptr<std::atomic<int>> m_polls;
};

// Gives out a new connection per call, all counting into the same number, so a reconnect would not
// lose the count.
class EndlessTransferConnector final : public ModelDownloaderConnector {
public:
    explicit EndlessTransferConnector(std::shared_ptr<std::atomic<int>> polls) : m_polls(std::move(polls)) {}
    std::shared_ptr<ModelDownloaderConnection> connect() override {
        return std::make_shared<EndlessTransfer>(m_polls);
    }

private:
    std::shared_ptr<std::atomic<int>> m_polls;
};

} // namespace

// Quitting while the download polls the service: the application object releases the manager
// and then the download client, so the manager's end stops its run and waits for it.
TEST_F(ModelManagerTest, EndingManagerStopsItsDownloadBeforeTheClientGoes) {
    // Uses the real download client over an endless connection. The manager's end has to stop a
    // run that would never finish by itself.
    auto polls = std::make_shared<std::atomic<int>>(0);
    // Passed in so that the downloader finds a service name without reading the running program's
    // own bundle.
    const QVariantMap info{
        {QStringLiteral("CFBundleIdentifier"), QStringLiteral("app.halvane.mac.development")},
        {QStringLiteral("HLVModelDownloaderServiceName"),
         QStringLiteral("app.halvane.mac.development.model-downloader")}};
    auto downloader = std::make_unique<IsolatedModelDownloader>(
        std::make_shared<EndlessTransferConnector>(polls), std::make_shared<SteadyDownloadSleeper>(),
        [info] { return info; });
    // Counts the calls that are inside the download client. It is shared with the callable, which
    // lives on in the manager.
    auto running = std::make_shared<std::atomic<int>>(0);
    // Holds a plain pointer to the downloader, as the callable does not own it. This is the
    // dependency under test: no call may still be running once the downloader goes.
    auto fileDownload = [client = downloader.get(),
                         running](const std::string& url, const std::string& destination,
                                  const std::string& asset, const std::string& sha256,
                                  const std::shared_ptr<HTTPDownloadControl>& control, std::stop_token stop) {
        ++*running;
        auto outcome = client->download(url, destination, asset, sha256, control, stop);
        --*running;
        return outcome;
    };
    // Built by hand because make() passes the fixture's client. There is no picker, as this test
    // imports nothing.
    manager = std::make_unique<ModelManager>(
        ModelManager::Dependencies{SpeechModelTable::fromManifest(), bundled(), downloads(),
                                   DistributionEdition::lite, *runtime, defaults, center, scheduler, priority,
                                   &gate, fileDownload, nullptr},
        false, false);
    manager->downloadRecommendedModel();
    // A second poll proves the run is in its loop and not just starting when the manager is
    // destroyed.
    ASSERT_TRUE(pumpUntil([&] { return polls->load() >= 2; }));

    manager.reset();
    // Read right after the reset, without pumping. Zero here means the manager's end waited for
    // the run and did not merely ask it to stop.
    EXPECT_EQ(running->load(), 0);
    EXPECT_EQ(priority.requiredDownloadCount(), 0);
    EXPECT_FALSE(gate.isBusy());
    downloader.reset();
    // The run's own end, later on the main thread, gives nothing back twice.
    EXPECT_FALSE(pumpUntil([&] { return priority.requiredDownloadCount() != 0; }, kOnePass));
    EXPECT_EQ(priority.requiredDownloadCount(), 0);
    // The lite edition resumes it at the next launch.
    EXPECT_EQ(defaults.boolValue(kRequested), true);
}

// Two calls that must do nothing: downloading a model that is ready, and cancelling when no
// download runs.
TEST_F(ModelManagerTest, StartConditionsAndIdleCancel) {
    installAll(downloads());
    auto& ready = make(DistributionEdition::lite);
    ready.downloadRecommendedModel();
    EXPECT_FALSE(ready.isDownloading());

    QDir(downloads()).removeRecursively();
    // The manager below is made with resume false, so this wish does not start a download.
    // Cancelling while idle must then leave it, since there was nothing of this manager's to stop.
    defaults.set(kRequested, true);
    auto& idle = make(DistributionEdition::lite);
    idle.cancelDownload();
    EXPECT_EQ(defaults.boolValue(kRequested), true);
    EXPECT_FALSE(gate.isBusy());
}

// Of edition, wish and permission to resume, all three have to agree: only the first row starts.
TEST_F(ModelManagerTest, LiteEditionResumesTheDownloadItWasAskedFor) {
    struct Case {
        DistributionEdition edition;
        // Empty means the key was never written, which has to count as no.
        std::optional<bool> intent;
        bool resume;
        bool starts;
    };
    const Case cases[] = {
        {DistributionEdition::lite, true, true, true},
        {DistributionEdition::lite, true, false, false},
        {DistributionEdition::lite, false, true, false},
        {DistributionEdition::lite, std::nullopt, true, false},
        {DistributionEdition::complete, true, true, false},
        {DistributionEdition::development, true, true, false},
    };
    for (const auto& c : cases) {
        if (c.intent)
            defaults.set(kRequested, *c.intent);
        else
            defaults.remove(kRequested);
        auto& m = make(c.edition, false, c.resume);
        EXPECT_FALSE(m.isDownloading()); // not before the start-up has finished
        // The start is queued on the scheduler and not made in the constructor, so the object that
        // builds the manager can finish its own set-up first.
        scheduler.runDue();
        EXPECT_EQ(m.isDownloading(), c.starts) << int(c.edition) << " " << c.resume;
        if (c.starts) {
            ASSERT_TRUE(finished());
            EXPECT_TRUE(m.isReady());
            // Without this the later rows would find a ready model and not start for that reason,
            // which would prove nothing about their conditions.
            QDir(downloads()).removeRecursively();
        }
    }
}

// A file beyond the model does not make the folder unsuitable; it is just not taken along.
TEST_F(ModelManagerTest, ImportOfACompleteFolder) {
    const QString chosen = dir.path() + QStringLiteral("/chosen");
    installAll(chosen);
    writeFile(chosen + QStringLiteral("/README.md"), "extra");
    chosenFolder = chosen;
    auto& m = make(DistributionEdition::lite);
    await(m.chooseExistingModelFolder());
    EXPECT_EQ(panelTitle, QStringLiteral("Import Verified Parakeet TDT 0.6B v3 Folder"));
    EXPECT_EQ(panelMessage,
              QStringLiteral("Only the complete Parakeet TDT 0.6B v3 release supported and verified by "
                             "Halvane can be imported."));
    EXPECT_TRUE(m.isReady());
    EXPECT_EQ(m.downloadProgress(), 1.0);
    EXPECT_EQ(m.status(), QStringLiteral("Parakeet TDT model ready · 3 MB"));
    // Only the model's own files are copied.
    QStringList expected;
    for (const auto& f : kModelFiles)
        expected.append(f.path);
    expected.sort();
    // The listing includes hidden entries and folders, so a staging folder or marker inside the
    // model would fail this too.
    EXPECT_EQ(QDir(downloads()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
              expected);
    // Importing verifies the files, so they get receipts just as downloaded ones do.
    EXPECT_EQ(defaults.stringArrayValue(kReceipts),
              (QStringList{QStringLiteral("config.json"), QStringLiteral("decoder_joint-model.int8.onnx"),
                           QStringLiteral("encoder-model.int8.onnx"), QStringLiteral("vocab.txt")}));
    // Unlike a finished download, an import sends no inventory notification.
    EXPECT_EQ(notifications, 0);

    // Importing again only refreshes.
    await(m.chooseExistingModelFolder());
    EXPECT_FALSE(QFileInfo::exists(downloads() + QStringLiteral("/README.md")));
    EXPECT_TRUE(m.isReady());
}

// What a folder holds besides the model, however large or deep, stays where it is.
TEST_F(ModelManagerTest, ImportCopiesOnlyTheModelFiles) {
    const QString chosen = dir.path() + QStringLiteral("/chosen");
    installAll(chosen);
    QFile video(chosen + QStringLiteral("/holiday.mkv"));
    ASSERT_TRUE(video.open(QIODevice::WriteOnly));
    // 3 × 2^30 is 3,221,225,472 bytes, beyond a 32-bit int, hence the cast before the shift. The
    // file takes hardly any disk space, but copying it whole would be slow and would show in the
    // sum below.
    ASSERT_TRUE(video.resize(qint64(3) << 30)); // a sparse 3 GB file
    video.close();
    writeFile(chosen + QStringLiteral("/notes/deep/more.txt"), "extra");
    // A copy that walked the folder and followed links would pull in system files from here.
    ASSERT_TRUE(QFile::link(QStringLiteral("/etc"), chosen + QStringLiteral("/system")));
    chosenFolder = chosen;
    auto& m = make(DistributionEdition::lite);
    await(m.chooseExistingModelFolder());
    ASSERT_TRUE(m.isReady()) << m.status().toStdString();
    qint64 copied = 0;
    QStringList names;
    // Goes into subfolders and lists hidden and system entries, so the nested note and the link
    // would be found wherever they landed.
    QDirIterator it(downloads(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        names.append(QDir(downloads()).relativeFilePath(entry.filePath()));
        copied += entry.size();
    }
    names.sort();
    QStringList expected;
    for (const auto& f : kModelFiles)
        expected.append(f.path);
    expected.sort();
    EXPECT_EQ(names, expected);
    // Names alone would not show a short copy; the sum has to be 2,598,256 bytes.
    EXPECT_EQ(copied, total());
}

// A folder in a download cache's layout: every model file a link to its bytes elsewhere. The
// copy holds the bytes, never the links.
TEST_F(ModelManagerTest, ImportFollowsLinksToTheVerifiedFiles) {
    const QString cache = dir.path() + QStringLiteral("/hub/models--parakeet");
    const QString snapshot = cache + QStringLiteral("/snapshots/0123abcd");
    ASSERT_TRUE(QDir().mkpath(snapshot));
    for (const auto& f : kModelFiles) {
        // Each blob is named by its hash, so the model's file names exist only as links in the
        // snapshot folder.
        const QString blob = cache + QStringLiteral("/blobs/") + sha256Hex(contents.at(f.path));
        writeFile(blob, contents.at(f.path));
        // A relative target is resolved from the link's own folder: two levels up from
        // snapshots/0123abcd is the cache folder, which holds blobs.
        ASSERT_TRUE(QFile::link(QStringLiteral("../../blobs/") + QFileInfo(blob).fileName(),
                                snapshot + QLatin1Char('/') + f.path));
    }
    chosenFolder = snapshot;
    auto& m = make(DistributionEdition::lite);
    await(m.chooseExistingModelFolder());
    EXPECT_TRUE(m.isReady()) << m.status().toStdString();
    for (const auto& f : kModelFiles) {
        const QFileInfo copy(downloads() + QLatin1Char('/') + f.path);
        // A link copied as a link would point two levels above the download folder, where there
        // are no blobs, and would break once the cache is deleted.
        EXPECT_FALSE(copy.isSymLink()) << f.path.toStdString();
        EXPECT_EQ(readFile(copy.filePath()), contents.at(f.path)) << f.path.toStdString();
    }
}

// A refused folder says which file is wrong and how.
TEST_F(ModelManagerTest, RefusedImportNamesTheReason) {
    const QString chosen = dir.path() + QStringLiteral("/chosen");
    const QString encoder = chosen + QStringLiteral("/encoder-model.int8.onnx");
    const QString elsewhere = dir.path() + QStringLiteral("/elsewhere");
    // Each damage is done to a complete good folder and touches only the encoder, so the reason
    // given can have no other cause.
    struct Case {
        const char* name;
        std::function<void()> damage;
        QString reason;
    };
    const Case cases[] = {
        {"missing", [&] { QFile::remove(encoder); }, QStringLiteral("encoder-model.int8.onnx is missing")},
        {"dangling link",
         [&] {
             QFile::remove(encoder);
             // The target was never created, so the entry exists as a link while a check that
             // follows it finds nothing. That deserves a different reason from a missing file.
             QFile::link(elsewhere + QStringLiteral("/gone"), encoder);
         },
         QStringLiteral("encoder-model.int8.onnx is a link to nothing")},
        {"folder",
         [&] {
             QFile::remove(encoder);
             QDir().mkpath(encoder);
         },
         QStringLiteral("encoder-model.int8.onnx is not a file")},
        {"truncated", [&] { QFile::resize(encoder, 1'250'000); },
         QStringLiteral("encoder-model.int8.onnx has 1250000 bytes instead of 2500000")},
        {"one byte changed",
         [&] {
             QByteArray bytes = contents.at(QStringLiteral("encoder-model.int8.onnx"));
             // Right name, kind and size. Only the hash is left to refuse it, so the reason names
             // no size.
             bytes[1000] = char(bytes[1000] ^ 1);
             writeFile(encoder, bytes);
         },
         QStringLiteral("encoder-model.int8.onnx is not the verified file")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous damage may have left a link or a folder under the encoder's name, so the
        // chosen folder is rebuilt from nothing.
        QDir(chosen).removeRecursively();
        installAll(chosen);
        c.damage();
        chosenFolder = chosen;
        auto& m = make(DistributionEdition::lite);
        await(m.chooseExistingModelFolder());
        EXPECT_EQ(m.status(),
                  QStringLiteral("Unsupported folder · ") + c.reason +
                      QStringLiteral(" · Choose the complete verified Parakeet TDT 0.6B v3 model"));
        EXPECT_FALSE(m.isReady());
        // Checking comes before copying: a refused folder does not even create the destination,
        // which would then block the next import as incomplete.
        EXPECT_FALSE(QFileInfo::exists(downloads()));
    }
}

// An import killed during its copy leaves its staging folder; the next start removes it and
// nothing else.
TEST_F(ModelManagerTest, StartRemovesWhatKilledImportsLeft) {
    const QString models = QFileInfo(downloads()).path();
    // The staging name is the prefix followed by a UUID. The clean-up recognises its own folders
    // by that whole form.
    const QString leftover = models + QStringLiteral("/.import-") + makeUuidString();
    installAll(leftover);
    // Shares the prefix but has no UUID after it, so it belongs to someone else and has to stay.
    writeFile(models + QStringLiteral("/.import-notes.txt"), "not ours");
    installAll(downloads());
    // Building the manager is all it takes. The clean-up is done when the constructor returns, as
    // the checks follow without pumping.
    make(DistributionEdition::lite);
    EXPECT_FALSE(QFileInfo::exists(leftover));
    EXPECT_TRUE(QFileInfo::exists(models + QStringLiteral("/.import-notes.txt")));
    EXPECT_TRUE(manager->isReady());
}

// The gate works both ways: a running import keeps an update from being installed, and a reserved
// update keeps an import from starting.
TEST_F(ModelManagerTest, AnImportHoldsTheUpdateBackAndAReservedUpdateRefusesIt) {
    const QString chosen = dir.path() + QStringLiteral("/chosen");
    installAll(chosen);
    chosenFolder = chosen;
    auto& m = make(DistributionEdition::lite);
    // Not awaited yet, so the checks below see the import under way. The gate must be held from
    // the call on, before the main thread runs again.
    auto import = m.chooseExistingModelFolder();
    ASSERT_FALSE(import.isReady()) << "the folder is verified and copied off the main thread";
    EXPECT_TRUE(gate.isBusy());
    EXPECT_FALSE(gate.reserveInstallation()) << "no install quits the app in the middle of the copy";
    // Waiting lets the rest of the import run on the main thread, where it also gives the gate
    // back.
    await(std::move(import));
    EXPECT_TRUE(m.isReady());
    EXPECT_FALSE(gate.isBusy());

    // An install already reserved: the import waits for it.
    auto& other = make(DistributionEdition::lite);
    // Takes away the model installed above, so that the check after the refusal shows nothing was
    // copied.
    QDir(downloads()).removeRecursively();
    const auto reservation = gate.reserveInstallation();
    ASSERT_TRUE(reservation);
    await(other.chooseExistingModelFolder());
    EXPECT_EQ(other.status(), QStringLiteral("Finish the app update before installing a model."));
    EXPECT_FALSE(QFileInfo::exists(downloads()));
    gate.releaseInstallation(*reservation);
}

// Three refusals in a row on the same manager; each leaves disk and status as the next one needs
// them.
TEST_F(ModelManagerTest, ImportRefusals) {
    const QString chosen = dir.path() + QStringLiteral("/chosen");
    installAll(chosen);
    QFile::remove(chosen + QStringLiteral("/config.json"));
    chosenFolder = chosen;
    auto& m = make(DistributionEdition::lite);
    await(m.chooseExistingModelFolder());
    EXPECT_EQ(
        m.status(),
        QStringLiteral("Unsupported folder · config.json is missing · Choose the complete verified Parakeet "
                       "TDT 0.6B v3 model"));
    EXPECT_FALSE(m.isReady());
    EXPECT_FALSE(QFileInfo::exists(downloads()));

    // A partial download in the way is left alone.
    install(chosen, QStringLiteral("config.json"));
    // A single good file makes the download folder incomplete but not empty. The import neither
    // replaces it nor mixes its own files in.
    install(downloads(), QStringLiteral("vocab.txt"));
    await(m.chooseExistingModelFolder());
    EXPECT_EQ(m.status(), QStringLiteral("Remove or repair the incomplete model folder before installing"));
    EXPECT_EQ(QDir(downloads()).entryList(QDir::Files), QStringList{QStringLiteral("vocab.txt")});

    // A cancelled panel changes nothing.
    chosenFolder.reset();
    // With no folder chosen the import ends before it changes anything, so the text of the refusal
    // before is still there.
    await(m.chooseExistingModelFolder());
    EXPECT_EQ(m.status(), QStringLiteral("Remove or repair the incomplete model folder before installing"));
}

// The status line reports the refusal while readiness and the active folder stay. Code that needs
// to know whether the model works must ask isReady(), not read the text.
TEST_F(ModelManagerTest, RefusedImportLeavesTheInstalledModelReady) {
    installAll(downloads());
    const QString chosen = dir.path() + QStringLiteral("/chosen");
    installAll(chosen);
    QFile::remove(chosen + QStringLiteral("/vocab.txt"));
    chosenFolder = chosen;
    auto& m = make(DistributionEdition::lite);
    ASSERT_TRUE(m.isReady());
    await(m.chooseExistingModelFolder());
    EXPECT_EQ(
        m.status(),
        QStringLiteral("Unsupported folder · vocab.txt is missing · Choose the complete verified Parakeet "
                       "TDT 0.6B v3 model"));
    EXPECT_TRUE(m.isReady());
    EXPECT_EQ(m.activeModelURL(), downloads());
}

// Staging and the final copy go inside the models folder. A chosen folder that contains it would
// take in its own output, so it is refused whatever it holds.
TEST_F(ModelManagerTest, ImportRefusesAFolderThatHoldsItsOwnDestination) {
    const QString models = QFileInfo(downloads()).path();
    const QString home = dir.path();
    struct Case {
        const char* name;
        QString chosen;
        bool installed; // a model already in the download folder
    };
    // The second row has the same folder under another path, so comparing the path texts is not
    // enough: the link has to be resolved.
    const Case cases[] = {
        {"the models folder", models, false},
        {"the models folder through a link", home + QStringLiteral("/models-link"), false},
        {"the home folder", home, false},
        {"the home folder with a model installed", home, true},
    };
    // Made once, outside the loop. The loop deletes and recreates the folder it points to, and the
    // link finds it again by its path.
    ASSERT_TRUE(QFile::link(models, home + QStringLiteral("/models-link")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(models).removeRecursively();
        QDir().mkpath(models);
        if (c.installed)
            installAll(downloads());
        // The chosen folder holds a complete model, so only where it lies is wrong.
        installAll(c.chosen);
        // Lists the paths below the home folder, hidden ones included. Comparing before and after
        // shows anything the refused import added or removed, a staging folder for example.
        const auto everything = [&] {
            QStringList paths;
            QDirIterator it(home, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                            QDirIterator::Subdirectories);
            while (it.hasNext())
                paths.append(it.next());
            paths.sort();
            return paths;
        };
        const QStringList before = everything();
        chosenFolder = c.chosen;
        auto& m = make(DistributionEdition::lite);
        // False in three rows and true in the last. The refusal has to leave either value as it
        // was.
        const bool ready = m.isReady();
        await(m.chooseExistingModelFolder());
        EXPECT_EQ(
            m.status(),
            QStringLiteral(
                "Unsupported folder · Choose the model’s own folder, not one that holds Halvane’s models"));
        EXPECT_EQ(m.isReady(), ready);
        EXPECT_EQ(everything(), before);
        // The home folder itself is not emptied at the top of the loop, so the model files put
        // there are taken out again before the next row.
        for (const auto& f : kModelFiles)
            QFile::remove(c.chosen + QLatin1Char('/') + f.path);
    }
}

// Makes a copy fail after verification has passed, then repeats the import with the same manager
// and folder.
TEST_F(ModelManagerTest, FailedImportLeavesNothingThatBlocksTheNext) {
    const QString chosen = dir.path() + QStringLiteral("/c");
    installAll(chosen);
    chosenFolder = chosen;
    auto& m = make(DistributionEdition::lite);
    {
        // No file of this process may grow past 1 MB: the encoder's copy fails half-way.
        struct rlimit before {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
        // Going over the limit raises this signal, whose default action ends the process. With the
        // signal ignored the write fails with an error that the import can handle.
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = before;
        // 1,000,000 bytes let config.json and the vocabulary through and stop the 2,500,000-byte
        // encoder. Only the soft limit is lowered, since an ordinary process could not raise the
        // hard one again.
        small.rlim_cur = 1'000'000;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        await(m.chooseExistingModelFolder());
        ::setrlimit(RLIMIT_FSIZE, &before);
        // Limit and handler belong to the whole process, so both are put back before the checks,
        // which may write output of their own.
        std::signal(SIGXFSZ, previousHandler);
    }
    EXPECT_TRUE(m.status().startsWith(QStringLiteral("Could not install model: ")))
        << m.status().toStdString();
    EXPECT_FALSE(m.isReady());
    EXPECT_FALSE(QFileInfo::exists(downloads()));
    // Looks at the parent, hidden entries included, because the half-made copy sits in a staging
    // folder beside the model's place.
    EXPECT_TRUE(QDir(QFileInfo(downloads()).path())
                    .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                    .isEmpty());

    await(m.chooseExistingModelFolder());
    EXPECT_TRUE(m.isReady());
    EXPECT_EQ(m.status(), QStringLiteral("Parakeet TDT model ready · 3 MB"));
}

// Installing only registers a pointer; the fixture still owns the manager. The manager's end has
// to withdraw it, or find() would hand out a dead object.
TEST_F(ModelManagerTest, SharedIsTheInstalledInstance) {
    EXPECT_EQ(InstalledInstance<ModelManager>::find(), nullptr);
    auto& m = make(DistributionEdition::lite);
    ModelManager::install(&m);
    EXPECT_EQ(InstalledInstance<ModelManager>::find(), &m);
    manager.reset();
    EXPECT_EQ(InstalledInstance<ModelManager>::find(), nullptr);
}

// What the composition root hands dictation: once the speech worker is warm, the core models'
// launch work starts and migrates the shipped set (none is in place yet).
TEST_F(ModelManagerTest, WarmSpeechWorkerStartsTheCoreModelsLaunchWork) {
    // One file of one byte is enough for a set here, since the migration below copies nothing.
    const DirectCoreModelStore store(dir.path() + QStringLiteral("/bundle/Resources/Models"),
                                     dir.path() + QStringLiteral("/support/HLV/DirectCoreModels"),
                                     {{QStringLiteral("x"), sha256Hex(QByteArray("x")), 1}});
    // Atomic because the migration need not run on the test's thread.
    std::atomic<int> runs = 0;
    runtime = std::make_unique<DirectCoreModelRuntime>(
        store,
        [&runs](const DirectCoreModelStore&, std::stop_token) {
            ++runs;
            return DirectCoreModelStore::MigrationResult::migrated;
        },
        center);
    installAll(bundled());
    ManagerSpeechModelStatus status(make(DistributionEdition::complete), *runtime, center);
    int changes = 0;
    // The token is kept for the rest of the test so that the observation lasts; the count it feeds
    // is how the test learns that the work has ended.
    const ObserverToken observing = status.observeInventoryChanges([&] { ++changes; });
    status.startCoreModelsOnLaunch();
    // Starting only sets the work going. The announced change marks its end, so the run count and
    // the folder are read after it.
    ASSERT_TRUE(pumpUntil([&] { return changes == 1; }));
    EXPECT_EQ(runs.load(), 1);
    // The runtime takes the migration's success as the sign that the set is in place and from then
    // on offers its folder.
    EXPECT_EQ(runtime->verifiedSetFolder(), store.setFolder());
}

// A model whose files are all there but that the speech worker could not load is not ready: the
// status says why and how to repair it, dictation hears of it, and verifying it again or
// downloading it again (which fetches only the bad file) makes it ready.
TEST_F(ModelManagerTest, ModelThatCouldNotBeLoadedIsToldAndRepaired) {
    installAll(downloads());
    const QString encoder = downloads() + QStringLiteral("/encoder-model.int8.onnx");
    QByteArray flipped = contents.at(QStringLiteral("encoder-model.int8.onnx"));
    // Same size with one bit changed: the model still passes the quick check, just as a file
    // damaged on disk would.
    flipped[1000] = char(flipped[1000] ^ 1);
    writeFile(encoder, flipped);
    auto& m = make(DistributionEdition::lite);
    // Passes reports and questions from dictation on to the same manager, so both views have to
    // agree at each step below.
    ManagerSpeechModelStatus dictation(m, *runtime, center);
    ASSERT_TRUE(m.isReady()); // the quick check reads no contents
    const int before = notifications;

    dictation.reportModelUnusable(downloads(), QStringLiteral("model integrity verification failed"));
    // The failure names no button; the status shows on the card with Refresh and the download.
    const QString failure =
        QStringLiteral("Parakeet TDT model could not be loaded · model integrity verification failed");
    const QString told = failure + QStringLiteral(" · Refresh to verify it again, or download it again");
    EXPECT_FALSE(m.isReady());
    EXPECT_EQ(m.status(), told);
    EXPECT_EQ(m.loadFailure(), failure);
    // The files are all there, yet dictation must not try this folder again: the reported failure
    // outweighs the quick check.
    EXPECT_FALSE(dictation.validate(dictation.activeModelURL()));
    EXPECT_TRUE(dictation.modelUnusable());
    EXPECT_EQ(notifications, before + 1);
    // A refresh reads no contents and has learned nothing new. If it cleared the failure, the
    // broken model would be offered as ready again.
    m.refresh();
    EXPECT_EQ(m.status(), told);

    // Verifying again names the bad file.
    await(m.verifyAgain());
    EXPECT_FALSE(m.isReady());
    EXPECT_EQ(m.status(),
              QStringLiteral("Parakeet TDT model could not be loaded · encoder-model.int8.onnx failed "
                             "verification · Refresh to verify it again, or download it again"));

    // Downloading again fetches only the bad file, and the model is ready.
    client.reset();
    // Allowed although all four files exist, because the load failure means the model is not
    // ready.
    m.downloadRecommendedModel();
    ASSERT_TRUE(m.isDownloading());
    ASSERT_TRUE(finished());
    // The three good files verify where they are. The flipped bit is found by its hash, so just
    // that file is fetched.
    EXPECT_EQ(client.requests(), std::vector<std::string>{"parakeet:encoder-model.int8.onnx"});
    EXPECT_TRUE(m.isReady());
    EXPECT_EQ(m.loadFailure(), QString());
    EXPECT_EQ(m.status(), QStringLiteral("Parakeet TDT model ready · 3 MB"));
    EXPECT_FALSE(dictation.modelUnusable());

    // A model repaired by other means is ready once it verifies again.
    dictation.reportModelUnusable(downloads(), QStringLiteral("model load failed: bad graph"));
    EXPECT_FALSE(m.isReady());
    const int reported = notifications;
    await(m.verifyAgain());
    EXPECT_TRUE(m.isReady());
    EXPECT_EQ(m.loadFailure(), QString());
    // One notification for the recovery, so that those who were told the model is unusable also
    // hear that it works again.
    EXPECT_EQ(notifications, reported + 1);
}
