#include "HLVDirectUpdater/BundleInPlace.h"
#include "HLVDirectUpdater/DirectUpdateEngine.h"
#include "HLVDirectUpdater/QtUpdateUserDriver.h"
#include "HLVDirectUpdater/SparkleInformationBackend.h"
#include "HLVDownloadManifest/LoopbackHttpServer.h"
#include "HLVInstall/BundleSwap.h"
#include "HLVPlatform/Defaults/UserDefaults.h"
#include "HLVPlatform/Scheduling/QtScheduler.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVUpdatePolicy/UpdateCheckCoordinator.h"
#include "HLVUpdatePolicy/UpdatePresentation.h"
#include "TestCertificate.h"
#include "TestSupport/BundleFileList.h"
#include "TestSupport/TestHelpers.h"
#include "UpdateArchiveFixtures.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QPushButton>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sodium.h>

namespace hlv {
namespace {

// Makes a detached Ed25519 signature over the raw bytes and returns it as text: 64 bytes become 88
// base64 characters. The feed's `.sig` file and the enclosure's signature attribute both carry
// this form.
QByteArray sign(const QByteArray& data, const unsigned char* secretKey) {
    unsigned char signature[crypto_sign_BYTES];
    // The null argument is where the signature's length would be stored; that length is fixed at
    // crypto_sign_BYTES, so nothing has to read it.
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(data.constData()),
                         data.size(), secretKey);
    return QByteArray(reinterpret_cast<const char*>(signature), sizeof signature).toBase64();
}

// The ASSERT ends this helper, not its caller: a failed write marks the test as failed, but the
// test runs on. With `executable` the owner's execute bit is added to the permissions the file
// already has.
void writeFile(const QString& path, const QByteArray& contents, bool executable = false) {
    ASSERT_TRUE(test::writeTreeFile(path, contents));
    QFile file(path);
    if (executable)
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
}

// Tells one file from another with the same contents. A bundle swapped in again would bring a
// program with another inode even if the bytes were equal. Returns 0 when the path cannot be read.
ino_t inodeOf(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

// A file that is not there reads as empty, so a poll for a process number sees toInt() give 0
// until the file has been written.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Gives an empty map when the file is missing or is no JSON object. A poll can therefore run while
// the bundle is being swapped: the missing version simply does not equal "200" yet.
QVariantMap infoOf(const QString& bundle) {
    QFile file(bundle + QStringLiteral("/Info.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object().toVariantMap();
}

// Answers the engine's policy questions with fixed values and keeps a record of how its cycles
// end. The engine holds it by reference, so a test may change `postpone` after the engine is made,
// as long as it does so before the update is ready.
class Delegate : public UpdateEngineDelegate {
public:
    bool mayPerformUpdateCheck(UpdateCheckKind) override { return true; }
    QString feedURLString() override { return feed; }
    QSet<QString> allowedChannels() override { return {}; }
    // Names no item of its own. The tests show that the engine then still offers the feed's build
    // 200.
    std::optional<std::size_t> bestValidUpdate(const std::vector<AppcastItem>&) override {
        return std::nullopt;
    }
    bool shouldPromptForPermissionToCheckForUpdates() override { return false; }
    QStringList allowedSystemProfileKeys() override { return {}; }
    bool shouldDownloadReleaseNotes(const AppcastItem&) override { return false; }
    void didFindValidUpdate(const AppcastItem&) override {}
    void didNotFindUpdate() override {}
    // Counts the ends instead of setting a flag, so a cycle that ended twice would show as 2.
    // `error` is overwritten at each end and is empty after a cycle that ended well.
    void didFinishUpdateCycle(UpdateCheckKind, const std::optional<UpdateEngineError>& e) override {
        ++ends;
        error = e;
    }
    // With `postpone` set, the install step is moved into `kept` and the engine is told to wait;
    // the test runs it later by calling `kept`. Without it the step is dropped here and the engine
    // goes on by itself.
    bool shouldPostponeRelaunch(const AppcastItem&, std::function<void()> install) override {
        if (postpone)
            kept = std::move(install);
        return postpone;
    }

    // Must hold the feed's address before a check begins; freshDelegate() carries it over when the
    // rest is reset.
    QString feed;
    int ends = 0;
    std::optional<UpdateEngineError> error;
    bool postpone = false;
    // Empty until an install waits. Tests poll it as a bool for "downloaded, verified and staged".
    std::function<void()> kept;
};

// Plays the user and the window at once: it accepts the offered update and writes down what it is
// asked to show. Checking, verifying and extracting are counted apart from `shown`, so the
// expected lists stay short and do not depend on how often progress is reported.
class Driver : public UpdateUserDriver {
public:
    // Replies inside the call, so the download goes on without a further turn of the test.
    void showUpdateFound(const AppcastItem&, std::function<void(bool)> reply) override {
        shown << "found";
        reply(true);
    }
    void showUpToDate() override { shown << "up to date"; }
    // Leaves `shown` alone: a list of a run that finds an update begins with "found", not with the
    // check before it.
    void showChecking(std::function<void()> cancelUpdate) override {
        ++checking;
        cancel = std::move(cancelUpdate);
    }
    // Consecutive reports fold into one entry. Three reports after "found" give {"found",
    // "progress"}, however the bytes were split up on their way.
    void showProgress(qint64 bytes, qint64, std::function<void()> cancelUpdate) override {
        if (shown.isEmpty() || shown.back() != "progress")
            shown << "progress";
        // The count is the running total, which is why tests can compare it with archive.size().
        received = bytes;
        cancel = std::move(cancelUpdate);
    }
    void showReadyToInstall() override { shown << "ready"; }
    // The text is kept beside the list, so `shown` holds the plain word "error" whatever the cause
    // was.
    void showError(const QString& message) override {
        shown << "error";
        lastError = message;
    }
    void dismiss() override { shown << "dismissed"; }
    // The closure handed in is not taken over, so `cancel` still holds the one from the last
    // checking or progress report.
    void showVerifying(std::function<void()>) override {
        ++verifying;
        // Runs within the engine's own call, which lets a test act at the very moment the
        // verification is announced: abort the cycle, or post an event.
        if (onVerifying)
            onVerifying();
    }
    // The number of calls depends on the archive's size and the worker's pace, so tests ask for
    // more than 0, not for an exact count.
    void showExtracting(qint64, qint64, std::function<void()>) override { ++extracting; }
    QStringList shown;
    QString lastError;
    int checking = 0;
    qint64 received = 0;
    std::function<void()> cancel; // the Cancel of the window shown last
    int verifying = 0;
    int extracting = 0;
    std::function<void()> onVerifying;
};

// A running bundle of build 100, a signed archive of build 200 on a loopback server, and a
// stand-in for the running app that the installer waits for.
class Install : public ::testing::Test {
protected:
    // The order matters. The key pair comes first because both bundles carry the public key, the
    // marker and pid paths come before writeBundle() because the program's script has them written
    // into it, and the bundle exists before it is linked to.
    void SetUp() override {
        // sodium_init() gives 0 the first time, 1 when the library is already set up and -1 on
        // failure. It runs again for each test of the process, so 1 has to pass as well.
        ASSERT_GE(sodium_init(), 0);
        crypto_sign_keypair(publicKey, secretKey);
        // The 32 raw bytes become 44 base64 characters, the form used both in Info.json and in the
        // engine's configuration.
        publicBase64 =
            QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(publicKey), 32).toBase64());
        // The bundle, its staging folders and the marker share one parent folder, so a listing of
        // that folder shows what an update leaves behind.
        bundle = dir.filePath(QStringLiteral("Halvane"));
        marker = dir.filePath(QStringLiteral("started-by-installer"));
        pids = dir.filePath(QStringLiteral("started.pids"));
        // The installer this test starts waits a short settling time.
        qputenv("HLV_UPDATE_INSTALLER_TEST_FAULTS", "settle-ms=300");
        writeBundle(bundle, "100", "old");
        // The running app's program: another name of the bundle's, as /proc/self/exe is.
        runningProgram = elsewhere.filePath(QStringLiteral("HLVPrototype"));
        // A hard link cannot cross file systems, so both temporary folders have to lie on the same
        // one. The link keeps the old program's inode reachable after the bundle has been swapped
        // away.
        ASSERT_EQ(::link(QFile::encodeName(bundle + QStringLiteral("/bin/HLVPrototype")).constData(),
                         QFile::encodeName(runningProgram).constData()),
                  0)
            << std::strerror(errno);

        // The folder stays on disk after it is packed, which is why "next" stands in the expected
        // listings. Preparation changes it and packs it again.
        const QString next = dir.filePath(QStringLiteral("next"));
        writeBundle(next, "200", "new");
        archivePath = dir.filePath(QStringLiteral("Halvane-200.tar.zst"));
        ASSERT_EQ(test::packWithTar(next, archivePath), QString());
        QFile file(archivePath);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // Kept in memory so that a test can serve, shorten or alter a copy while the feed still
        // announces and signs the original.
        archive = file.readAll();

        ASSERT_TRUE(server.isRunning());
        // The address is known now, but nothing is served there until publish() has put the feed
        // and its signature in place.
        delegate.feed = QString::fromStdString(server.baseAddress()) + QStringLiteral("appcast.xml");
        // This process stands for the running app: its id is what the installer waits for, and
        // killing it is how a test lets the app "quit". It ends by itself after 60 s, so a test
        // has to be done with it before then.
        app.start(QStringLiteral("/bin/sleep"), {QStringLiteral("60")});
        ASSERT_TRUE(app.waitForStarted());
    }

    void TearDown() override {
        app.kill();
        app.waitForFinished();
        // The environment belongs to the whole test process and is inherited by its children; left
        // set, it would reach tests outside this fixture.
        qunsetenv("HLV_UPDATE_INSTALLER_TEST_FAULTS");
        QFile started(pids);
        if (started.open(QIODevice::ReadOnly)) {
            // Each started program appends its number and a newline, so "4711\n" splits into
            // "4711" and an empty piece.
            for (const QByteArray& pid : started.readAll().split('\n')) {
                // The empty last piece gives 0, and kill(0, …) would signal the test's own process
                // group. The check for a positive number keeps that from happening.
                if (pid.toInt() > 0)
                    ::kill(pid.toInt(), SIGKILL);
            }
        }
    }

    // Makes a small but complete app. `name` is the word its program writes to the marker, so
    // "new" there proves that the program of build 200 ran, not the one of build 100.
    void writeBundle(const QString& root, const char* build, const char* name) {
        // Both builds carry the same public key, the one whose secret half signs the feed and the
        // archive.
        QJsonObject info{{"CFBundleIdentifier", "app.halvane.mac"},
                         {"CFBundleVersion", build},
                         {"SUPublicEDKey", publicBase64}};
        writeFile(root + QStringLiteral("/Info.json"), QJsonDocument(info).toJson());
        // The app writes its name where the test looks, so a start of the new version shows.
        // A started version notes its process (none outlives the test), reports on the installer's
        // socket, answers its question after the settling time and runs on past it.
        writeFile(root + QStringLiteral("/bin/HLVPrototype"),
                  QByteArray("#!/bin/bash\necho $$ >> '") + QFile::encodeName(pids) + "'\necho " + name +
                      " \"$@\" > '" + QFile::encodeName(marker) +
                      "'\nfd=$HLV_UPDATE_STARTED_FD\n[ -n \"$fd\" ] || exit 0\nprintf 1 >&$fd\n"
                      "while read -r -n1 -u $fd q; do printf 3 >&$fd; done\nexec sleep 3\n",
                  true);
        // Gives the tests contents to check apart from Info.json: after an install this must read
        // "build 200".
        writeFile(root + QStringLiteral("/Resources/notes.txt"), QByteArray("build ") + build);
        // Written last because it lists the files that are there. A file added afterwards counts
        // as not being part of the app, which several tests make use of.
        ASSERT_TRUE(test::writeBundleFileList(root));
    }

    // The feed states the length and signature of `archive`, while the server hands out
    // `servedArchive`. Passing other bytes thus gives a correct, signed feed with a download that
    // does not match it.
    void publish(const QByteArray& servedArchive) {
        const QByteArray feed = "<appcast><item><version>200</version><enclosure url=\"" +
                                QByteArray::fromStdString(server.baseAddress()) +
                                "Halvane-200.tar.zst\" length=\"" + QByteArray::number(archive.size()) +
                                "\" signature=\"" + sign(archive, secretKey) + "\"/></item></appcast>";
        server.putFile("appcast.xml", feed.toStdString());
        // Signs the very bytes that are served; a change to the feed after this point would need a
        // new signature.
        server.putFile("appcast.xml.sig", sign(feed, secretKey).toStdString());
        server.putFile("Halvane-200.tar.zst", servedArchive.toStdString());
    }

    // Makes and starts an engine on the fixture's delegate and driver. The configuration is read
    // here, so installerPath, relaunchArguments and the hooks must be set before the call. Without
    // a scheduler the engine's time limits run in real time.
    std::unique_ptr<DirectUpdateEngine> engine(Scheduler* scheduler = nullptr) {
        auto made = std::make_unique<DirectUpdateEngine>(delegate, driver, scheduler ? *scheduler : mainLoop,
                                                         configuration());
        // EXPECT and not ASSERT, because GoogleTest's fatal checks need a function that returns
        // void. An empty result means the engine started.
        EXPECT_EQ(made->startUpdater(), std::nullopt);
        return made;
    }

    // An engine whose published update is downloaded, verified and waits, postponed, for its install
    // (`delegate.kept` is set once it does).
    std::unique_ptr<DirectUpdateEngine> engineWithAPostponedInstall() {
        publish(archive);
        // Set before the check begins, so the engine meets it whenever it asks about the relaunch.
        delegate.postpone = true;
        auto made = engine();
        made->checkForUpdates();
        // The outcome of the wait is dropped. If 15 s pass without an install, the engine is
        // returned all the same, so callers assert `delegate.kept` before they use it.
        test::pumpUntil([&] { return static_cast<bool>(delegate.kept); }, 15'000);
        return made;
    }

    // Builds a configuration from the fixture's fields as they are at this moment. Tests that need
    // another limit or their own quit change the returned value and make the engine themselves.
    DirectUpdateEngine::Configuration configuration() {
        DirectUpdateEngine::Configuration configuration;
        configuration.publicKeyBase64 = publicBase64;
        // Must be lower than the feed's 200 and equal to what the bundle's Info.json says.
        configuration.hostBuild = QStringLiteral("100");
        configuration.bundlePath = bundle;
        configuration.installerPath = installerPath;
        configuration.relaunchArguments = relaunchArguments;
        // The loopback server shows a certificate made for the test, which the system does not
        // know; its issuer is named here so that the https connection can be verified.
        configuration.extraCertificateAuthorities = {certificate.certificate()};
        // The installer moves the bundle only after this process has gone, which puts the moment
        // of the swap in the test's hands.
        configuration.processToAwait = app.processId();
        configuration.runningProgram = runningProgram;
        configuration.quit = [this] {
            ++quits;
            // Sampled inside the callback because the answer changes once the install is through;
            // asking later could not show what a start at this moment would have seen.
            visibleAtQuit = bundle_swap::installAtWork(QFile::encodeName(bundle).toStdString());
        };
        configuration.preparationStarted = preparationStarted;
        configuration.archiveVerified = archiveVerified;
        return configuration;
    }

    // The archive arrives a few bytes at a time, never stalling long enough for a time-out.
    void trickle() {
        // 16 bytes in every quarter of a second are 64 bytes a second, so an archive of 1,000
        // bytes would take about 16 s. That leaves time to cancel or to reach a limit while it is
        // still arriving.
        server.setScript(
            {{"routes", {{"/Halvane-200.tar.zst", {{"default", {{"chunk", 16}, {"delay", 0.25}}}}}}}});
    }

    // Runs the event loop and what is due in virtual time until `done`.
    static bool pumpWith(VirtualScheduler& time, const std::function<bool()>& done, int limitMs = 20'000) {
        // Two clocks are at work: `limitMs` is real time, which network and processes need, while
        // the engine's limits follow `time`, which the tests move with advance(). A limit of an
        // hour can thus pass at once.
        return test::pumpUntil(
            [&] {
                // Comes before the check, so that `done` already sees what a timer that is due has
                // brought about.
                time.runDue();
                return done();
            },
            limitMs);
    }

    // A delegate and a driver that have seen nothing yet.
    void freshDelegate() {
        // Saved because the address is set once in SetUp and would be lost with the old object.
        // The objects are assigned over, not replaced, so references to them stay valid; the
        // engines of earlier rounds are gone by the time this is called.
        const QString feed = delegate.feed;
        delegate = Delegate();
        delegate.feed = feed;
        // Drops onVerifying as well, so a hook from an earlier round does not run again.
        driver = Driver();
    }

    // Writes "held installer" beside the bundle: the real installer, stopped before its first step
    // (its descriptors pass the wrapper), with `faults`. Returns the file where it notes its process.
    QString writeHeldInstaller(const QByteArray& faults = "stop-at-start,settle-ms=300") {
        const QString heldPid = dir.filePath(QStringLiteral("held.pid"));
        // `echo $$` writes the shell's number and `exec` then turns that same process into the
        // installer, so the number in the file is the installer's own. The variable exported here
        // replaces the one from SetUp, which is why the default `faults` repeats the settling
        // time.
        writeFile(dir.filePath(QStringLiteral("held installer")),
                  "#!/bin/sh\necho $$ > '" + QFile::encodeName(heldPid) +
                      "'\nexport HLV_UPDATE_INSTALLER_TEST_FAULTS=" + faults + "\nexec '" +
                      QByteArray(HLV_UPDATE_INSTALLER) + "' \"$@\"\n",
                  true);
        return heldPid;
    }

    // Hidden entries are included because staging folders and notes begin with a dot. QDir sorts
    // by name by default, so whole listings can be compared with literal lists.
    QStringList besideTheBundle() const {
        return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // Declared ahead of the server and the app process, so the folder is removed after they are
    // gone.
    QTemporaryDir dir;
    // A folder apart from `dir`, so that the linked program does not turn up in the listings of
    // besideTheBundle().
    QTemporaryDir elsewhere;
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    QString publicBase64, bundle, marker, pids, archivePath, runningProgram;
    // The built installer; a test puts another program here before it makes its engine.
    QString installerPath = QStringLiteral(HLV_UPDATE_INSTALLER);
    QStringList relaunchArguments;
    QByteArray archive;
    test::TestCertificate certificate;
    // Takes its identity from `certificate`, so it has to stay declared after it.
    test::LoopbackHttpServer server{certificate.serverIdentity()};
    QtScheduler mainLoop;
    Delegate delegate;
    Driver driver;
    QProcess app;
    int quits = 0;
    bool visibleAtQuit = false; // whether every start saw the install at work when the app was asked to quit
    // Empty unless a test sets them. configuration() hands them on, so setting them after the
    // engine has been made changes nothing for that engine.
    std::function<void()> preparationStarted;
    std::function<void()> archiveVerified;
};

TEST_F(Install, ASignedArchiveReplacesTheBundleAndStartsTheNewVersion) {
    publish(archive);
    // Set ahead of engine(), which reads them into the configuration.
    relaunchArguments = {QStringLiteral("--hidden"), QStringLiteral("two words")};
    auto e = engine();
    e->checkForUpdates();
    // The cycle ends with the hand-over to the installer, not with the swap: the bundle is still
    // build 100 at this point.
    ASSERT_TRUE(test::pumpUntil([&] { return delegate.ends > 0; }, 15'000));
    EXPECT_EQ(delegate.error, std::nullopt);
    ASSERT_TRUE(test::pumpUntil([&] { return quits > 0; }, 15'000));
    EXPECT_EQ(quits, 1) << "the app is asked to quit once the installer has taken over";
    EXPECT_TRUE(visibleAtQuit) << "a start made as the app quits sees the install at work";
    // The full list also proves what was not shown: neither "ready", as the install was not
    // postponed, nor "error".
    EXPECT_EQ(driver.shown, (QStringList{"found", "progress", "dismissed"}));
    EXPECT_EQ(infoOf(bundle).value("CFBundleVersion"), "100") << "nothing moves while the app runs";

    app.kill(); // the app quits
    // The started program itself writes the marker, so its existence shows that the new version
    // ran, not merely that the files were moved.
    ASSERT_TRUE(test::pumpUntil([&] { return QFile::exists(marker); }, 15'000));
    QFile started(marker);
    ASSERT_TRUE(started.open(QIODevice::ReadOnly));
    EXPECT_EQ(started.readAll().trimmed(), "new --hidden two words")
        << "the app's arguments reach the new version";
    EXPECT_EQ(infoOf(bundle).value("CFBundleVersion"), "200");
    QFile notes(bundle + QStringLiteral("/Resources/notes.txt"));
    ASSERT_TRUE(notes.open(QIODevice::ReadOnly));
    EXPECT_EQ(notes.readAll(), "build 200");
    // The old bundle goes only some time after the new version's start, so its removal is waited
    // for instead of being checked at once.
    EXPECT_TRUE(test::pumpUntil([&] { return !besideTheBundle().contains("Halvane.previous"); }, 15'000));
}

// An installer that cannot be started: the user's message says why, in the system's words, and
// nothing moves.
TEST_F(Install, AnInstallerThatCannotBeStartedSaysWhy) {
    publish(archive);
    // A path that does not exist makes the start fail with ENOENT. The expected message takes its
    // words from strerror(), so it matches the system the test runs on.
    installerPath = dir.filePath(QStringLiteral("no installer here"));
    auto e = engine();
    e->checkForUpdates();
    ASSERT_TRUE(test::pumpUntil([&] { return delegate.ends > 0; }, 15'000));
    EXPECT_EQ(driver.lastError.toStdString(),
              "The installer could not be started: " + std::string(std::strerror(ENOENT)) + ".");
    // With no installer to go on, a quit would close the app for nothing.
    EXPECT_EQ(quits, 0);
    EXPECT_EQ(infoOf(bundle).value("CFBundleVersion"), "100");
}

// Two copies of the app run from the same bundle and both take the update. The second installs
// only after the first one's installer has swapped the bundle: it is told so, and the new bundle
// is not swapped once more.
TEST_F(Install, ACopyWhoseBundleAnotherCopyHasUpdatedDoesNotInstallAgain) {
    publish(archive);
    Delegate secondDelegate;
    secondDelegate.feed = delegate.feed;
    // The second copy stages its update and then waits, so the test decides that it installs after
    // the first copy's swap.
    secondDelegate.postpone = true;
    Driver secondDriver;
    int secondQuits = 0;
    DirectUpdateEngine::Configuration secondConfiguration = configuration();
    // Replaces the fixture's callback, so the quits of the two copies are counted apart.
    secondConfiguration.quit = [&] { ++secondQuits; };
    DirectUpdateEngine second(secondDelegate, secondDriver, mainLoop, secondConfiguration);
    ASSERT_EQ(second.startUpdater(), std::nullopt);
    auto first = engine(); // made before the second one stages: a start sweeps free staging folders
    second.checkForUpdates();
    // From here on the second copy's update is staged and the bundle is still build 100: both
    // copies have accepted the same offer.
    ASSERT_TRUE(test::pumpUntil([&] { return static_cast<bool>(secondDelegate.kept); }, 15'000));

    first->checkForUpdates();
    ASSERT_TRUE(test::pumpUntil([&] { return delegate.ends > 0; }, 15'000));
    ASSERT_EQ(delegate.error, std::nullopt);
    ASSERT_TRUE(test::pumpUntil([&] { return quits > 0; }, 15'000));
    ASSERT_EQ(quits, 1);
    app.kill();
    // Both conditions are needed: the marker shows that the new version was started, and the
    // version that the new bundle stands in its place.
    ASSERT_TRUE(test::pumpUntil(
        [&] { return QFile::exists(marker) && infoOf(bundle).value("CFBundleVersion") == "200"; }, 15'000));
    const QString program = bundle + QStringLiteral("/bin/HLVPrototype");
    // Taken after the first swap. Equality at the end of the test means that the files put there
    // by the first installer are still the ones in place.
    const ino_t swapped = inodeOf(program);

    // The refusal is given within this call, so `ends` is checked right after it without a turn of
    // the event loop.
    secondDelegate.kept();
    ASSERT_EQ(secondDelegate.ends, 1);
    ASSERT_TRUE(secondDelegate.error);
    EXPECT_EQ(secondDelegate.error->code, DirectUpdateEngine::installFailed);
    EXPECT_EQ(secondDriver.lastError.toStdString(), "Another copy of Halvane has already updated the app. "
                                                    "Quit this copy and open Halvane again to use the new "
                                                    "version.");
    EXPECT_EQ(secondQuits, 0) << "the second copy keeps running";
    // Neither staging folder, the old bundle nor a journal is left beside the bundle.
    EXPECT_TRUE(test::pumpUntil([&] {
        // The marker and the pid file belong here because the first copy's new version did run;
        // names with a leading dot would be staging folders or a journal.
        return besideTheBundle() == QStringList({"Halvane", "Halvane-200.tar.zst", "next",
                                                 "started-by-installer", "started.pids"});
    })) << besideTheBundle().join(' ').toStdString();
    EXPECT_EQ(inodeOf(program), swapped) << "the updated bundle is not replaced once more";
}

TEST_F(Install, AnArchiveChangedByOneByteIsRefusedBeforeExtraction) {
    QByteArray changed = archive;
    // Flips the lowest bit of the middle byte, so 0x41 would become 0x40. The size stays as
    // announced, which leaves the signature as the check that has to catch it.
    changed[changed.size() / 2] = char(changed[changed.size() / 2] ^ 0x01);
    publish(changed);
    auto e = engine();
    e->checkForUpdates();
    ASSERT_TRUE(test::pumpUntil([&] { return delegate.ends > 0; }, 15'000));
    ASSERT_TRUE(delegate.error);
    EXPECT_EQ(delegate.error->code, DirectUpdateEngine::badArchive);
    EXPECT_EQ(driver.shown.back(), "error");
    EXPECT_EQ(quits, 0);
    // Compared without a wait: the staging folder has to be gone by the time the cycle's end is
    // reported.
    EXPECT_EQ(besideTheBundle(), (QStringList{"Halvane", "Halvane-200.tar.zst", "next"}))
        << "the staging folder is gone";
    EXPECT_EQ(infoOf(bundle).value("CFBundleVersion"), "100");
}

TEST_F(Install, APostponedInstallWaitsWithTheCycleOpenUntilItIsRun) {
    auto e = engineWithAPostponedInstall();
    ASSERT_TRUE(delegate.kept) << "the install did not wait";
    EXPECT_EQ(driver.shown.back(), "ready");
    EXPECT_TRUE(e->sessionInProgress()) << "the cycle stays open while the install waits";
    EXPECT_EQ(delegate.ends, 0);
    EXPECT_EQ(quits, 0);

    // Runs the step that the delegate kept, which starts the hand-over to the installer.
    delegate.kept();
    // The cycle ends once the installer holds the install, as the app is asked to quit.
    EXPECT_TRUE(test::pumpUntil([&] { return quits > 0; }, 15'000));
    // Exactly one end for the whole run: postponing did not count as one, the hand-over did.
    EXPECT_EQ(delegate.ends, 1);
    EXPECT_EQ(quits, 1);
    app.kill();
    ASSERT_TRUE(test::pumpUntil([&] { return QFile::exists(marker); }, 15'000));
    EXPECT_EQ(infoOf(bundle).value("CFBundleVersion"), "200");
}

// An installer that ends before it holds the install (it fails at once, or is killed before its
// first step): the app stays, gives the install back (no start waits for it) and says so in its
// update window; neither another check nor the time within the hand-over's limit ends that wait
// early.
TEST_F(Install, AnInstallerThatEndsBeforeTakingTheInstallLeavesTheAppRunningAndSaysSo) {
    publish(archive);
    const QString held = dir.filePath(QStringLiteral("held installer"));
    // The installer of this round is killed while it is stopped, so it gets no settling time.
    const QString heldPid = writeHeldInstaller("stop-at-start");
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed before its first step" : "ends at once");
        // /bin/true can be started, unlike a missing file, but exits without having taken the
        // install. The engine must notice the exit, not a failed start.
        installerPath = killed ? held : QStringLiteral("/bin/true");
        freshDelegate();
        quits = 0;
        // Without this, a later round could read the number of an earlier process and wait for the
        // wrong one.
        QFile::remove(heldPid);
        // Declared before the engine that works with it, so it is destroyed after it.
        VirtualScheduler time;
        auto e = engine(&time);
        e->checkForUpdates();
        if (killed) {
            pid_t installer = 0;
            ASSERT_TRUE(pumpWith(time, [&] {
                installer = QString::fromLatin1(readAll(heldPid)).trimmed().toInt();
                // In /proc/<pid>/stat the state letter follows the bracket that closes the
                // program's name, as in "4711 (name) T 1 …"; T means stopped. Waiting for it makes
                // sure the installer has come to its halt before the test moves time or sends a
                // signal.
                QFile stat(QStringLiteral("/proc/%1/stat").arg(installer));
                return installer > 0 && stat.open(QIODevice::ReadOnly) && stat.readAll().contains(") T ");
            }));
            EXPECT_TRUE(bundle_swap::installAtWork(bundle.toStdString()))
                << "taken before the installer starts";
            // A check asked for during the hand-over must neither open a second cycle nor end the
            // one that is waiting.
            e->checkForUpdates();
            // One second short of the limit, so a cycle that ends now would have ended too early.
            time.advance(HandoverToInstaller::limit - std::chrono::seconds(1));
            // The condition is never met, so this simply turns the event loop for 200 ms, giving
            // an unwanted quit or end the chance to show.
            test::pumpUntil([] { return false; }, 200);
            EXPECT_EQ(quits, 0) << "the app quits only once the installer holds the install";
            EXPECT_EQ(delegate.ends, 0) << "nothing ends the wait within its limit but the installer";
            EXPECT_TRUE(e->sessionInProgress());
            ::kill(installer, SIGKILL);
        }
        // Both rounds come together here: the installer is gone, by itself or by the kill, and the
        // engine has to find out.
        ASSERT_TRUE(pumpWith(time, [&] { return delegate.ends > 0; }));
        ASSERT_TRUE(delegate.error);
        EXPECT_EQ(delegate.error->code, DirectUpdateEngine::installFailed);
        EXPECT_EQ(driver.lastError.toStdString(),
                  "The installer stopped before it could take over the update. Nothing was changed.");
        EXPECT_EQ(quits, 0) << "the app stays";
        EXPECT_FALSE(bundle_swap::installAtWork(bundle.toStdString())) << "the install is given back";
        // Checked apart from installAtWork(), so that a journal file left on disk shows up even if
        // nobody counts it as an install at work.
        EXPECT_FALSE(QFile::exists(QString::fromStdString(bundle_swap::journalPath(bundle.toStdString()))));
        EXPECT_FALSE(e->sessionInProgress());
        EXPECT_EQ(infoOf(bundle).value("CFBundleVersion"), "100");
        // Two listings are allowed because only the round with the held installer writes held.pid.
        EXPECT_TRUE(test::pumpUntil([&] {
            return besideTheBundle() ==
                       QStringList({"Halvane", "Halvane-200.tar.zst", "held installer", "next"}) ||
                   besideTheBundle() ==
                       QStringList({"Halvane", "Halvane-200.tar.zst", "held installer", "held.pid", "next"});
        })) << "the staging folder goes: "
            << besideTheBundle().join(' ').toStdString();
    }
}

// An installer slow to reach its first step (a loaded machine): the app waits for it within the
// hand-over's limit, with the install taken all the while, and quits once the installer holds it;
// the update goes in.
TEST_F(Install, AnInstallerHeldBeforeItsFirstStepKeepsTheAppWaitingThenInstalls) {
    publish(archive);
    installerPath = dir.filePath(QStringLiteral("held installer"));
    // Uses the default faults: once it goes on, this installer has to finish the update, so it
    // needs the short settling time.
    const QString heldPid = writeHeldInstaller();
    VirtualScheduler time;
    auto e = engine(&time);
    e->checkForUpdates();
    pid_t installer = 0;
    // Waits until the installer is known to be stopped. A SIGCONT sent before the stop would be
    // lost and the installer would then hang.
    ASSERT_TRUE(pumpWith(time, [&] {
        installer = QString::fromLatin1(readAll(heldPid)).trimmed().toInt();
        QFile stat(QStringLiteral("/proc/%1/stat").arg(installer));
        return installer > 0 && stat.open(QIODevice::ReadOnly) && stat.readAll().contains(") T ");
    }));
    // The wait is stretched to just under its limit, and the install must still be taken and
    // usable.
    time.advance(HandoverToInstaller::limit - std::chrono::seconds(1));
    test::pumpUntil([] { return false; }, 300);
    EXPECT_EQ(quits, 0) << "the app never quits without its installer";
    EXPECT_TRUE(bundle_swap::installAtWork(bundle.toStdString()));
    // A start meanwhile sweeps what it takes for leftovers: the staged update stays.
    Delegate otherDelegate;
    Driver otherDriver;
    // Constructing the engine is enough, as the sweep of old staging folders begins there;
    // startUpdater() is not called. The staged update must survive it although the installer has
    // not taken a step.
    DirectUpdateEngine other(otherDelegate, otherDriver, mainLoop, configuration());
    // Lets the stopped installer go on from where it halted.
    ASSERT_EQ(::kill(installer, SIGCONT), 0);
    ASSERT_TRUE(pumpWith(time, [&] { return quits > 0; }));
    EXPECT_TRUE(visibleAtQuit);
    EXPECT_EQ(delegate.error, std::nullopt);
    app.kill();
    ASSERT_TRUE(test::pumpUntil([&] { return QFile::exists(marker); }, 15'000));
    // Would fail if the other engine's sweep had removed the staged files before the installer
    // reached them.
    EXPECT_EQ(infoOf(bundle).value("CFBundleVersion"), "200") << "the update was kept";
}

// An installer slow to take over (held before its first step): a Quit of the app, the Cancel of its
// update section or the hand-over's limit withdraws the install. No start waits for it any more,
// the staged update goes, and the installer, once it goes on, does nothing: nothing moves, nothing
// starts, no reason is left. A Quit ends the app; otherwise it stays and says why, if anything.
TEST_F(Install, AHandOverQuitCancelledOrPastItsLimitIsWithdrawnAndTheInstallerDoesNothing) {
    // The rounds share one archive and one wrapper script; the delegate, the pid file, the clock
    // and the engine are new in each.
    publish(archive);
    installerPath = dir.filePath(QStringLiteral("held installer"));
    const QString heldPid = writeHeldInstaller();
    enum class End { cancel, limit, quit };
    const struct {
        const char* name;
        End end;
        std::optional<int> code; // how the cycle ended (none: the engine went with the app)
        const char* said;        // the update window's last words
    } cases[] = {
        {"Cancel in the update section", End::cancel, DirectUpdateEngine::aborted, "dismissed"},
        {"past the hand-over's limit", End::limit, DirectUpdateEngine::installFailed,
         "The installer did not take over the update in time. Nothing was changed."},
        {"the user quits the app", End::quit, std::nullopt, "dismissed"},
    };
    // What is there with nothing staged. The quit case adds its note to this list.
    const QStringList leftBeside{"Halvane", "Halvane-200.tar.zst", "held installer", "held.pid", "next"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshDelegate();
        quits = 0;
        QFile::remove(heldPid);
        VirtualScheduler time;
        auto e = engine(&time);
        e->checkForUpdates();
        pid_t installer = 0;
        ASSERT_TRUE(pumpWith(time, [&] {
            installer = QString::fromLatin1(readAll(heldPid)).trimmed().toInt();
            QFile stat(QStringLiteral("/proc/%1/stat").arg(installer));
            return installer > 0 && stat.open(QIODevice::ReadOnly) && stat.readAll().contains(") T ");
        }));
        // Makes sure there is something to withdraw, otherwise the checks after the switch would
        // hold without any withdrawal.
        ASSERT_TRUE(bundle_swap::installAtWork(bundle.toStdString()));
        switch (c.end) {
        case End::cancel:
            e->abortCycle(); // as the section's Cancel does
            break;
        case End::limit:
            // The limit is tested from both sides: at one second less the cycle must still be
            // open, and with that last second it has to end.
            time.advance(HandoverToInstaller::limit - std::chrono::seconds(1));
            test::pumpUntil([] { return false; }, 200);
            ASSERT_EQ(delegate.ends, 0) << "not before its limit";
            time.advance(std::chrono::seconds(1));
            break;
        case End::quit:
            e.reset(); // the app's objects go as it quits
            app.kill();
            app.waitForFinished();
            break;
        }
        // After a Quit there is no engine left to report an end, so these checks cover the other
        // two cases.
        if (e) {
            ASSERT_TRUE(pumpWith(time, [&] { return delegate.ends > 0; }));
            ASSERT_TRUE(delegate.error);
            EXPECT_EQ(delegate.error->code, c.code);
            // Compares the window's last words: for the limit the last entry is "error", so its
            // message is taken; for Cancel it is the entry "dismissed" itself.
            EXPECT_EQ(driver.shown.back() == "error" ? driver.lastError : driver.shown.back(),
                      QString::fromUtf8(c.said));
            EXPECT_FALSE(e->sessionInProgress());
        }
        EXPECT_EQ(quits, 0) << "the app quits only by the user's own Quit";
        EXPECT_FALSE(bundle_swap::installAtWork(bundle.toStdString())) << "no start waits for the install";
        // A Quit's withdrawal is noted for the starts that waited for the install: they stay quit too.
        const QStringList left = c.end == End::quit
                                     ? QStringList{QStringLiteral(".Halvane.update-quit")} + leftBeside
                                     : leftBeside;
        EXPECT_TRUE(test::pumpUntil([&] { return besideTheBundle() == left; }))
            << "the staged update goes: " << besideTheBundle().join(' ').toStdString();

        // The installer slept through the withdrawal and must find out on waking that the install
        // is no longer its own.
        ASSERT_EQ(::kill(installer, SIGCONT), 0);
        EXPECT_TRUE(test::pumpUntil(
            [&] {
                QFile stat(QStringLiteral("/proc/%1/stat").arg(installer));
                // Either sign will do: the process has vanished from /proc, or it is a zombie
                // (state Z) that has ended but has not been collected by its parent.
                return !stat.open(QIODevice::ReadOnly) || stat.readAll().contains(") Z ");
            },
            15'000))
            << "the installer ends";
        // Gives a program that was started by mistake 300 ms to write its marker before the test
        // looks for it.
        test::pumpUntil([] { return false; }, 300);
        EXPECT_FALSE(QFile::exists(marker)) << "nothing starts";
        EXPECT_EQ(infoOf(bundle).value("CFBundleVersion"), "100");
        // The same list as before the installer woke up, so it has neither added nor taken away
        // anything.
        EXPECT_EQ(besideTheBundle(), left) << "no reason is left, nothing moved";
    }
    // The app runs again: nothing waits for that install any more.
    auto again = engine();
    // Compared without a wait: the note left by the Quit has to be gone by the time the engine has
    // started.
    EXPECT_EQ(besideTheBundle(), leftBeside);
}

TEST_F(Install, ADownloadThatOnlyTricklesEndsAtItsLimit) {
    publish(archive);
    trickle();
    VirtualScheduler time;
    auto e = engine(&time);
    e->checkForUpdates();
    // The first bytes show that the download itself has begun, so the time moved next counts
    // against the download and not against reading the feed.
    ASSERT_TRUE(pumpWith(time, [&] { return driver.received > 0; }));
    // Read from a default configuration, which holds the same value as the engine's because
    // configuration() leaves this field alone.
    const Duration limit = DirectUpdateEngine::Configuration().downloadLimit;
    time.advance(limit - std::chrono::seconds(1));
    // The count so far; more bytes than this prove that the transfer is still alive after the long
    // jump in time.
    const qint64 before = driver.received;
    // Waits for either outcome, so a cycle that ended too early fails at the next check instead of
    // using up the whole wait.
    ASSERT_TRUE(pumpWith(time, [&] { return driver.received > before || delegate.ends > 0; }));
    EXPECT_EQ(delegate.ends, 0) << "bytes that keep coming do not end it before its limit";
    // The last second brings the total to the limit exactly.
    time.advance(std::chrono::seconds(1));
    ASSERT_TRUE(pumpWith(time, [&] { return delegate.ends > 0; }));
    EXPECT_LT(driver.received, archive.size()) << "the trickle had not finished";
    ASSERT_TRUE(delegate.error);
    EXPECT_EQ(delegate.error->code, DirectUpdateEngine::tooSlow);
    // The 60 minutes are the default downloadLimit put into words; changing that default changes
    // this text.
    EXPECT_EQ(driver.lastError,
              QStringLiteral("The update took longer than 60 minutes to download and prepare, "
                             "so it was stopped. Check again later."));
    EXPECT_EQ(delegate.error->message, driver.lastError);
    EXPECT_FALSE(e->sessionInProgress());
    EXPECT_EQ(besideTheBundle(), (QStringList{"Halvane", "Halvane-200.tar.zst", "next"}))
        << "the partial download is gone";
    EXPECT_EQ(quits, 0);
}

TEST_F(Install, ReadingTheFeedForTheUpdateHasALimitToo) {
    publish(archive);
    // The feed arrives 4 bytes at a time with half a second in between, so it keeps moving without
    // being complete when the limit comes.
    server.setScript({{"routes", {{"/appcast.xml", {{"default", {{"chunk", 4}, {"delay", 0.5}}}}}}}});
    VirtualScheduler time;
    auto e = engine(&time);
    e->checkForUpdates();
    // The request has reached the server, so the feed is being read when time jumps ahead.
    ASSERT_TRUE(pumpWith(time, [&] { return !server.requests().empty(); }));
    // The limit for this stage is cycleTimeout, not the longer downloadLimit, and its message
    // speaks of checking, not of downloading.
    time.advance(DirectUpdateEngine::Configuration().cycleTimeout);
    ASSERT_TRUE(pumpWith(time, [&] { return delegate.ends > 0; }));
    ASSERT_TRUE(delegate.error);
    EXPECT_EQ(delegate.error->code, DirectUpdateEngine::tooSlow);
    EXPECT_EQ(driver.lastError, QStringLiteral("Checking for updates took too long."));
}

TEST_F(Install, TheUpdateCanBeCancelledFromItsFirstMoment) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<bool()> reached; // the step to cancel in has begun
    };
    const Case cases[] = {
        {"while the feed is read",
         [&] {
             server.setScript(
                 {{"routes", {{"/appcast.xml", {{"default", {{"chunk", 4}, {"delay", 0.5}}}}}}}});
         },
         [&] { return driver.checking > 0 && !server.requests().empty(); }},
        {"while the archive trickles in", [&] { trickle(); }, [&] { return driver.received > 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshDelegate();
        // Puts the complete files back for the round; `arrange` then slows down one of them.
        publish(archive);
        c.arrange();
        auto e = engine();
        e->checkForUpdates();
        // Checked before the event loop has turned even once: the window has to appear within
        // checkForUpdates() itself.
        EXPECT_EQ(driver.checking, 1) << "the window offers Cancel as the check starts";
        ASSERT_TRUE(test::pumpUntil(c.reached));
        ASSERT_TRUE(driver.cancel);
        // While the feed is read this is the closure from the checking window, and while the
        // archive arrives it is the one from the latest progress report. Both must end the cycle.
        driver.cancel();
        // Much less than the slowed transfer would need, so an end within 5 s cannot come from the
        // transfer finishing.
        ASSERT_TRUE(test::pumpUntil([&] { return delegate.ends > 0; }, 5'000)) << "it ends without waiting";
        ASSERT_TRUE(delegate.error);
        EXPECT_EQ(delegate.error->code, DirectUpdateEngine::aborted);
        EXPECT_EQ(driver.shown.back(), "dismissed") << "no error is shown for a cancel";
        EXPECT_FALSE(e->sessionInProgress());
        EXPECT_TRUE(test::pumpUntil([&] {
            return besideTheBundle() == QStringList({"Halvane", "Halvane-200.tar.zst", "next"});
        })) << "the partial download is gone";
        EXPECT_EQ(quits, 0);
    }
}

// The update section's view model over the backend and the real engine, as the app wires them.
struct UpdaterStack {
    // `engine` is the factory the backend calls with a delegate of its own. The fixture's
    // `delegate` is therefore told nothing in these tests; they watch the section's state and the
    // driver instead.
    UpdaterStack(const QString& feed, const QString& publicKey, Scheduler& mainLoop,
                 const std::function<std::unique_ptr<UpdateEngine>(UpdateEngineDelegate&)>& engine) {
        const QVariantMap info{{"CFBundleIdentifier", "app.halvane.mac"},
                               {"HLVDistributionChannel", "developer-id"},
                               {"SUFeedURL", feed},
                               {"SURequireSignedFeed", true},
                               {"SUVerifyUpdateBeforeExtraction", true},
                               {"SUSignedFeedFailureExpirationInterval", 0},
                               {"SUEnableDownloaderService", true},
                               {"SUEnableInstallerLauncherService", true},
                               {"SUPublicEDKey", publicKey}};
        // Built from the bottom up, as each layer is given a reference to the one before: backend,
        // then coordinator, then presentation.
        backend = SparkleInformationBackend::create(info, gate, mainLoop, std::nullopt, nullptr, engine);
        coordinator = std::make_unique<UpdateCheckCoordinator>(UpdateCheckCoordinator::Channel::direct,
                                                               preferences, gate, *backend, mainLoop);
        presentation = std::make_unique<UpdatePresentation>(*coordinator);
        // The callbacks are attached last because they reach into `presentation`, which has to
        // exist by then. They carry the engine's progress up to the section; requests go the other
        // way through the coordinator.
        backend->onInteractiveCycleFinished = [this](const QString& failure) {
            presentation->interactiveCycleFinished(failure);
        };
        backend->onDownloadStarted = [this] { presentation->downloadStarted(); };
        backend->onInstallStarted = [this] { presentation->installStarted(); };
    }

    // Declared first, so that it outlives the backend and the coordinator that refer to it;
    // members are destroyed in reverse order.
    UpdateAdmissionGate gate;
    InMemoryUserDefaults defaults;
    // Refers to `defaults`, which therefore has to be declared before it. The values live in
    // memory and do not touch the user's own settings.
    UpdatePreferences preferences{defaults};
    std::unique_ptr<SparkleInformationBackend> backend;
    std::unique_ptr<UpdateCheckCoordinator> coordinator;
    std::unique_ptr<UpdatePresentation> presentation;
};

TEST_F(Install, ATricklingUpdateCancelledInTheSectionStopsAndFreesTheChecks) {
    using Status = UpdatePresentation::Status;
    publish(archive);
    trickle();
    UpdaterStack stack(delegate.feed, publicBase64, mainLoop, [this](UpdateEngineDelegate& d) {
        return std::make_unique<DirectUpdateEngine>(d, driver, mainLoop, configuration());
    });
    UpdatePresentation& section = *stack.presentation;
    // A manual check reads the feed without fetching the archive, so the trickling archive does
    // not hold it up.
    test::await(section.manualCheck());
    ASSERT_EQ(section.status(), Status::available(200));
    // What the section says as the update moves on, and whether the update had been offered then
    // (the feed read).
    QStringList said;
    // Connected after the manual check, so the list holds the messages of the install alone.
    // Whether the driver had shown "found" tells which messages came after the feed was read.
    QObject::connect(&section, &UpdatePresentation::statusChanged, [&] {
        said << section.statusMessage() + (driver.shown.contains("found") ? " (offered)" : "");
    });
    // Starts the update itself; the bytes that arrive afterwards are what the next wait looks for.
    test::await(section.installAvailable());
    ASSERT_TRUE(test::pumpUntil([&] { return driver.received > 0; }));
    EXPECT_EQ(said, (QStringList{"Verifying local models before download…", "Checking for updates…",
                                 "Downloading and preparing the update. You can keep dictating. (offered)"}));
    // The cancel below goes through the section, not through the driver's window, so it tests the
    // other way into the engine.
    EXPECT_TRUE(section.canCancel());

    section.cancel();
    ASSERT_TRUE(test::pumpUntil([&] { return !section.updateCycleActive(); }, 5'000))
        << "it ends without waiting";
    EXPECT_EQ(section.status(), Status(Status::Kind::updateCycleEnded));
    EXPECT_FALSE(section.canCancel());
    EXPECT_FALSE(stack.gate.isBusy());
    // Fewer bytes than the archive has: the cycle ended by the cancel and not because the download
    // was complete.
    EXPECT_LT(driver.received, archive.size());
    EXPECT_TRUE(test::pumpUntil([&] {
        return besideTheBundle() == QStringList({"Halvane", "Halvane-200.tar.zst", "next"});
    })) << "the partial download is gone";

    // Takes the slow route away, so that the server answers at full speed again.
    server.setScript(nlohmann::json::object());
    test::await(section.manualCheck());
    EXPECT_EQ(section.status(), Status::available(200)) << "\"Check for Updates…\" works again";
    EXPECT_EQ(quits, 0);
}

// Handed to an installer that is slow to take over: the section says that it installs (not that
// the user can keep dictating: recordings wait for the install), and its Cancel withdraws the
// install; the installer, once it goes on, does nothing.
TEST_F(Install, DuringTheHandOverTheSectionSaysInstallingAndItsCancelWithdrawsTheInstall) {
    using Status = UpdatePresentation::Status;
    publish(archive);
    installerPath = dir.filePath(QStringLiteral("held installer"));
    // Slow to take over but otherwise the real installer, so if the withdrawal were missed it
    // would go on to install.
    const QString heldPid = writeHeldInstaller();
    UpdaterStack stack(delegate.feed, publicBase64, mainLoop, [this](UpdateEngineDelegate& d) {
        return std::make_unique<DirectUpdateEngine>(d, driver, mainLoop, configuration());
    });
    UpdatePresentation& section = *stack.presentation;
    test::await(section.manualCheck());
    ASSERT_EQ(section.status(), Status::available(200));
    test::await(section.installAvailable());
    pid_t installer = 0;
    // The installer has started and is stopped, which places the section exactly between the
    // hand-over and the takeover.
    ASSERT_TRUE(test::pumpUntil([&] {
        installer = QString::fromLatin1(readAll(heldPid)).trimmed().toInt();
        QFile stat(QStringLiteral("/proc/%1/stat").arg(installer));
        return installer > 0 && stat.open(QIODevice::ReadOnly) && stat.readAll().contains(") T ");
    }));
    EXPECT_EQ(section.statusMessage(), QStringLiteral("Installing…"));
    // The gate is what keeps recordings and an install apart; it must be closed as long as the
    // hand-over lasts and open again after the cancel.
    EXPECT_TRUE(stack.gate.installation()) << "recordings wait for the install";
    ASSERT_TRUE(section.canCancel());

    section.cancel();
    ASSERT_TRUE(test::pumpUntil([&] { return !section.updateCycleActive(); }, 5'000));
    EXPECT_EQ(section.status(), Status(Status::Kind::updateCycleEnded));
    EXPECT_FALSE(stack.gate.isBusy()) << "recordings may start again";
    EXPECT_FALSE(bundle_swap::installAtWork(bundle.toStdString())) << "no start waits for the install";
    // Wakes the installer after its install has been withdrawn.
    ASSERT_EQ(::kill(installer, SIGCONT), 0);
    EXPECT_TRUE(test::pumpUntil(
        [&] {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(installer));
            return !stat.open(QIODevice::ReadOnly) || stat.readAll().contains(") Z ");
        },
        15'000));
    test::pumpUntil([] { return false; }, 300);
    EXPECT_FALSE(QFile::exists(marker)) << "nothing starts";
    EXPECT_EQ(quits, 0);
    // Neither a staging folder nor a note is left: a cancel, unlike a Quit, writes nothing for
    // other starts.
    EXPECT_EQ(besideTheBundle(),
              (QStringList{"Halvane", "Halvane-200.tar.zst", "held installer", "held.pid", "next"}));
}

TEST_F(Install, WhyTheUpdateFailedIsWhatTheSectionSays) {
    publish(archive);
    UpdaterStack stack(delegate.feed, publicBase64, mainLoop, [this](UpdateEngineDelegate& d) {
        return std::make_unique<DirectUpdateEngine>(d, driver, mainLoop, configuration());
    });
    UpdatePresentation& section = *stack.presentation;
    test::await(section.manualCheck());
    ASSERT_EQ(section.status(), UpdatePresentation::Status::available(200));
    // Set after the check has succeeded, so the failure falls on the install's own reading of the
    // feed.
    server.setScript({{"routes", {{"/appcast.xml", {{"default", {{"status", 502}}}}}}}});
    test::await(section.installAvailable());
    ASSERT_TRUE(test::pumpUntil([&] { return !section.updateCycleActive(); }));
    // The section passes on the engine's message as it is, without the prefix that a failed manual
    // check puts before it.
    EXPECT_EQ(section.statusMessage(), QStringLiteral("The update server answered with status 502."));
    EXPECT_EQ(driver.lastError, section.statusMessage()) << "the window says the same";
    EXPECT_FALSE(section.canCancel());
}

// "Check for Updates…" names why it failed in the words the update's window uses.
TEST_F(Install, AFailedCheckSaysWhyInTheSection) {
    // Takes the signed bytes apart from the served ones. Different values give a signature that
    // does not match; equal ones give a valid signature over a feed that may still be unreadable.
    const auto publishFeed = [this](const QByteArray& feed, const QByteArray& signedBytes) {
        server.putFile("appcast.xml", feed.toStdString());
        server.putFile("appcast.xml.sig", sign(signedBytes, secretKey).toStdString());
    };
    // Makes the feed's address answer with the given status; the other files are served as before.
    const auto statusOfFeed = [this](int status) {
        server.setScript({{"routes", {{"/appcast.xml", {{"default", {{"status", status}}}}}}}});
    };
    const struct {
        const char* name;
        std::function<void()> arrange;
        const char* cause;
    } cases[] = {
        {"the server is unavailable", [&] { statusOfFeed(503); },
         "The update server answered with status 503."},
        {"the server fails", [&] { statusOfFeed(500); }, "The update server answered with status 500."},
        {"the signature is missing",
         [&] { QFile::remove(QString::fromStdString(server.root() + "/appcast.xml.sig")); },
         "The update server answered with status 404."},
        {"the signature is another feed's",
         [&] { publishFeed("<appcast></appcast>", "<appcast><item/></appcast>"); },
         "The update feed's signature does not verify."},
        {"signed bytes that are no feed", [&] { publishFeed("not a feed", "not a feed"); },
         "The update feed cannot be read."},
        {"its only version cannot be read",
         [&] {
             // Well-formed and properly signed, but the version is dotted where the builds
             // elsewhere here are whole numbers such as 200. As it is the feed's only item,
             // nothing readable is left.
             const QByteArray feed = "<appcast><item><version>2.0.0</version><enclosure url=\"" +
                                     QByteArray::fromStdString(server.baseAddress()) +
                                     "a.tar.zst\" length=\"10\" signature=\"c2ln\"/></item></appcast>";
             publishFeed(feed, feed);
         },
         "The update feed cannot be read."},
        {"the feed is too large",
         [&] {
             // 1,048,576 spaces and 19 characters of tags make 1,048,595 bytes. The signature is
             // valid, so the size is the cause that has to be named.
             const QByteArray feed = "<appcast>" + QByteArray(1 << 20, ' ') + "</appcast>";
             publishFeed(feed, feed);
         },
         "The update feed is larger than allowed."},
    };
    // One stack serves the whole table, so a failed check must leave it ready for the next one.
    UpdaterStack stack(delegate.feed, publicBase64, mainLoop, [this](UpdateEngineDelegate& d) {
        return std::make_unique<DirectUpdateEngine>(d, driver, mainLoop, configuration());
    });
    UpdatePresentation& section = *stack.presentation;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // First the files are made whole and the script is cleared, then `arrange` breaks one
        // thing. The order keeps an earlier case's fault out of the next.
        publish(archive);
        server.setScript(nlohmann::json::object());
        c.arrange();
        test::await(section.manualCheck());
        EXPECT_EQ(section.status().kind(), UpdatePresentation::Status::Kind::failed);
        // The section puts its own sentence in front of the cause, as in "Could not check for
        // updates. The update server answered with status 503."
        EXPECT_EQ(section.statusMessage().toStdString(),
                  std::string("Could not check for updates. ") + c.cause);
        EXPECT_TRUE(driver.shown.isEmpty()) << "a check shows no window";
    }
}

// A download that fails says why, as a failed check of the feed does.
TEST_F(Install, AFailedDownloadSaysWhy) {
    // Applies to the archive's address alone, so the feed can still be read and the update is
    // accepted before the failure comes.
    const auto archiveRoute = [this](nlohmann::json step) {
        server.setScript({{"routes", {{"/Halvane-200.tar.zst", {{"default", std::move(step)}}}}}});
    };
    const struct {
        const char* name;
        std::function<void()> arrange;
        const char* cause; // a prefix when it ends with "("
    } cases[] = {
        {"the server is unavailable",
         [&] {
             archiveRoute({{"status", 503}});
         },
         "The update server answered with status 503."},
        {"the server fails",
         [&] {
             archiveRoute({{"status", 500}});
         },
         "The update server answered with status 500."},
        {"the archive is not there",
         [&] { QFile::remove(QString::fromStdString(server.root() + "/Halvane-200.tar.zst")); },
         "The update server answered with status 404."},
        {"the server stops answering",
         [&] {
             archiveRoute({{"hold", 30}});
         },
         "The update server stopped answering."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshDelegate();
        publish(archive);
        server.setScript(nlohmann::json::object());
        c.arrange();
        // A copy with a shorter timeout is passed to an engine made here, because engine() takes
        // its configuration from the fixture unchanged.
        DirectUpdateEngine::Configuration quick = configuration();
        // Well under the 30 s hold, and well over what a loaded, sanitized run takes to answer
        // (2 s was not).
        quick.transferTimeout = std::chrono::milliseconds(6'000);
        DirectUpdateEngine e(delegate, driver, mainLoop, quick);
        ASSERT_EQ(e.startUpdater(), std::nullopt);
        e.checkForUpdates();
        // The numbers fit together for the server that stops answering: the timeout comes after 6
        // s, the wait allows 15 s, and the held reply would come only after 30 s.
        ASSERT_TRUE(test::pumpUntil([&] { return delegate.ends > 0; }, 15'000));
        ASSERT_TRUE(delegate.error);
        EXPECT_EQ(delegate.error->code, DirectUpdateEngine::network);
        EXPECT_EQ(driver.lastError.toStdString(), c.cause);
        // The delegate and the window get the same words.
        EXPECT_EQ(delegate.error->message, driver.lastError);
        EXPECT_TRUE(test::pumpUntil([&] {
            return besideTheBundle() == QStringList({"Halvane", "Halvane-200.tar.zst", "next"});
        })) << "the partial download is gone";
        EXPECT_EQ(quits, 0);
    }
}

// Archives that are published wrongly or arrive damaged, each refused with its own cause.
class Preparation : public Install {
protected:
    // Packs the folder "next" again after a change to it, listing its files first unless the
    // change is one its list must not know of.
    void repack(bool relist = true) {
        // Listing comes before packing, so the list inside the archive agrees with the files
        // around it. With `relist` false the older list goes in, and the archive contradicts
        // itself.
        if (relist) {
            ASSERT_TRUE(test::writeBundleFileList(dir.filePath(QStringLiteral("next"))));
        }
        ASSERT_EQ(test::packWithTar(dir.filePath(QStringLiteral("next")), archivePath), QString());
        QFile file(archivePath);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // Refreshed together with the file on disk. The feed's length and signature are computed
        // from these bytes, so publish after repacking, not before.
        archive = file.readAll();
    }

    // Serves `served` as the enclosure announced with `length` and signed over `signedBytes`.
    void publishAs(const QByteArray& served, const QByteArray& signedBytes, qint64 length) {
        // The feed itself is signed correctly whatever is passed, so a refusal is about the
        // archive and not about the feed.
        const QByteArray feed = "<appcast><item><version>200</version><enclosure url=\"" +
                                QByteArray::fromStdString(server.baseAddress()) +
                                "Halvane-200.tar.zst\" length=\"" + QByteArray::number(length) +
                                "\" signature=\"" + sign(signedBytes, secretKey) + "\"/></item></appcast>";
        server.putFile("appcast.xml", feed.toStdString());
        server.putFile("appcast.xml.sig", sign(feed, secretKey).toStdString());
        server.putFile("Halvane-200.tar.zst", served.toStdString());
    }

    // The engine is gone when this returns; the outcome is read from `delegate` and `driver`. A
    // time-out here fails the test but does not stop the caller.
    void runUntilTheCycleEnds() {
        auto e = engine();
        e->checkForUpdates();
        ASSERT_TRUE(test::pumpUntil([&] { return delegate.ends > 0; }));
    }

    // Puts a large file of incompressible contents into the update, so the archive is as large
    // as what it holds.
    void addIncompressible(qint64 bytes) {
        QByteArray large(bytes, '\0');
        // Random bytes give the compressor nothing to save.
        randombytes_buf(large.data(), static_cast<std::size_t>(large.size()));
        writeFile(dir.filePath(QStringLiteral("next/Resources/Models/large.bin")), large);
        repack();
    }

    // A small disk of its own at `folder` (a tmpfs of `bytes`), unmounted when the guard goes;
    // none where this process may not mount one.
    struct Disk {
        explicit Disk(QByteArray at) : path(std::move(at)) {}
        // A copy would unmount the same path a second time.
        Disk(const Disk&) = delete;
        // MNT_DETACH takes the disk out of the folder tree even while something on it is still
        // open. The guard is local to its test, so this happens before the fixture removes its
        // temporary folder.
        ~Disk() { ::umount2(path.constData(), MNT_DETACH); }
        QByteArray path;
    };
    static std::unique_ptr<Disk> mountDisk(const QString& folder, qint64 bytes) {
        QDir().mkpath(folder);
        const QByteArray path = QFile::encodeName(folder);
        // For 512 << 10 this gives "size=524288".
        const QByteArray options = "size=" + QByteArray::number(bytes);
        // Mounting needs a privilege that an ordinary run lacks; the null result lets the callers
        // skip their test instead of failing it.
        if (::mount("tmpfs", path.constData(), "tmpfs", 0, options.constData()) != 0)
            return nullptr;
        return std::make_unique<Disk>(path);
    }
};

TEST_F(Preparation, EachFailureNamesItsOwnCause) {
    const QString next = dir.filePath(QStringLiteral("next"));
    struct Case {
        const char* name;
        std::function<void()> arrange; // changes "next" or publishes
        int code;
        // Null for the one case whose text holds byte counts; the loop puts that text together
        // itself.
        const char* message;
    };
    // Reads `archive` when it is called, not when it is defined, so it publishes what repack() has
    // just made.
    const auto publishArchive = [this] { publishAs(archive, archive, archive.size()); };
    const std::vector<Case> cases = {
        {"an older build published as build 200",
         [&] {
             writeBundle(next, "150", "old");
             // Listed and packed as a proper app, and signed too: the build number inside is the
             // one thing that does not fit the offer.
             repack();
             publishArchive();
         },
         DirectUpdateEngine::wrongBuild,
         "The update holds an older build than offered (build 150, not build 200)."},
        {"another build published as build 200",
         [&] {
             writeBundle(next, "201", "new");
             repack();
             publishArchive();
         },
         DirectUpdateEngine::wrongBuild, "The update holds build 201, not the offered build 200."},
        {"a program without its execute bit",
         [&] {
             // Sets exactly these permissions, which takes away the execute bit that writeBundle()
             // had given the program.
             QFile::setPermissions(next + QStringLiteral("/bin/HLVPrototype"),
                                   QFileDevice::ReadOwner | QFileDevice::WriteOwner);
             repack();
             publishArchive();
         },
         DirectUpdateEngine::badArchive, "The update does not contain the app's program (bin/HLVPrototype)."},
        {"no program",
         [&] {
             QFile::remove(next + QStringLiteral("/bin/HLVPrototype"));
             // Lists the files anew, so the list agrees with the folder and the missing program
             // itself is the cause, not a listed file that is absent.
             repack();
             publishArchive();
         },
         DirectUpdateEngine::badArchive, "The update does not contain the app's program (bin/HLVPrototype)."},
        {"a file its list does not name",
         [&] {
             writeFile(next + QStringLiteral("/README"), "more than the app");
             // Packs with the list from before README was written, which is what makes the file a
             // foreign one.
             repack(false);
             publishArchive();
         },
         DirectUpdateEngine::badArchive, "The update holds a file that is not part of the app (“README”)."},
        {"a listed file missing",
         [&] {
             QFile::remove(next + QStringLiteral("/Resources/notes.txt"));
             repack(false);
             publishArchive();
         },
         DirectUpdateEngine::badArchive,
         "The update is not a complete app (“Resources/notes.txt” is missing)."},
        {"no list of its files",
         [&] {
             QFile::remove(next + QStringLiteral("/.halvane-bundle"));
             // Must not list again, as that would write the very file the case has removed.
             repack(false);
             publishArchive();
         },
         DirectUpdateEngine::badArchive, "The update does not list its own files."},
        {"more entries than an update may hold",
         [this] {
             // Empty files only: small, and every entry within the size limit.
             std::vector<test::TarEntry> entries;
             // Counts from 0 to 200,000 inclusive, which makes 200,001 entries.
             for (int i = 0; i <= 200'000; ++i)
                 entries.push_back({"f/" + std::to_string(i), AE_IFREG, 0644, ""});
             const QString crowded = dir.filePath(QStringLiteral("crowded.tar.zst"));
             ASSERT_TRUE(test::writeArchive(crowded, entries));
             QFile file(crowded);
             ASSERT_TRUE(file.open(QIODevice::ReadOnly));
             const QByteArray bytes = file.readAll();
             publishAs(bytes, bytes, bytes.size());
             // Removed because the listing at the end of the round allows no further file beside
             // the bundle.
             QFile::remove(crowded);
         },
         DirectUpdateEngine::badArchive, "The update archive holds too many entries."},
        {"a signed archive that is damaged",
         [this] {
             // Half of the archive followed by 64 stray bytes. Length and signature are made for
             // these damaged bytes and are therefore correct, so the damage has to be found while
             // unpacking.
             const QByteArray damaged = archive.left(archive.size() / 2) + QByteArray(64, 'x');
             publishAs(damaged, damaged, damaged.size());
         },
         DirectUpdateEngine::badArchive, "The update archive is damaged."},
        {"an archive shorter than announced", [this] { publishAs(archive, archive, archive.size() + 100); },
         DirectUpdateEngine::incomplete, nullptr},
        {"an archive longer than announced", [this] { publishAs(archive, archive, archive.size() - 100); },
         DirectUpdateEngine::badArchive, "The update is larger than announced."},
        {"a signature over other bytes", [this] { publishAs(archive, archive + "x", archive.size()); },
         DirectUpdateEngine::badArchive, "The update's signature does not verify."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from an empty folder, so that files added or removed by an earlier case do not
        // carry over.
        QDir(next).removeRecursively();
        writeBundle(next, "200", "new");
        QFile::setPermissions(next + QStringLiteral("/bin/HLVPrototype"),
                              QFile::permissions(next + QStringLiteral("/bin/HLVPrototype")) |
                                  QFileDevice::ExeOwner);
        // Also restores `archive` in memory, which the damaged and wrongly announced cases use
        // without packing again.
        repack();
        freshDelegate();
        c.arrange();
        runUntilTheCycleEnds();
        ASSERT_TRUE(delegate.error);
        EXPECT_EQ(delegate.error->code, c.code) << delegate.error->message.toStdString();
        // For the case that announces 100 bytes too many: an archive of 1,000 bytes would read
        // "(1000 of 1100 bytes)".
        if (c.message)
            EXPECT_EQ(driver.lastError.toStdString(), c.message);
        else
            EXPECT_EQ(driver.lastError, QStringLiteral("The update arrived incomplete (%1 of %2 bytes).")
                                            .arg(archive.size())
                                            .arg(archive.size() + 100));
        EXPECT_EQ(quits, 0);
        EXPECT_EQ(infoOf(bundle).value("CFBundleVersion"), "100");
        EXPECT_TRUE(test::pumpUntil([&] {
            return besideTheBundle() == QStringList({"Halvane", "Halvane-200.tar.zst", "next"});
        })) << "the staging folder is gone";
    }
}

TEST_F(Preparation, WhatIsExtractedIsExactlyWhatWasVerified) {
    // Another archive of the same app, never signed, written over the downloaded one between
    // its verification and its extraction.
    const QString other = dir.filePath(QStringLiteral("other"));
    // The same build number and a complete file list, so this archive would pass the other checks;
    // its contents are what tells it apart.
    writeBundle(other, "200", "unsigned");
    writeFile(other + QStringLiteral("/Resources/notes.txt"), "not signed");
    // Written once more after the change, to keep the list in step with the folder.
    ASSERT_TRUE(test::writeBundleFileList(other));
    const QString otherArchive = dir.filePath(QStringLiteral("other.tar.zst"));
    ASSERT_EQ(test::packWithTar(other, otherArchive), QString());
    QFile otherFile(otherArchive);
    ASSERT_TRUE(otherFile.open(QIODevice::ReadOnly));
    const QByteArray unsignedBytes = otherFile.readAll();
    publishAs(archive, archive, archive.size());
    delegate.postpone = true;
    // Counted by the hook and read by the test; atomic because the hook may run on another thread
    // than the test.
    std::atomic<int> replaced{0};
    // Runs once the signature has been checked and before anything is unpacked, the very gap this
    // test is about.
    archiveVerified = [&] {
        for (const QString& staging :
             QDir(dir.path()).entryList({QStringLiteral(".Halvane.update-*")}, QDir::Dirs | QDir::Hidden)) {
            // Truncates and rewrites the file in place, so a reader that held the same file open
            // would meet the new bytes too.
            QFile downloaded(dir.filePath(staging + QStringLiteral("/update.archive")));
            if (downloaded.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                downloaded.write(unsignedBytes) == unsignedBytes.size())
                ++replaced;
        }
    };
    auto e = engine();
    e->checkForUpdates();
    // A refusal ends the wait as well, and the check of `ends` then prints its cause.
    ASSERT_TRUE(
        test::pumpUntil([&] { return static_cast<bool>(delegate.kept) || delegate.ends > 0; }, 30'000));
    // Proves that the file was really overwritten, in one staging folder; with 0 the rest of the
    // test would pass without having shown anything.
    ASSERT_EQ(replaced, 1);
    ASSERT_EQ(delegate.ends, 0) << driver.lastError.toStdString();
    const QStringList staged =
        QDir(dir.path()).entryList({QStringLiteral(".Halvane.update-*")}, QDir::Dirs | QDir::Hidden);
    ASSERT_EQ(staged.size(), 1);
    // Reads the staged bundle before it is installed. The other archive would have left "not
    // signed" here.
    QFile notes(dir.filePath(staged.front() + QStringLiteral("/bundle/Resources/notes.txt")));
    ASSERT_TRUE(notes.open(QIODevice::ReadOnly));
    EXPECT_EQ(notes.readAll(), "build 200") << "the signed contents, not the file's new ones";
}

TEST_F(Preparation, TheEventLoopRunsWhileALargeArchiveIsVerifiedAndExtracted) {
    // 16 MiB, so that verifying and unpacking are real work.
    addIncompressible(16 << 20);
    publishAs(archive, archive, archive.size());
    delegate.postpone = true;
    // The verification waits for an event that the main thread runs: it goes on at once when
    // the main thread is free, and only after the wait's limit when it is blocked.
    QSemaphore eventRan;
    // Written by the thread that prepares the update and read by the test after the wait.
    std::atomic<bool> mainThreadWasFree{false};
    // A timer of 0 ms runs only when control is back in the event loop, so the semaphore is
    // released by a turning loop and not by this call.
    driver.onVerifying = [&] { QTimer::singleShot(0, [&] { eventRan.release(); }); };
    // Gives true as soon as the event has run and false after 20 s without it. If the preparation
    // blocked the main thread, the release could not happen and the wait would run out.
    preparationStarted = [&] { mainThreadWasFree = eventRan.tryAcquire(1, 20'000); };
    auto e = engine();
    e->checkForUpdates();
    // The limit of 60 s is well over the 20 s above, so a blocked main thread shows as a failed
    // check and not as a wait cut short.
    ASSERT_TRUE(
        test::pumpUntil([&] { return static_cast<bool>(delegate.kept) || delegate.ends > 0; }, 60'000));
    EXPECT_EQ(delegate.ends, 0) << driver.lastError.toStdString();
    EXPECT_EQ(driver.verifying, 1);
    EXPECT_TRUE(mainThreadWasFree);
    EXPECT_GT(driver.extracting, 0) << "the extraction shows its progress";
    EXPECT_EQ(driver.shown.back(), "ready");
}

TEST_F(Preparation, CancellingWhileExtractingEndsTheCycleAndRemovesTheStagingFolder) {
    // 32 MiB make it likely that the worker is still busy when the abort arrives.
    addIncompressible(32 << 20);
    publishAs(archive, archive, archive.size());
    auto e = engine();
    // Set after the engine exists, as it uses `e`. The abort arrives from inside the engine's own
    // call to the driver, so the engine has to cope with being ended at that point.
    driver.onVerifying = [&] { e->abortCycle(); };
    e->checkForUpdates();
    ASSERT_TRUE(test::pumpUntil([&] { return delegate.ends > 0; }));
    ASSERT_TRUE(delegate.error);
    EXPECT_EQ(delegate.error->code, DirectUpdateEngine::aborted);
    // An aborted update must not be offered for installing, even if the worker got far.
    EXPECT_FALSE(delegate.kept);
    EXPECT_TRUE(test::pumpUntil([&] {
        return besideTheBundle() == QStringList({"Halvane", "Halvane-200.tar.zst", "next"});
    })) << "the staging folder goes once the worker has stopped";
}

TEST_F(Preparation, AFullOrAReadOnlyDiskIsNamedAsSuch) {
    // The bundle on a small disk of its own; only where this process may mount one.
    const QString disk = dir.filePath(QStringLiteral("disk"));
    // 512 KiB hold the small bundle but not the update made below, whose archive alone is over 1
    // MiB.
    const auto mounted = mountDisk(disk, 512 << 10);
    if (!mounted)
        GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    // Moved before the bundle is written and the engine is made, as staging takes place beside
    // this path.
    bundle = disk + QStringLiteral("/Halvane");
    writeBundle(bundle, "100", "old");
    addIncompressible(1 << 20);
    publishAs(archive, archive, archive.size());

    runUntilTheCycleEnds();
    ASSERT_TRUE(delegate.error);
    EXPECT_EQ(delegate.error->code, DirectUpdateEngine::noRoom);
    EXPECT_EQ(driver.lastError.toStdString(), "No room to prepare the update.");

    // The same disk, now read-only. Linux refuses such a remount while a file on it is open for
    // writing, so the first cycle has to have closed its files by now.
    ASSERT_EQ(::mount(nullptr, mounted->path.constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    freshDelegate();
    // The disk is still too small as well, yet the cause named must now be that it is read-only.
    runUntilTheCycleEnds();
    ASSERT_TRUE(delegate.error);
    EXPECT_EQ(delegate.error->code, DirectUpdateEngine::readOnly);
    EXPECT_EQ(driver.lastError,
              "The app's folder is on a read-only disk, so the update cannot be prepared there.");
    EXPECT_EQ(QDir(disk).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"Halvane"});
}

// The download, its private copy and the extracted bundle never lie on the disk all at once:
// the room an update takes is its archive's size plus what it holds.
TEST_F(Preparation, AnUpdateNeedsRoomForItsArchiveAndWhatItHoldsAndNoMore) {
    addIncompressible(4 << 20);
    publishAs(archive, archive, archive.size());
    // Rounds up to whole pages of 4,096 bytes, the unit in which a tmpfs gives out room: 5,000
    // bytes count as 8,192, 4,096 stay 4,096 and 0 stays 0.
    const auto pages = [](qint64 bytes) { return (bytes + 4095) / 4096 * 4096; };
    qint64 unpacked = 0;
    // Hidden files are included because the bundle's own list begins with a dot and takes up room
    // too.
    QDirIterator files(dir.filePath(QStringLiteral("next")), QDir::Files | QDir::Hidden,
                       QDirIterator::Subdirectories);
    while (files.hasNext())
        unpacked += pages(files.nextFileInfo().size());
    // The most that should lie on the disk at once: the archive and its unpacked contents.
    const qint64 needed = pages(archive.size()) + unpacked;
    struct Case {
        const char* name;
        qint64 free;
        bool prepared;
    };
    // The contents hardly compress, so with an archive of size A the need is about 2A. The three
    // cases then leave about 2.25A, 2.75A and 1.75A free.
    const Case cases[] = {
        {"room for the archive and its contents", needed + archive.size() / 4, true},
        {"a little less than 3 times the archive", needed + archive.size() * 3 / 4, true},
        {"less than the archive and its contents", needed - archive.size() / 4, false},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString disk = dir.filePath(QStringLiteral("disk-%1").arg(++round));
        // Mounted larger than needed at first, so that the bundle can be written; the exact size
        // is set once its use is known.
        const auto mounted = mountDisk(disk, needed * 2);
        if (!mounted)
            GTEST_SKIP() << "mounting a tmpfs is not permitted here";
        bundle = disk + QStringLiteral("/Halvane");
        writeBundle(bundle, "100", "old");
        // Exactly this much free beside the bundle.
        struct statvfs filled {};
        ASSERT_EQ(::statvfs(mounted->path.constData(), &filled), 0);
        // Blocks in use times the block size. With 40,960 bytes used and 9,000,000 to be left
        // free, the disk is resized to 9,040,960.
        const qint64 used = qint64(filled.f_blocks - filled.f_bfree) * qint64(filled.f_frsize);
        const QByteArray options = "size=" + QByteArray::number(used + c.free);
        // Changes the size of the mounted disk and leaves its files in place.
        ASSERT_EQ(::mount(nullptr, mounted->path.constData(), nullptr, MS_REMOUNT, options.constData()), 0)
            << std::strerror(errno);
        // Guards the numbers themselves: with less than 3 times the archive free, three copies of
        // that size could not lie side by side, so a case that succeeds proves they never do. The
        // failing case still has room for the archive alone.
        ASSERT_GT(c.free, archive.size() * (c.prepared ? 2 : 1));
        ASSERT_LT(c.free, archive.size() * 3);

        freshDelegate();
        delegate.postpone = true;
        auto e = engine();
        e->checkForUpdates();
        ASSERT_TRUE(
            test::pumpUntil([&] { return static_cast<bool>(delegate.kept) || delegate.ends > 0; }, 30'000));
        if (c.prepared) {
            EXPECT_EQ(delegate.ends, 0) << driver.lastError.toStdString();
            EXPECT_TRUE(delegate.kept);
        } else {
            ASSERT_TRUE(delegate.error);
            EXPECT_EQ(delegate.error->code, DirectUpdateEngine::noRoom);
            EXPECT_EQ(driver.lastError.toStdString(), "No room to prepare the update.");
        }
        // Ends the engine while the disk is still mounted; a prepared update that waits is only
        // cleared away with it.
        e.reset();
        EXPECT_TRUE(test::pumpUntil([&] {
            return QDir(disk).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot) ==
                   QStringList{"Halvane"};
        })) << "the staging folder is gone";
    }
}

TEST_F(Install, AnAppInAFolderThatHoldsMoreThanTheAppDoesNotReplaceIt) {
    // Kept for the messages, which have to name the folder that holds the app.
    const QString folder = bundle;
    const struct {
        const char* name;
        std::function<void()> arrange;
        QString message;
    } cases[] = {
        {"copied flat into a shared folder beside the user's files",
         [&] { writeFile(bundle + QStringLiteral("/share/history.sealed"), "the user's history"); },
         QStringLiteral("This copy of Halvane cannot update itself: its folder %1 holds more than the app "
                        "(“share” is not part of it). Move the app's folder to a place of its own, then "
                        "update.")
             .arg(folder)},
        {"the user's own program among the app's",
         [&] { writeFile(bundle + QStringLiteral("/bin/my-backup-tool"), "#!/bin/sh\n", true); },
         QStringLiteral("This copy of Halvane cannot update itself: its folder %1 holds more than the app "
                        "(“bin/my-backup-tool” is not part of it). Move the app's folder to a place of its "
                        "own, then update.")
             .arg(folder)},
        {"no list of the app's files", [&] { QFile::remove(bundle + QStringLiteral("/.halvane-bundle")); },
         QStringLiteral(
             "This copy of Halvane cannot update itself: its folder %1 does not list the app's own "
             "files. Install the app again from a release, then update.")
             .arg(folder)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a clean bundle, so that the foreign file of the case before is gone.
        QDir(bundle).removeRecursively();
        writeBundle(bundle, "100", "old");
        c.arrange();
        delegate = Delegate();
        delegate.feed = QString::fromStdString(server.baseAddress()) + QStringLiteral("appcast.xml");
        // The server's record of requests runs on through the cases; only those made after this
        // point belong to the current one.
        const std::size_t earlier = server.requests().size();
        publish(archive);
        auto e = engine();
        e->checkForUpdates();
        ASSERT_TRUE(test::pumpUntil([&] { return delegate.ends > 0; }));
        ASSERT_TRUE(delegate.error);
        EXPECT_EQ(delegate.error->code, DirectUpdateEngine::installFailed);
        EXPECT_EQ(driver.lastError, c.message);
        EXPECT_EQ(quits, 0);
        EXPECT_EQ(besideTheBundle(), (QStringList{"Halvane", "Halvane-200.tar.zst", "next"}))
            << "nothing staged";
        const auto requests = server.requests();
        // Reading the feed is allowed. What must not appear is a request for the archive: the
        // folder is judged before the download.
        for (std::size_t i = earlier; i < requests.size(); ++i)
            EXPECT_NE(requests[i].path, "/Halvane-200.tar.zst") << "nothing downloaded";
    }
}

TEST_F(Install, AnArchiveRedirectedToPlainHttpSaysTheServerMustUseHttps) {
    // Made without an identity, so it speaks plain http, unlike the fixture's server.
    test::LoopbackHttpServer plain;
    // The right archive is there for the taking, so following the redirect would succeed and the
    // refusal can only be about the connection.
    plain.putFile("Halvane-200.tar.zst", archive.toStdString());
    publish(archive);
    server.setScript({{"routes",
                       {{"/Halvane-200.tar.zst",
                         {{"default", {{"redirect", plain.baseAddress() + "Halvane-200.tar.zst"}}}}}}}});
    auto e = engine();
    e->checkForUpdates();
    ASSERT_TRUE(test::pumpUntil([&] { return delegate.ends > 0; }));
    ASSERT_TRUE(delegate.error);
    EXPECT_EQ(delegate.error->code, DirectUpdateEngine::network);
    EXPECT_EQ(driver.lastError, QStringLiteral("The update server must use https."));
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(plain.requests().empty()) << "nothing is asked over plain http";
}

TEST_F(Install, AFileAddedWhileTheInstallWaitsKeepsTheAppRunning) {
    auto e = engineWithAPostponedInstall();
    ASSERT_TRUE(delegate.kept) << "the install did not wait";
    // Added after the update has been staged, when the folder has already passed its first look;
    // the install step has to look again.
    writeFile(bundle + QStringLiteral("/Resources/my-notes.txt"), "written while the install waited");
    delegate.kept();
    // The refusal comes within the call above, so no wait is needed.
    ASSERT_EQ(delegate.ends, 1);
    ASSERT_TRUE(delegate.error);
    EXPECT_EQ(delegate.error->code, DirectUpdateEngine::installFailed);
    EXPECT_TRUE(driver.lastError.contains(QStringLiteral("(“Resources/my-notes.txt” is not part of it)")))
        << driver.lastError.toStdString();
    EXPECT_EQ(quits, 0) << "the app is not asked to quit";
    // The staged update is given up together with the install.
    EXPECT_EQ(besideTheBundle(), (QStringList{"Halvane", "Halvane-200.tar.zst", "next"}));
}

TEST_F(Install, StagingFoldersLeftBehindAreRemovedAtStart) {
    // A leftover is told by its name, ".Halvane.update-" and six characters: "a1B2c3" and "Zz9Yy8"
    // fit and go, "short" has five and stays, and ".Other" belongs to another bundle.
    const auto folder = [&](const char* name) { return dir.filePath(QString::fromLatin1(name)); };
    QDir().mkdir(folder(".Halvane.update-a1B2c3")); // empty, after an install
    writeFile(folder(".Halvane.update-Zz9Yy8/bundle/bin/HLVPrototype"), "x",
              true);                                                    // the app quit while it waited
    writeFile(folder(".Halvane.update-Held01/bundle/Info.json"), "{}"); // an installer at work
    QDir().mkdir(folder(".Halvane.update-short"));                      // not one of ours
    QDir().mkdir(folder(".Other.update-a1B2c3"));
    // Opened as a folder, so that the lock can be put on the staging folder itself and no file has
    // to be added to it.
    const int held = ::open(QFile::encodeName(folder(".Halvane.update-Held01")).constData(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // The lock marks the folder as in use. flock() locks belong to the open descriptor, so even an
    // engine in this same process meets it as somebody else's lock.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    auto e = engine();
    // Waited for, as the sweep may still be running when engine() returns.
    EXPECT_TRUE(test::pumpUntil([&] {
        return besideTheBundle() ==
               QStringList({".Halvane.update-Held01", ".Halvane.update-short", ".Other.update-a1B2c3",
                            "Halvane", "Halvane-200.tar.zst", "next"});
    })) << besideTheBundle().join(' ').toStdString();
    ::close(held);
}

TEST_F(Install, AnotherCopyStartingWhileAnInstallWaitsLeavesItsStagingFolder) {
    auto e = engineWithAPostponedInstall();
    ASSERT_TRUE(delegate.kept) << "the install did not wait";
    const QString earlier = dir.filePath(QStringLiteral(".Halvane.update-Zz9Yy8")); // a run before
    ASSERT_TRUE(QDir().mkdir(earlier));
    // Both folders carry a fitting name, but the one of the waiting install is in use and must not
    // be listed.
    EXPECT_EQ(BundleInPlace::leftoverStagingFolders(bundle), QStringList{earlier})
        << BundleInPlace::leftoverStagingFolders(bundle).join(' ').toStdString();
    {
        // Another copy of the app starts meanwhile, on another display.
        Delegate otherDelegate;
        Driver otherDriver;
        // The sweep begins in the constructor, so this stands for a second copy being started.
        DirectUpdateEngine other(otherDelegate, otherDriver, mainLoop, configuration());
        ASSERT_TRUE(test::pumpUntil([&] { return !QFileInfo::exists(earlier); }));
        // Without this the check below could pass merely because the sweep had not yet reached the
        // waiting install's folder.
        QThreadPool::globalInstance()->waitForDone(); // its sweep has run to the end
    }
    // The bundle, the archive, "next" and the staging folder that must be left alone.
    EXPECT_EQ(besideTheBundle().size(), 4) << besideTheBundle().join(' ').toStdString();

    // The real proof that the folder was left whole: the waiting install still goes through.
    delegate.kept();
    EXPECT_TRUE(test::pumpUntil([&] { return quits > 0; }, 15'000));
    EXPECT_EQ(delegate.ends, 1);
    EXPECT_EQ(delegate.error, std::nullopt) << driver.lastError.toStdString();
    EXPECT_EQ(quits, 1);
    app.kill();
    ASSERT_TRUE(test::pumpUntil([&] { return QFile::exists(marker); }, 15'000));
    EXPECT_EQ(infoOf(bundle).value("CFBundleVersion"), "200");
}

TEST_F(Install, AnAppThatQuitsWhileTheInstallWaitsLeavesNoStagingFolder) {
    publish(archive);
    delegate.postpone = true;
    {
        // The scope stands for the app's life: leaving it destroys the engine while its install is
        // still waiting.
        auto e = engine();
        e->checkForUpdates();
        ASSERT_TRUE(test::pumpUntil([&] { return static_cast<bool>(delegate.kept); }));
        EXPECT_EQ(besideTheBundle().size(), 4) << "the staged update waits beside the bundle";
    }
    // No wait here, as the engine's destructor has to remove the staging folder before it returns.
    // `delegate.kept` is still set at this point but must not be run any more, its engine being
    // gone.
    EXPECT_EQ(besideTheBundle(), (QStringList{"Halvane", "Halvane-200.tar.zst", "next"}));
}

// Walks the driver through its dialogs and saves a picture of each. Widgets need a QApplication,
// so one must exist before this test runs.
TEST(QtUpdateUserDriver, ShowsEachDialog) {
    QtUpdateUserDriver driver;
    const QString folder = QStringLiteral(HLV_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    // Takes the dialog that is current at the time, so it has to be called before the next show
    // call replaces it.
    const auto save = [&](const char* name) {
        QWidget* dialog = driver.currentDialog();
        ASSERT_TRUE(dialog) << name;
        // Lays the dialog out at its natural size first, since grab() paints it at whatever size
        // it has.
        dialog->adjustSize();
        EXPECT_TRUE(
            dialog->grab().save(folder + QStringLiteral("/update-dialog-") + name + QStringLiteral(".png")));
    };
    int cancels = 0;
    driver.showChecking([&] { ++cancels; });
    save("checking");
    // Takes the first button found; the check of its text makes sure that it is the one meant.
    auto* cancelButton = driver.currentDialog()->findChild<QPushButton*>();
    ASSERT_TRUE(cancelButton);
    EXPECT_EQ(cancelButton->text(), "Cancel");
    // click() runs the connected code at once, so the count can be checked in the next line.
    cancelButton->click();
    EXPECT_EQ(cancels, 1) << "Cancel is there from the check's first moment";
    // Stays empty until the reply is called, which sets "not answered" apart from an answer of no.
    std::optional<bool> answer;
    driver.showUpdateFound(AppcastItem{"200", "1.6.0"}, [&](bool install) { answer = install; });
    save("found");
    // Replaces the open question. The reply must not be called on its behalf, as either answer
    // would be one the user did not give.
    driver.showProgress(40, 100, [] {});
    save("progress");
    driver.showVerifying([] {});
    save("verifying");
    driver.showExtracting(70, 100, [] {});
    save("extracting");
    driver.showReadyToInstall();
    save("ready");
    driver.showError(QStringLiteral("The update's signature does not verify."));
    save("error");
    driver.showUpToDate();
    save("up-to-date");
    driver.dismiss();
    EXPECT_FALSE(driver.currentDialog());
    EXPECT_FALSE(answer) << "replacing a question does not answer it";
}

} // namespace
} // namespace hlv
