/*
 * Runs the self-update with real executables, release tools and processes, and judges it from
 * outside by folder contents, Info.json and /proc. In the first test an engine inside the test
 * process finds a signed release on a local https server, hands it to the installer and makes a
 * separately running old app quit. The second starts the installer directly on a staged bundle and
 * kills it once the new version has reported that it waits. Both work in a temporary folder with a
 * home of its own, and both must end the new app themselves, since it is started by the installer.
 */
#include "HLVDirectUpdater/DirectUpdateEngine.h"
#include "HLVDownloadManifest/LoopbackHttpServer.h"
#include "HLVInstall/BundleSwap.h"
#include "HLVPlatform/Defaults/UserDefaults.h"
#include "HLVPlatform/Paths/XdgPaths.h"
#include "HLVPlatform/Scheduling/QtScheduler.h"
#include "HLVPrototype/Shell/Services/DirectUpdaterManager.h"
#include "HLVUpdater/TestCertificate.h"
#include "TestSupport/BundleFileList.h"
#include "TestSupport/TestHelpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hlv {
namespace {

// The processes that run `program`.
std::vector<pid_t> processesRunning(const QString& program) {
    // Linux shows each process's executable as the link /proc/<pid>/exe. The target is compared as
    // text, so program has to be an absolute path without symlinks in it. Entries that are not
    // numbers are skipped, and a process that has ended or whose link may not be read gives no
    // matching target.
    std::vector<pid_t> found;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const int pid = entry.toInt(&number);
        if (number && QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() == program)
            found.push_back(pid);
    }
    return found;
}

// Plays a user who accepts the update at once: the reply is given inside showUpdateFound, so no
// dialog has to be driven. Error messages are kept so that a wait can end early and print them.
class Driver : public UpdateUserDriver {
public:
    void showUpdateFound(const AppcastItem&, std::function<void(bool)> reply) override { reply(true); }
    void showUpToDate() override {}
    void showProgress(qint64, qint64, std::function<void()>) override {}
    void showReadyToInstall() override {}
    void showError(const QString& message) override { errors << message; }
    void dismiss() override {}
    QStringList errors;
};

