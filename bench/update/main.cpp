// How long the main loop stalls while the update engine downloads a 1 GiB archive from a loopback
// https server: the largest gap between the ticks of a main-thread timer from the first byte to
// the last, against the same timer's largest gap on an idle loop for as long, in the same run,
// and beside the goal of 50 ms. Writing the archive to disk must never hold up the main loop.
#include "HLVDirectUpdater/DirectUpdateEngine.h"
#include "HLVDownloadManifest/LoopbackHttpServer.h"
#include "HLVInstall/BundleLayout.h"
#include "HLVPlatform/Scheduling/QtScheduler.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::int64_t kDefaultArchiveBytes = 1LL << 30;
// Repeated, and the median taken: one slow round (page cache, another build) does not decide.
constexpr int kRounds = 3;
constexpr double kGoalMs = 50.0;
// The timer whose ticks show the main loop running.
constexpr auto kTick = std::chrono::milliseconds(5);

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

QByteArray signatureOf(const QByteArray& data, const unsigned char* secretKey) {
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(data.constData()),
                         static_cast<unsigned long long>(data.size()), secretKey);
    return QByteArray(reinterpret_cast<const char*>(signature), sizeof signature).toBase64();
}

// The largest gap between the ticks of a main-thread timer while it runs.
class GapMeter {
public:
    GapMeter() {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(kTick);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            m_largest = std::max(m_largest, now - m_last);
            m_last = now;
        });
    }
    void start() {
        m_largest = 0;
        m_clock.start();
        m_last = 0;
        m_timer.start();
    }
    // The largest gap so far, including the one up to now, in milliseconds.
    double stop() {
        m_timer.stop();
        m_largest = std::max(m_largest, m_clock.nsecsElapsed() - m_last);
        return double(m_largest) / 1e6;
    }
    double elapsedMs() const { return double(m_clock.nsecsElapsed()) / 1e6; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_largest = 0;
};

class Delegate : public hlv::UpdateEngineDelegate {
public:
    bool mayPerformUpdateCheck(hlv::UpdateCheckKind) override { return true; }
    QString feedURLString() override { return feed; }
    QSet<QString> allowedChannels() override { return {}; }
    std::optional<std::size_t> bestValidUpdate(const std::vector<hlv::AppcastItem>&) override {
        return std::nullopt;
    }
    bool shouldPromptForPermissionToCheckForUpdates() override { return false; }
    QStringList allowedSystemProfileKeys() override { return {}; }
    bool shouldDownloadReleaseNotes(const hlv::AppcastItem&) override { return false; }
    void didFindValidUpdate(const hlv::AppcastItem&) override {}
    void didNotFindUpdate() override {}
    void didFinishUpdateCycle(hlv::UpdateCheckKind, const std::optional<hlv::UpdateEngineError>& e) override {
        ended = true;
        error = e;
    }
    bool shouldPostponeRelaunch(const hlv::AppcastItem&, std::function<void()>) override { return true; }

    QString feed;
    bool ended = false;
    std::optional<hlv::UpdateEngineError> error;
};

// Agrees to the update; measures from its first byte to its last.
class Driver : public hlv::UpdateUserDriver {
public:
    void showUpdateFound(const hlv::AppcastItem&, std::function<void(bool)> reply) override { reply(true); }
    void showUpToDate() override {}
    void showProgress(qint64 received, qint64 total, std::function<void()> cancel) override {
        if (received > 0 && !measuring) {
            measuring = true;
            meter.start();
        }
        if (received == total && measuring && !downloaded) {
            downloaded = true;
            gapMs = meter.stop();
            downloadMs = meter.elapsedMs();
            cancel(); // the preparation is not measured here
        }
    }
    void showReadyToInstall() override {}
    void showError(const QString& message) override { std::fprintf(stderr, "%s\n", qPrintable(message)); }
    void dismiss() override {}

    GapMeter meter;
    bool measuring = false;
    bool downloaded = false;
    double gapMs = 0;
    double downloadMs = 0;
};

void writeFile(const QString& path, const QByteArray& contents) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(contents);
}

