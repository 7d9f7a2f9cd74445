#include "HLVDirectUpdater/DirectUpdateEngine.h"
#include "HLVDirectUpdater/QtUpdateUserDriver.h"
#include "HLVDownloadManifest/LoopbackHttpServer.h"
#include "HLVPlatform/Scheduling/QtScheduler.h"
#include "UpdateArchiveFixtures.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include <sodium.h>

namespace hlv {
namespace {

QByteArray sign(const QByteArray& data, const unsigned char* secretKey) {
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(data.constData()),
                         data.size(), secretKey);
    return QByteArray(reinterpret_cast<const char*>(signature), sizeof signature).toBase64();
}

void writeFile(const QString& path, const QByteArray& contents, bool executable = false) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(contents);
    file.close();
    if (executable)
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
}

QVariantMap infoOf(const QString& bundle) {
    QFile file(bundle + QStringLiteral("/Info.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object().toVariantMap();
}

class Delegate : public UpdateEngineDelegate {
public:
    bool mayPerformUpdateCheck(UpdateCheckKind) override { return true; }
    QString feedURLString() override { return feed; }
    QSet<QString> allowedChannels() override { return {}; }
    std::optional<std::size_t> bestValidUpdate(const std::vector<AppcastItem>&) override {
        return std::nullopt;
    }
    bool shouldPromptForPermissionToCheckForUpdates() override { return false; }
    QStringList allowedSystemProfileKeys() override { return {}; }
    bool shouldDownloadReleaseNotes(const AppcastItem&) override { return false; }
    void didFindValidUpdate(const AppcastItem&) override {}
    void didNotFindUpdate() override {}
    void didFinishUpdateCycle(UpdateCheckKind, const std::optional<UpdateEngineError>& e) override {
        ++ends;
        error = e;
    }
    bool shouldPostponeRelaunch(const AppcastItem&, std::function<void()> install) override {
        if (postpone)
            kept = std::move(install);
        return postpone;
    }

    QString feed;
    int ends = 0;
    std::optional<UpdateEngineError> error;
    bool postpone = false;
    std::function<void()> kept;
};

class Driver : public UpdateUserDriver {
public:
    void showUpdateFound(const AppcastItem&, std::function<void(bool)> reply) override {
        shown << "found";
        reply(true);
    }
    void showUpToDate() override { shown << "up to date"; }
    void showProgress(qint64, qint64, std::function<void()>) override {
        if (shown.isEmpty() || shown.back() != "progress")
            shown << "progress";
    }
    void showReadyToInstall() override { shown << "ready"; }
    void showError(const QString&) override { shown << "error"; }
    void dismiss() override { shown << "dismissed"; }
    QStringList shown;
};

// A running bundle of build 100, a signed archive of build 200 on a loopback server, and a
// stand-in for the running app that the installer waits for.
class Install : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        crypto_sign_keypair(publicKey, secretKey);
        publicBase64 =
            QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(publicKey), 32).toBase64());
        bundle = dir.filePath(QStringLiteral("Halvane"));
        marker = dir.filePath(QStringLiteral("started-by-installer"));
        writeBundle(bundle, "100", "old");

        const QString next = dir.filePath(QStringLiteral("next"));
        writeBundle(next, "200", "new");
        archivePath = dir.filePath(QStringLiteral("Halvane-200.tar.zst"));
        ASSERT_EQ(test::packWithTar(next, archivePath), QString());
        QFile file(archivePath);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        archive = file.readAll();

        ASSERT_TRUE(server.isRunning());
        delegate.feed = QString::fromStdString(server.baseAddress()) + QStringLiteral("appcast.xml");
        app.start(QStringLiteral("/bin/sleep"), {QStringLiteral("60")});
        ASSERT_TRUE(app.waitForStarted());
    }

    void TearDown() override {
        app.kill();
        app.waitForFinished();
    }

    void writeBundle(const QString& root, const char* build, const char* name) {
        QJsonObject info{{"CFBundleIdentifier", "app.halvane.mac"},
                         {"CFBundleVersion", build},
                         {"SUPublicEDKey", publicBase64}};
        writeFile(root + QStringLiteral("/Info.json"), QJsonDocument(info).toJson());
        // The app writes its name where the test looks, so a start of the new version shows.
        writeFile(
            root + QStringLiteral("/bin/HLVPrototype"),
            QByteArray("#!/bin/sh\necho ") + name + " > '" + QFile::encodeName(marker) +
                "'\n[ -n \"$HLV_UPDATE_STARTED_FD\" ] && printf 1 > /proc/self/fd/$HLV_UPDATE_STARTED_FD\n",
            true);
        writeFile(root + QStringLiteral("/Resources/notes.txt"), QByteArray("build ") + build);
    }

    void publish(const QByteArray& servedArchive) {
        const QByteArray feed = "<appcast><item><version>200</version><enclosure url=\"" +
                                QByteArray::fromStdString(server.baseAddress()) +
                                "Halvane-200.tar.zst\" length=\"" + QByteArray::number(archive.size()) +
                                "\" signature=\"" + sign(archive, secretKey) + "\"/></item></appcast>";
        server.putFile("appcast.xml", feed.toStdString());
        server.putFile("appcast.xml.sig", sign(feed, secretKey).toStdString());
        server.putFile("Halvane-200.tar.zst", servedArchive.toStdString());
    }

    std::unique_ptr<DirectUpdateEngine> engine() {
        DirectUpdateEngine::Configuration configuration;
        configuration.publicKeyBase64 = publicBase64;
        configuration.hostBuild = QStringLiteral("100");
        configuration.bundlePath = bundle;
        configuration.installerPath = QStringLiteral(HLV_UPDATE_INSTALLER);
        configuration.processToAwait = app.processId();
        configuration.quit = [this] { ++quits; };
        auto made = std::make_unique<DirectUpdateEngine>(delegate, driver, mainLoop, configuration);
        EXPECT_EQ(made->startUpdater(), std::nullopt);
        return made;
    }

    QStringList besideTheBundle() const {
        return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    QTemporaryDir dir;
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    QString publicBase64, bundle, marker, archivePath;
    QByteArray archive;
    test::LoopbackHttpServer server;
    QtScheduler mainLoop;
    Delegate delegate;
    Driver driver;
    QProcess app;
    int quits = 0;
};

