#pragma once

#include "HLVDirectUpdater/HandoverToInstaller.h"
#include "HLVDirectUpdater/UpdateEngine.h"
#include "HLVDirectUpdater/UpdateUserDriver.h"
#include "HLVPlatform/Net/CurlFetch.h"
#include "HLVPlatform/Scheduling/Scheduler.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

namespace hlv {

// Our update engine. The information cycle fetches the feed and its detached Ed25519 signature,
// verifies the signature with the bundle's public key before reading anything, parses the items,
// keeps those on allowed channels and reports the best one when it is newer than the running
// build. Every network step has its own time-outs, and every cycle ends asynchronously.
class DirectUpdateEngine final : public UpdateEngine {
public:
    enum ErrorCode {
        refused = 1,       // the delegate did not permit the check
        network = 2,       // a request failed or timed out
        badSignature = 3,  // the feed's signature is missing or does not verify
        badFeed = 4,       // the feed cannot be read
        aborted = 5,       // the cycle was ended early
        notStarted = 6,    // no valid public key
        cancelled = 7,     // the user declined or cancelled
        badArchive = 8,    // the archive's signature or contents are wrong
        installFailed = 9, // the installer could not be started, or the update not written
        incomplete = 10,   // the archive is shorter than the feed announced
        wrongBuild = 11,   // the archive holds another build than the one offered
        readOnly = 12,     // the app's folder is on a read-only disk
        noRoom = 13,       // the disk is full
        tooSlow = 14,      // the check, or the download and its preparation, outlasted its limit
    };

    struct Configuration {
        QString publicKeyBase64; // the bundle's "SUPublicEDKey"
        QString hostBuild;       // the bundle's "CFBundleVersion"
        // A request that receives nothing for this long fails.
        std::chrono::milliseconds transferTimeout{15'000};
        // Reading the feed (the whole information cycle) may take no longer than this.
        Duration cycleTimeout = std::chrono::seconds(45);
        // The interactive update's download and preparation together may take no longer than
        // this: a complete release (about 1 GB with its models) arrives well within it at
        // 2.5 Mbit/s, while a server that keeps a trickle of bytes coming would otherwise hold
        // the update, and the update section, for ever. Waiting for the user is not counted.
        Duration downloadLimit = std::chrono::hours(1);
        qint64 maximumFeedBytes = 1 << 20;

        // The interactive update.
        QString bundlePath;    // the running bundle's folder; the new one is staged beside it
        QString installerPath; // hlv-update-installer
        QString executable = QStringLiteral("bin/HLVPrototype"); // started after the swap
        QStringList relaunchArguments; // the running app's arguments, given to the version started
        qint64 processToAwait = 0;     // the installer waits for this process to exit; 0: this one
        // The program file the running app was started from; empty: that of processToAwait. An
        // install goes on only while it is still the bundle's executable.
        QString runningProgram;
        std::function<void()> quit; // ends the app once the installer holds the install
        // Trusted besides the system's authorities, as PEM; the tests' loopback server's certificate.
        QList<QByteArray> extraCertificateAuthorities;
        // Run on the worker thread before the signature check and after it (tests).
        std::function<void()> preparationStarted;
        std::function<void()> archiveVerified;
        // Run on the worker thread that reads the feed (tests).
        std::function<void()> feedReading;
    };

    DirectUpdateEngine(UpdateEngineDelegate& delegate, UpdateUserDriver& driver, Scheduler& mainLoop,
                       Configuration configuration);
    ~DirectUpdateEngine() override;

    void setAutomaticallyChecksForUpdates(bool enabled) override { m_automaticChecks = enabled; }
    void setAutomaticallyDownloadsUpdates(bool enabled) override { m_automaticDownloads = enabled; }
    void setSendsSystemProfile(bool enabled) override { m_sendsSystemProfile = enabled; }
    void setUserAgentString(const QString& userAgent) override { m_userAgent = userAgent; }
    std::optional<UpdateEngineError> startUpdater() override;
    // The interactive update's cycle lasts until the installer holds the install, or the install
    // is withdrawn.
    bool sessionInProgress() const override { return m_cycle != nullptr; }
    void checkForUpdateInformation() override;
    void checkForUpdates() override;
    void abortCycle() override;

private:
    struct Cycle;
    void beginCycle(UpdateCheckKind kind);
    void fetch(const QString& url, std::function<void(const QByteArray&)> done);
    void feedArrived(const QByteArray& feed, const QByteArray& signature);
    void offer(const std::vector<AppcastItem>& items);
    // Why a request of the feed or the archive failed, in the user's words; none when it was
    // answered.
    static std::optional<UpdateEngineError> requestFailure(const CurlFetch::Result& result);
    // Ends the cycle; the interactive update also shows why.
    void checkFailed(int code, const QString& message);
    std::optional<QString> stageArchive(const AppcastItem& item);
    void download(const AppcastItem& item);
    void downloadFinished(const CurlFetch::Result& result, const AppcastItem& item,
                          const QString& archivePath, qint64 expected);
    void archiveArrived(const AppcastItem& item, const QString& archivePath);
    void prepared(const AppcastItem& item, std::optional<UpdateEngineError> failure);
    CurlFetch::Request request(const QString& url, qint64 maximumBytes) const;
    // Hands the install to the installer (HandoverToInstaller).
    void install(std::uint64_t generation, const AppcastItem& item);
    // The installer said that it holds the install (the app quits), or ended before, or did not
    // within its limit (the install is given back or withdrawn, and the app stays).
    void handoverEnded(HandoverToInstaller::Outcome outcome);
    void quitForInstall();
    void fail(int code, const QString& message);
    // Closes the download, stops the worker and removes the staging folder.
    static void releaseStaging(Cycle& cycle);
    void endCycle(std::optional<UpdateEngineError> error);

    UpdateEngineDelegate& m_delegate;
    UpdateUserDriver& m_driver;
    Scheduler& m_mainLoop;
    Configuration m_configuration;
    std::unique_ptr<QObject> m_context; // what the worker's results are delivered to
    QByteArray m_publicKey;
    bool m_started = false;
    bool m_automaticChecks = false;
    bool m_automaticDownloads = false;
    bool m_sendsSystemProfile = false;
    QString m_userAgent;
    std::unique_ptr<Cycle> m_cycle;
    int m_handedOverHold = -1; // the staging folder given to the installer, held until this ends
};

} // namespace hlv