// A self-signed certificate for 127.0.0.1 in `folder`, trusted by the engine through its
// configuration; empty when openssl cannot make one.
QByteArray makeCertificate(const QString& folder) {
    const QString certificate = folder + QStringLiteral("/cert.pem");
    const QStringList arguments{QStringLiteral("req"),
                                QStringLiteral("-x509"),
                                QStringLiteral("-newkey"),
                                QStringLiteral("ec"),
                                QStringLiteral("-pkeyopt"),
                                QStringLiteral("ec_paramgen_curve:prime256v1"),
                                QStringLiteral("-nodes"),
                                QStringLiteral("-keyout"),
                                folder + QStringLiteral("/key.pem"),
                                QStringLiteral("-out"),
                                certificate,
                                QStringLiteral("-days"),
                                QStringLiteral("2"),
                                QStringLiteral("-subj"),
                                QStringLiteral("/CN=127.0.0.1"),
                                QStringLiteral("-addext"),
                                QStringLiteral("subjectAltName=IP:127.0.0.1")};
    QFile pem(certificate);
    if (QProcess::execute(QStringLiteral("openssl"), arguments) != 0 || !pem.open(QIODevice::ReadOnly))
        return {};
    return pem.readAll();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::int64_t archiveBytes = argc > 1 ? std::atoll(argv[1]) << 20 : kDefaultArchiveBytes;
    if (sodium_init() < 0 || archiveBytes <= 0) {
        std::fprintf(stderr, "usage: %s [archive MiB]\n", argv[0]);
        return 1;
    }
    QTemporaryDir identity;
    const QByteArray certificate = makeCertificate(identity.path());
    hlv::test::LoopbackHttpServer server(
        hlv::test::LoopbackHttpServer::Tls{identity.filePath(QStringLiteral("cert.pem")).toStdString(),
                                           identity.filePath(QStringLiteral("key.pem")).toStdString()});
    if (certificate.isEmpty() || !server.isRunning()) {
        std::fprintf(stderr, "the loopback https server did not start\n");
        return 1;
    }
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(publicKey, secretKey);
    const QString publicBase64 = QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(publicKey), sizeof publicKey).toBase64());

    // Only the download is measured: the archive's bytes need no meaning, and its signature is
    // never checked.
    const std::string served = server.root() + "/Halvane-200.tar.zst";
    {
        std::ofstream out(served, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (std::int64_t written = 0; written < archiveBytes; written += std::int64_t(block.size())) {
            for (std::size_t i = 0; i < block.size(); i += 4096)
                block[i] = static_cast<char>(written / (1 << 20) + i);
            out.write(block.data(), std::streamsize(block.size()));
        }
    }
    {
        // On disk before the rounds start, as a server's file is.
        const int fd = ::open(served.c_str(), O_RDONLY | O_CLOEXEC);
        ::fsync(fd);
        ::close(fd);
    }
    const QByteArray feed = "<appcast><item><version>200</version><enclosure url=\"" +
                            QByteArray::fromStdString(server.baseAddress()) +
                            "Halvane-200.tar.zst\" length=\"" + QByteArray::number(archiveBytes) +
                            "\" signature=\"" + signatureOf("unchecked", secretKey) + "\"/></item></appcast>";
    server.putFile("appcast.xml", feed.toStdString());
    server.putFile("appcast.xml.sig", signatureOf(feed, secretKey).toStdString());

    QTemporaryDir folder;
    const QString bundle = folder.filePath(QStringLiteral("Halvane"));
    writeFile(bundle + QStringLiteral("/Info.json"),
              QJsonDocument(QJsonObject{{"CFBundleIdentifier", "app.halvane.mac"},
                                        {"CFBundleVersion", "100"},
                                        {"SUPublicEDKey", publicBase64}})
                  .toJson());
    writeFile(bundle + QStringLiteral("/bin/HLVPrototype"), "#!/bin/sh\n");
    // The bundle's marker lists what it holds, so the engine takes it for a whole bundle.
    writeFile(bundle + u'/' + QString::fromLatin1(hlv::bundle_layout::markerFileName.data()),
              QByteArray(hlv::bundle_layout::fileListHeader.data()) +
                  "\nInfo.json\nbin/\nbin/HLVPrototype\n");

    hlv::QtScheduler mainLoop;
    std::vector<double> downloadGaps, idleGaps, seconds;
    for (int round = 0; round < kRounds; ++round) {
        Delegate delegate;
        delegate.feed = QString::fromStdString(server.baseAddress()) + QStringLiteral("appcast.xml");
        Driver driver;
        hlv::DirectUpdateEngine::Configuration configuration;
        configuration.publicKeyBase64 = publicBase64;
        configuration.hostBuild = QStringLiteral("100");
        configuration.bundlePath = bundle;
        configuration.extraCertificateAuthorities = {certificate};
        hlv::DirectUpdateEngine engine(delegate, driver, mainLoop, configuration);
        if (engine.startUpdater())
            return 1;
        engine.checkForUpdates();
        while (!delegate.ended)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        if (!driver.downloaded) {
            std::fprintf(stderr, "round %d: the download did not finish (%s)\n", round + 1,
                         delegate.error ? qPrintable(delegate.error->message) : "no error");
            return 1;
        }
        // The reference: the same timer on the idle loop, for as long as the download took.
        GapMeter idle;
        idle.start();
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < qint64(driver.downloadMs))
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        idleGaps.push_back(idle.stop());
        downloadGaps.push_back(driver.gapMs);
        seconds.push_back(driver.downloadMs / 1000);
        std::printf("round %d: download %.2f s, largest main-loop gap %.1f ms (idle %.1f ms)\n", round + 1,
                    driver.downloadMs / 1000, driver.gapMs, idleGaps.back());
    }
    const double gap = median(downloadGaps);
    const double idleGap = median(idleGaps);
    std::printf("archive %lld MiB over loopback https, median of %d rounds:\n",
                static_cast<long long>(archiveBytes >> 20), kRounds);
    std::printf("  download time                   %8.2f s (%.0f MiB/s)\n", median(seconds),
                double(archiveBytes >> 20) / median(seconds));
    std::printf("  largest main-loop gap           %8.1f ms\n", gap);
    std::printf("  reference: idle loop, same timer %7.1f ms   ratio %.2f\n", idleGap,
                idleGap > 0 ? gap / idleGap : 0.0);
    std::printf("  goal                            %8.1f ms   ratio %.2f  %s\n", kGoalMs, gap / kGoalMs,
                gap <= kGoalMs ? "met" : "NOT MET");
    return gap <= kGoalMs ? 0 : 1;
}