// A release of the built app: its executables and the bundle information of a release that
// updates itself from `feed` with `publicKey`.
void makeBundle(const QString& root, const char* build, const QString& feed, const QString& publicKey) {
    // A failed ASSERT ends only this helper, and the calling test carries on.
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/bin")));
    ASSERT_TRUE(QFile::copy(QStringLiteral(HLV_APP_EXECUTABLE), root + QStringLiteral("/bin/HLVPrototype")));
    ASSERT_TRUE(QFile::copy(QStringLiteral(HLV_UPDATE_INSTALLER),
                            root + QStringLiteral("/bin/hlv-update-installer")));
    // Build "200" gives CFBundleVersion "200" and short version "1.200", the pair the appcast of
    // the first test repeats. Old and new bundles hold copies of the same executables, so this
    // file is what tells them apart.
    const QJsonObject info{
        {"CFBundleIdentifier", "app.halvane.mac"},
        {"CFBundleName", "Halvane"},
        {"CFBundleShortVersionString", QStringLiteral("1.%1").arg(build)},
        {"CFBundleVersion", build},
        {"HLVEdition", "lite"},
        {"HLVDistributionChannel", "developer-id"},
        {"SUFeedURL", feed},
        {"SURequireSignedFeed", true},
        {"SUVerifyUpdateBeforeExtraction", true},
        {"SUSignedFeedFailureExpirationInterval", 0},
        {"SUEnableDownloaderService", true},
        {"SUEnableInstallerLauncherService", true},
        {"SUPublicEDKey", publicKey},
    };
    QFile file(root + QStringLiteral("/Info.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(info).toJson());
    // Written last, when the executables and Info.json are in place.
    ASSERT_TRUE(test::writeBundleFileList(root));
}

// Runs a release tool to its end; its output, or a test failure with its error output.
QByteArray runTool(const QString& program, const QStringList& arguments) {
    QProcess tool;
    tool.start(program, arguments);
    // waitForFinished also returns false when the program could not be started, so a missing tool
    // is reported here too. The failure is not fatal, and the output is returned even then.
    // Trimming matters because keys and signatures from the tools are placed inside JSON and XML
    // values, where a trailing newline would become part of them.
    if (!tool.waitForFinished(60'000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
        ADD_FAILURE() << program.toStdString() << ": " << tool.readAllStandardError().toStdString();
    return tool.readAllStandardOutput().trimmed();
}

QByteArray signUpdate(const QStringList& arguments) {
    return runTool(QStringLiteral(HLV_SIGN_UPDATE), arguments);
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    // A file that cannot be opened gives empty bytes, so a missing Info.json appears later as a
    // version that is not "200".
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A release made and published with the release tools on a loopback https server, installed by
// the running app's updater: the old app quits, the new one starts from the same folder and
// reports in, and only then is the old bundle gone.
TEST(DirectUpdateEndToEnd, TheRunningAppInstallsASignedReleaseAndTheNewVersionTakesOver) {
    test::TestCertificate certificate;
    ASSERT_TRUE(certificate.isValid());
    test::LoopbackHttpServer server(certificate.serverIdentity());
    ASSERT_TRUE(server.isRunning());
    const QString base = QString::fromStdString(server.baseAddress());
    ASSERT_TRUE(base.startsWith(QStringLiteral("https://")));

    QTemporaryDir dir;
    const QString key = dir.filePath(QStringLiteral("release.key"));
    // The tool leaves the signing key in the file and prints the public half. Both bundles carry
    // that public key, and the archive and the appcast are signed with the file.
    const QString publicKey = QString::fromLatin1(signUpdate({QStringLiteral("generate-keys"), key}));
    const QString feed = base + QStringLiteral("appcast.xml");
    const QString bundle = dir.filePath(QStringLiteral("apps/Halvane"));
    makeBundle(bundle, "100", feed, publicKey);
    // Lies outside the apps folder, because the test ends by requiring that Halvane is the only
    // entry there.
    const QString release = dir.filePath(QStringLiteral("release-200"));
    makeBundle(release, "200", feed, publicKey);

    // The release as its manager publishes it.
    const QString archive = dir.filePath(QStringLiteral("Halvane-200.tar.zst"));
    // With -C and "." the entries are relative to the bundle's root, such as ./bin/HLVPrototype,
    // with no folder named release-200 around them.
    runTool(QStringLiteral("tar"), {QStringLiteral("--zstd"), QStringLiteral("-cf"), archive,
                                    QStringLiteral("-C"), release, QStringLiteral(".")});
    const QByteArray archiveSignature = signUpdate({QStringLiteral("sign"), key, archive});
    // Length and signature are taken from the finished archive, so it must not be written again
    // after this point. The base address has to end in a slash, since the file names are appended
    // to it directly.
    const QByteArray appcast = "<appcast><item><version>200</version><shortVersion>1.200</shortVersion>"
                               "<enclosure url=\"" +
                               base.toUtf8() + "Halvane-200.tar.zst\" length=\"" +
                               QByteArray::number(QFileInfo(archive).size()) + "\" signature=\"" +
                               archiveSignature + "\"/></item></appcast>";
    const QString appcastPath = dir.filePath(QStringLiteral("appcast.xml"));
    {
        // The inner scope closes the file, and so flushes it, before the signing tool reads it.
        QFile file(appcastPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(appcast);
    }
    server.putFile("Halvane-200.tar.zst", readFile(archive).toStdString());
    server.putFile("appcast.xml", appcast.toStdString());
    // The signature is made over the file on disk while the server hands out the bytes in memory.
    // The two must stay identical, or the signature no longer fits the feed.
    server.putFile("appcast.xml.sig",
                   signUpdate({QStringLiteral("sign"), key, appcastPath}).toStdString() + "\n");

    // The old app runs as a user runs it, and so does the new one the installer starts.
    test::ScopedEnvironment environment;
    // Changes the test's own environment, which the old app inherits when it starts, so all of
    // this has to come before oldApp.start. The runtime folder is open to its owner alone, as the
    // XDG rules demand.
    QDir(dir.path()).mkpath(QStringLiteral("home/runtime"));
    QFile::setPermissions(dir.filePath(QStringLiteral("home/runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    environment.set("HOME", QFile::encodeName(dir.filePath(QStringLiteral("home"))));
    environment.set("XDG_RUNTIME_DIR", QFile::encodeName(dir.filePath(QStringLiteral("home/runtime"))));
    environment.set("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath(QStringLiteral("home/config"))));
    environment.set("XDG_DATA_HOME", QFile::encodeName(dir.filePath(QStringLiteral("home/data"))));
    environment.set("XDG_CACHE_HOME", QFile::encodeName(dir.filePath(QStringLiteral("home/cache"))));
    environment.set("QT_QPA_PLATFORM", "offscreen");
    // Keeps the apps from being handed the session bus of whoever runs the test.
    environment.unset("DBUS_SESSION_BUS_ADDRESS");
    QProcess oldApp;
    oldApp.setProcessChannelMode(QProcess::MergedChannels);
    oldApp.start(bundle + QStringLiteral("/bin/HLVPrototype"));
    ASSERT_TRUE(oldApp.waitForStarted(30'000));
    QByteArray oldOutput;
    // Ends on the event or on an early exit, so a crash at startup does not use up the whole
    // minute. The assertion on the state then tells the two apart and prints what the app wrote.
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            oldOutput += oldApp.readAll();
            return oldOutput.contains("event=show_window") || oldApp.state() == QProcess::NotRunning;
        },
        60'000));
    ASSERT_EQ(oldApp.state(), QProcess::Running) << oldOutput.toStdString();

    // "Check for Updates…", then "Download and Install…" through the updater of that bundle.
    QtScheduler mainLoop;
    InMemoryUserDefaults defaults;
    Driver driver;
    const QVariantMap info =
        QJsonDocument::fromJson(readFile(bundle + QStringLiteral("/Info.json"))).object().toVariantMap();
    // The updater runs in the test process while the app to be replaced is a separate one. The
    // process to await and the quit action therefore both name oldApp, and the test itself
    // survives the install.
    DirectUpdateEngine::Configuration engine;
    engine.publicKeyBase64 = publicKey;
    engine.hostBuild = QStringLiteral("100");
    engine.bundlePath = bundle;
    engine.installerPath = bundle + QStringLiteral("/bin/hlv-update-installer");
    engine.processToAwait = oldApp.processId();
    int quits = 0;
    engine.quit = [&] {
        ++quits;
        oldApp.terminate();
    };
    // The loopback server uses a certificate made for this test, which the engine has to be told
    // about for its https requests.
    engine.extraCertificateAuthorities = {certificate.certificate()};
    // The engine is built through a factory because it needs the delegate, which the manager
    // passes in.
    auto manager = DirectUpdaterManager::make({info,
                                               defaults,
                                               mainLoop,
                                               [&](UpdateEngineDelegate& delegate) {
                                                   return std::make_unique<DirectUpdateEngine>(
                                                       delegate, driver, mainLoop, engine);
                                               },
                                               {},
                                               {},
                                               bundle});
    ASSERT_TRUE(manager) << "a release configured with a feed and a key has an updater";
    UpdatePresentation& presentation = manager->presentation();
    (void)presentation.manualCheck();
    ASSERT_TRUE(test::pumpUntil([&] { return !presentation.isChecking(); }, 30'000));
    // The feed offers 200 and the running build is 100, so the check has to end with that release
    // on offer.
    ASSERT_EQ(presentation.status(), UpdatePresentation::Status::available(200))
        << presentation.statusMessage().toStdString();
    QStringList said;
    // Connected before the install begins and kept as a list, because "Installing…" is a passing
    // status that may already be replaced when the wait below ends.
    QObject::connect(&presentation, &UpdatePresentation::statusChanged,
                     [&] { said << presentation.statusMessage(); });
    (void)presentation.installAvailable();
    // An error ends the wait as well, so the count of quits is asserted separately afterwards.
    ASSERT_TRUE(test::pumpUntil([&] { return quits == 1 || !driver.errors.isEmpty(); }, 60'000))
        << driver.errors.join(' ').toStdString();
    ASSERT_EQ(quits, 1) << driver.errors.join(' ').toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("Installing…"))) << said.join('|').toStdString();

    // The old app quits; the new one runs from the same folder and reported in, so the old
    // bundle, its staging folder and the journal are gone.
    ASSERT_TRUE(oldApp.waitForFinished(60'000));
    const QString program = bundle + QStringLiteral("/bin/HLVPrototype");
    // Hidden entries are included because the staging folder's name may begin with a dot, as it
    // does in the next test, and a leftover would otherwise go unseen.
    const auto besideTheBundle = [&] {
        return QDir(QFileInfo(bundle).path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    };
    // The folder listing alone would prove little, as it looks the same before any install. The
    // old app has already finished, so a process at this path has to be the new one.
    EXPECT_TRUE(test::pumpUntil(
        [&] { return besideTheBundle() == QStringList{"Halvane"} && !processesRunning(program).empty(); },
        90'000))
        << besideTheBundle().join(',').toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(readFile(bundle + QStringLiteral("/Info.json")))
                  .object()
                  .value("CFBundleVersion"),
              "200");
    const std::vector<pid_t> newApp = processesRunning(program);
    // Exactly one process shows that the new version was not started twice, and it makes front()
    // below valid.
    ASSERT_EQ(newApp.size(), 1u);

    ::kill(newApp.front(), SIGTERM);
    // The new app is not a child of the test and cannot be waited for directly, so /proc is
    // polled. It should be gone before the temporary folder it runs from is removed.
    EXPECT_TRUE(test::pumpUntil([&] { return processesRunning(program).empty(); }, 60'000));
}

// The installer started the new version and was killed after that version's own attempt to
// settle had found the journal held by it: the version that runs settles the swap itself, without
// another start.
TEST(DirectUpdateEndToEnd, ANewVersionWhoseInstallerWasKilledAfterItsOwnSettleAttemptSettles) {
    QTemporaryDir dir;
    const QString key = dir.filePath(QStringLiteral("release.key"));
    const QString publicKey = QString::fromLatin1(signUpdate({QStringLiteral("generate-keys"), key}));
    // Nothing answers there: the releases' own checks fail and change nothing.
    const QString feed = QStringLiteral("https://127.0.0.1:9/appcast.xml");
    const QString root = dir.filePath(QStringLiteral("apps"));
    const QString bundle = root + QStringLiteral("/Halvane");
    // In base 36 the number reads 76uv, so the staged bundle is apps/.Halvane.update-76uv/bundle,
    // beside the installed one and therefore covered by the listing at the end.
    const QString staged =
        root + QStringLiteral("/.Halvane.update-") + QString::number(0x51e77, 36) + QStringLiteral("/bundle");
    makeBundle(bundle, "100", feed, publicKey);
    makeBundle(staged, "200", feed, publicKey);
    // The child leaves through _exit so that it does not run the exit handlers or flush the
    // buffers it copied from the test. waitpid then reaps it, as an unreaped child would still
    // hold its process id when the installer is given that number.
    pid_t quitApp = ::fork(); // the app that asked for the install, gone by now
    if (quitApp == 0)
        _exit(0);
    ::waitpid(quitApp, nullptr, 0);

    // Here the variables go to the installer alone, and to what it starts by inheritance, while
    // the test's own environment stays as it was.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QDir(dir.path()).mkpath(QStringLiteral("home/runtime"));
    QFile::setPermissions(dir.filePath(QStringLiteral("home/runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    environment.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("home/runtime")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("home/config")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("home/data")));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("home/cache")));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.info=true"));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    // A display name of its own (offscreen, no server is asked): the one instance on it is this
    // test's, whatever app another test runs meanwhile.
    const QString display = QStringLiteral(":%1").arg(::getpid());
    environment.insert(QStringLiteral("DISPLAY"), display);
    // The installer asks the new version long after that version's own attempt to settle.
    environment.insert(QStringLiteral("HLV_UPDATE_INSTALLER_TEST_FAULTS"), QStringLiteral("settle-ms=60000"));
    QProcess installer;
    installer.setProcessEnvironment(environment);
    installer.setProcessChannelMode(QProcess::MergedChannels);
    installer.start(QStringLiteral(HLV_UPDATE_INSTALLER),
                    {QString::number(quitApp), bundle, staged, QStringLiteral("bin/HLVPrototype")});
    QByteArray output;
    // The kill must not come before this event, which shows that the new version's own attempt has
    // already met the installer. An installer that exits early ends the wait too, and the process
    // count below then has to catch it.
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            output += installer.readAll();
            return output.contains("event=settle_waits_for_watcher") ||
                   installer.state() == QProcess::NotRunning;
        },
        90'000))
        << output.toStdString();
    const QString program = bundle + QStringLiteral("/bin/HLVPrototype");
    // Taken while the installer is still alive, so that the same list at the end proves the app
    // was not restarted in between.
    const std::vector<pid_t> newApp = processesRunning(program);
    ASSERT_EQ(newApp.size(), 1u) << output.toStdString();
    // QProcess::kill sends SIGKILL, which leaves the installer no chance to tidy up. Whatever is
    // settled after this is the work of the running app.
    installer.kill();
    ASSERT_TRUE(installer.waitForFinished(10'000));

    const auto besideTheBundle = [&] {
        return QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    };
    EXPECT_TRUE(test::pumpUntil([&] { return besideTheBundle() == QStringList{"Halvane"}; }, 20'000))
        << "the old bundle, its staging folder and the journal are gone: "
        << besideTheBundle().join(',').toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(readFile(bundle + QStringLiteral("/Info.json")))
                  .object()
                  .value("CFBundleVersion"),
              "200");
    EXPECT_EQ(processesRunning(program), newApp) << "the version that runs is the one the installer started";

    ::kill(newApp.front(), SIGTERM);
    // As in the first test, the app has to be gone before its folders are removed.
    EXPECT_TRUE(test::pumpUntil([&] { return processesRunning(program).empty(); }, 60'000));
    if (const auto instance = XdgPaths::instanceDirectory(display))
        QDir(*instance).removeRecursively();
}

} // namespace
} // namespace hlv