TEST_F(Install, ASignedArchiveReplacesTheBundleAndStartsTheNewVersion) {
    publish(archive);
    auto e = engine();
    e->checkForUpdates();
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate.ends > 0; }, 15'000));
    EXPECT_EQ(delegate.error, std::nullopt);
    EXPECT_EQ(quits, 1) << "the app is asked to quit once the installer has taken over";
    EXPECT_EQ(driver.shown, (QStringList{"found", "progress", "dismissed"}));
    EXPECT_EQ(infoOf(bundle).value("CFBundleVersion"), "100") << "nothing moves while the app runs";

    app.kill(); // the app quits
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(marker); }, 15'000));
    QFile started(marker);
    ASSERT_TRUE(started.open(QIODevice::ReadOnly));
    EXPECT_EQ(started.readAll().trimmed(), "new");
    EXPECT_EQ(infoOf(bundle).value("CFBundleVersion"), "200");
    QFile notes(bundle + QStringLiteral("/Resources/notes.txt"));
    ASSERT_TRUE(notes.open(QIODevice::ReadOnly));
    EXPECT_EQ(notes.readAll(), "build 200");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !besideTheBundle().contains("Halvane.previous"); }, 5'000));
}

TEST_F(Install, AnArchiveChangedByOneByteIsRefusedBeforeExtraction) {
    QByteArray changed = archive;
    changed[changed.size() / 2] = char(changed[changed.size() / 2] ^ 0x01);
    publish(changed);
    auto e = engine();
    e->checkForUpdates();
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate.ends > 0; }, 15'000));
    ASSERT_TRUE(delegate.error);
    EXPECT_EQ(delegate.error->code, DirectUpdateEngine::badArchive);
    EXPECT_EQ(driver.shown.back(), "error");
    EXPECT_EQ(quits, 0);
    EXPECT_EQ(besideTheBundle(), (QStringList{"Halvane", "Halvane-200.tar.zst", "next"}))
        << "the staging folder is gone";
    EXPECT_EQ(infoOf(bundle).value("CFBundleVersion"), "100");
}

TEST_F(Install, APostponedInstallWaitsWithTheCycleOpenUntilItIsRun) {
    publish(archive);
    delegate.postpone = true;
    auto e = engine();
    e->checkForUpdates();
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(delegate.kept); }, 15'000));
    EXPECT_EQ(driver.shown.back(), "ready");
    EXPECT_TRUE(e->sessionInProgress()) << "the cycle stays open while the install waits";
    EXPECT_EQ(delegate.ends, 0);
    EXPECT_EQ(quits, 0);

    delegate.kept();
    EXPECT_EQ(delegate.ends, 1);
    EXPECT_EQ(quits, 1);
    app.kill();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(marker); }, 15'000));
    EXPECT_EQ(infoOf(bundle).value("CFBundleVersion"), "200");
}

TEST(QtUpdateUserDriver, ShowsEachDialog) {
    QtUpdateUserDriver driver;
    const QString folder = QStringLiteral(HLV_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    const auto save = [&](const char* name) {
        QWidget* dialog = driver.currentDialog();
        ASSERT_TRUE(dialog) << name;
        dialog->adjustSize();
        EXPECT_TRUE(
            dialog->grab().save(folder + QStringLiteral("/update-dialog-") + name + QStringLiteral(".png")));
    };
    std::optional<bool> answer;
    driver.showUpdateFound(AppcastItem{"200", "1.6.0"}, [&](bool install) { answer = install; });
    save("found");
    driver.showProgress(40, 100, [] {});
    save("progress");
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
