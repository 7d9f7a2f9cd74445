#include "HLVDirectUpdater/DirectUpdateEngine.h"

#include "HLVPlatform/Logging/Log.h"
#include "HLVUpdatePolicy/CompactUpdateSelection.h"

#include "HLVDirectUpdater/AppcastFeed.h"
#include "HLVDirectUpdater/BundleInPlace.h"
#include "HLVDirectUpdater/UpdatePreparation.h"
#include "HLVInstall/BundleLayout.h"
#include "HLVInstall/BundleSwap.h"
#include "HLVInstall/HandoverProtocol.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPromise>
#include <QUrl>
#include <QtConcurrent>

#include <sodium.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hlv {

namespace {
// The watcher may go while it delivers its own signal.
struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};
} // namespace

struct DirectUpdateEngine::Cycle {
    UpdateCheckKind kind;
    std::uint64_t generation;
    std::unique_ptr<CurlFetch> fetch; // the running request
    QString staging;                  // the interactive update's folder beside the bundle
    int stagingHold = -1;             // keeps other copies' start-up sweep away from it
    int archiveFile = -1;             // written on the download's own thread until it has finished
    // Signature check and extraction run on a worker; this stops them early.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<QFutureWatcher<std::optional<UpdateEngineError>>, DeleteLater> preparation;
    // The feed's signature check and parsing, on a worker too.
    std::unique_ptr<QFutureWatcher<AppcastFeed::Reading>, DeleteLater> reading;
    std::unique_ptr<HandoverToInstaller> handover; // from the installer's start until it holds the install
    TimerHandle step;                              // the next asynchronous step
    TimerHandle timeout; // the limit of the step that runs: the check, or the download and preparation
    QByteArray feed;
};

namespace {

std::uint64_t nextGeneration = 0;

// Feeds and archives may move a few times; this many is a loop.
constexpr long kMaximumRedirects = 50;

UpdateEngineError engineError(int code, const QString& message) {
    return UpdateEngineError{UpdateEngineError::engineDomain, code, message};
}

bool isHttps(const QUrl& url) {
    return url.isValid() && url.scheme() == QStringLiteral("https") && !url.host().isEmpty();
}

void prepareInto(QPromise<std::optional<UpdateEngineError>>& promise, const UpdatePreparation& job,
                 std::shared_ptr<std::atomic<bool>> stop) {
    promise.setProgressRange(0, 1000);
    promise.addResult(job.run([&promise](int permille) { promise.setProgressValue(permille); }, *stop));
}

} // namespace

DirectUpdateEngine::DirectUpdateEngine(UpdateEngineDelegate& delegate, UpdateUserDriver& driver,
                                       Scheduler& mainLoop, Configuration configuration)
    : m_delegate(delegate), m_driver(driver), m_mainLoop(mainLoop), m_configuration(std::move(configuration)),
      m_context(std::make_unique<QObject>()) {
    // What an earlier run left: an empty folder after an install, a full one when the app
    // quit while an install waited. Listed now, removed on a worker.
    const QStringList leftovers = BundleInPlace::leftoverStagingFolders(m_configuration.bundlePath);
    // The app runs again: no start waits any more for an install an earlier quit withdrew.
    if (!m_configuration.bundlePath.isEmpty())
        handover_protocol::forgetQuitWithdrawal(QFile::encodeName(m_configuration.bundlePath).toStdString());
    if (!leftovers.isEmpty()) {
        (void)QtConcurrent::run([leftovers] {
            for (const QString& folder : leftovers)
                QDir(folder).removeRecursively();
        });
    }
}

DirectUpdateEngine::~DirectUpdateEngine() {
    // Nothing is reported any more: the delegate may be going away too.
    if (m_cycle) {
        m_cycle->fetch.reset();
        // The app quits while the installer starts: the install is withdrawn before the staged
        // update goes, so the installer, should it wake later, does nothing. One that holds the
        // install already keeps it, and the staging folder.
        if (m_cycle->handover && !m_cycle->handover->withdraw(HandoverToInstaller::Withdrawal::quit)) {
            m_cycle->staging.clear();
            m_handedOverHold = std::exchange(m_cycle->stagingHold, -1);
        }
        m_cycle->handover.reset();
        releaseStaging(*m_cycle);
    }
    if (m_handedOverHold >= 0)
        ::close(m_handedOverHold);
}

void DirectUpdateEngine::releaseStaging(Cycle& cycle) {
    if (cycle.archiveFile >= 0)
        ::close(std::exchange(cycle.archiveFile, -1));
    if (cycle.stagingHold >= 0)
        ::close(std::exchange(cycle.stagingHold, -1));
    cycle.stop->store(true);
    auto preparation = std::move(cycle.preparation);
    if (preparation)
        preparation->disconnect();
    const QString staging = std::exchange(cycle.staging, QString());
    if (staging.isEmpty())
        return;
    if (preparation && !preparation->isFinished()) {
        // The worker still writes there; the folder goes once it has stopped.
        (void)preparation->future().then(
            [staging](const std::optional<UpdateEngineError>&) { QDir(staging).removeRecursively(); });
        return;
    }
    QDir(staging).removeRecursively();
}

std::optional<UpdateEngineError> DirectUpdateEngine::startUpdater() {
    if (m_started)
        return std::nullopt;
    if (sodium_init() < 0)
        return engineError(notStarted, QStringLiteral("the signature library cannot start"));
    const QByteArray key = QByteArray::fromBase64(m_configuration.publicKeyBase64.toLatin1(),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    if (key.size() != crypto_sign_PUBLICKEYBYTES)
        return engineError(notStarted, QStringLiteral("no valid public key"));
    m_publicKey = key;
    m_started = true;
    return std::nullopt;
}

void DirectUpdateEngine::checkForUpdateInformation() {
    beginCycle(UpdateCheckKind::informationOnly);
}

void DirectUpdateEngine::checkForUpdates() {
    beginCycle(UpdateCheckKind::userInitiated);
}

void DirectUpdateEngine::beginCycle(UpdateCheckKind kind) {
    if (sessionInProgress() || !m_started)
        return; // one cycle at a time; the caller asks sessionInProgress() first
    m_cycle = std::make_unique<Cycle>();
    m_cycle->kind = kind;
    m_cycle->generation = ++nextGeneration;
    // Reading the feed has a limit of its own, in every kind of cycle; a server that sends a
    // byte now and then never trips a request's stall time-out.
    m_cycle->timeout = m_mainLoop.after(m_configuration.cycleTimeout, [this] {
        checkFailed(tooSlow, QStringLiteral("Checking for updates took too long."));
    });
    if (kind == UpdateCheckKind::userInitiated) {
        // The interactive update can be cancelled from its first moment.
        const std::uint64_t generation = m_cycle->generation;
        m_driver.showChecking([this, generation] {
            if (m_cycle && m_cycle->generation == generation)
                abortCycle();
        });
    }
    // Never inside the call that started it.
    m_cycle->step = m_mainLoop.after(Duration::zero(), [this, kind] {
        if (!m_delegate.mayPerformUpdateCheck(kind)) {
            if (kind == UpdateCheckKind::userInitiated)
                m_driver.dismiss();
            endCycle(engineError(refused, QStringLiteral("the check was not permitted")));
            return;
        }
        const QString feedURL = m_delegate.feedURLString();
        if (!isHttps(QUrl(feedURL))) {
            checkFailed(badFeed, QStringLiteral("The update feed's address is not https."));
            return;
        }
        fetch(feedURL, [this, feedURL](const QByteArray& feed) {
            m_cycle->feed = feed;
            // The detached signature lies beside the feed.
            fetch(feedURL + QStringLiteral(".sig"),
                  [this](const QByteArray& signature) { feedArrived(m_cycle->feed, signature); });
        });
    });
}

CurlFetch::Request DirectUpdateEngine::request(const QString& url, qint64 maximumBytes) const {
    CurlFetch::Request request;
    request.url = url.toStdString();
    request.handle.userAgent = m_userAgent.toStdString();
    // The address is https; so is every redirect.
    request.handle.schemes = CurlHandleSettings::Schemes::httpsOnly;
    request.handle.maximumRedirects = kMaximumRedirects;
    request.handle.connectTimeout = m_configuration.transferTimeout;
    for (const QByteArray& authority : m_configuration.extraCertificateAuthorities)
        request.handle.extraCertificateAuthorities.push_back(authority.toStdString());
    request.stallTimeout = m_configuration.transferTimeout;
    request.maximumBytes = maximumBytes;
    return request;
}

std::optional<UpdateEngineError> DirectUpdateEngine::requestFailure(const CurlFetch::Result& result) {
    using Error = CurlFetch::Error;
    if (result.schemeRefused)
        return engineError(network, QStringLiteral("The update server must use https."));
    switch (result.error) {
    case Error::none:
        if (result.status == 200)
            return std::nullopt;
        return engineError(network,
                           QStringLiteral("The update server answered with status %1.").arg(result.status));
    case Error::tooLarge:
        return engineError(badFeed, QStringLiteral("The update feed is larger than allowed."));
    case Error::writeFailed:
        return UpdatePreparation::writeFailure(result.writeError);
    case Error::timedOut:
        return engineError(network, QStringLiteral("The update server stopped answering."));
    case Error::httpStatus:
        return engineError(network,
                           QStringLiteral("The update server answered with status %1.").arg(result.status));
    case Error::transport:
        return engineError(
            network, QStringLiteral("The update server could not be reached (%1).").arg(result.message));
    case Error::cancelled:
        break;
    }
    return engineError(aborted, QString());
}

void DirectUpdateEngine::checkFailed(int code, const QString& message) {
    // The interactive update says why in its window, as its later steps do.
    if (m_cycle->kind == UpdateCheckKind::userInitiated)
        fail(code, message);
    else
        endCycle(engineError(code, message));
}

void DirectUpdateEngine::fetch(const QString& url, std::function<void(const QByteArray&)> done) {
    const std::uint64_t generation = m_cycle->generation;
    CurlFetch::Receivers receivers;
    receivers.finished = [this, generation, done = std::move(done)](const CurlFetch::Result& result) {
        if (!m_cycle || m_cycle->generation != generation)
            return; // an ended cycle's late answer
        if (const auto failure = requestFailure(result)) {
            checkFailed(failure->code, failure->message);
            return;
        }
        done(result.body);
    };
    m_cycle->fetch =
        std::make_unique<CurlFetch>(request(url, m_configuration.maximumFeedBytes), std::move(receivers));
}
void DirectUpdateEngine::feedArrived(const QByteArray& feed, const QByteArray& signatureText) {
    const std::uint64_t generation = m_cycle->generation;
    auto* raw = new QFutureWatcher<AppcastFeed::Reading>();
    m_cycle->reading.reset(raw);
    QObject::connect(raw, &QFutureWatcherBase::finished, m_context.get(), [this, raw, generation] {
        if (!m_cycle || m_cycle->generation != generation)
            return;
        AppcastFeed::Reading reading = raw->future().result();
        if (reading.failure)
            checkFailed(reading.failure->code, reading.failure->message);
        else
            offer(reading.items);
    });
    raw->setFuture(
        QtConcurrent::run(AppcastFeed::read, feed, signatureText, m_publicKey, m_configuration.feedReading));
}

// The items on allowed channels; the delegate's choice of them, or else the highest readable
// build, when it is newer than the running one.
void DirectUpdateEngine::offer(const std::vector<AppcastItem>& items) {
    const QSet<QString> channels = m_delegate.allowedChannels();
    std::vector<AppcastItem> offered;
    for (const AppcastItem& item : items) {
        if (!item.channel || channels.contains(*item.channel))
            offered.push_back(item);
    }
    // 3. The delegate's choice, or else the highest readable build.
    const std::optional<std::size_t> chosen = m_delegate.bestValidUpdate(offered);
    const AppcastItem* best = chosen && *chosen < offered.size() ? &offered[*chosen] : nullptr;
    if (!best) {
        std::uint64_t highest = 0;
        for (const AppcastItem& item : offered) {
            const auto build = CompactUpdateSelection::buildNumber(item.versionString);
            if (build && (!best || *build > highest)) {
                highest = *build;
                best = &item;
            }
        }
    }
    // An offer whose version cannot be read says nothing about this build: no "up to date" then.
    const auto offeredBuild = best ? CompactUpdateSelection::buildNumber(best->versionString) : std::nullopt;
    if (!offered.empty() && !offeredBuild) {
        checkFailed(badFeed, QStringLiteral("The update feed cannot be read."));
        return;
    }
    // 4. Newer than the running build?
    const auto running = CompactUpdateSelection::buildNumber(m_configuration.hostBuild);
    if (best && running && *offeredBuild > *running) {
        m_delegate.didFindValidUpdate(*best);
        if (m_cycle->kind != UpdateCheckKind::userInitiated) {
            endCycle(std::nullopt);
            return;
        }
        const AppcastItem item = *best;
        const std::uint64_t generation = m_cycle->generation;
        m_cycle->timeout.cancel(); // the user takes the time they need to answer
        m_driver.showUpdateFound(item, [this, item, generation](bool install) {
            if (!m_cycle || m_cycle->generation != generation)
                return;
            if (install)
                download(item);
            else
                fail(cancelled, QString());
        });
        return;
    }
    m_delegate.didNotFindUpdate();
    if (m_cycle->kind == UpdateCheckKind::userInitiated)
        m_driver.showUpToDate();
    endCycle(engineError(UpdateEngineError::noUpdateFound, QStringLiteral("no update found")));
}

// 1. The item names a complete https archive, and the bundle's folder may be replaced.
// 2. A staging folder beside the bundle, so the installer's rename stays on one file system.
// 3. The archive's file, created afresh inside it.
std::optional<QString> DirectUpdateEngine::stageArchive(const AppcastItem& item) {
    const QUrl url(item.archiveURL);
    if (!url.isValid() || item.archiveLength == 0 || item.archiveSignature.isEmpty()) {
        fail(badArchive, QStringLiteral("The update's description is incomplete."));
        return std::nullopt;
    }
    if (!isHttps(url)) {
        fail(badArchive, QStringLiteral("The update's address is not https."));
        return std::nullopt;
    }
    // The installer replaces the bundle's folder as a whole.
    if (const auto refusal = BundleInPlace::refusal(m_configuration.bundlePath)) {
        fail(installFailed, *refusal);
        return std::nullopt;
    }
    const QFileInfo bundle(m_configuration.bundlePath);
    QByteArray pattern = QFile::encodeName(bundle.absolutePath() + QStringLiteral("/.") + bundle.fileName() +
                                           QStringLiteral(".update-XXXXXX"));
    if (!::mkdtemp(pattern.data())) {
        const UpdateEngineError error = UpdatePreparation::writeFailure(errno);
        fail(error.code, error.message);
        return std::nullopt;
    }
    m_cycle->staging = QFile::decodeName(pattern);
    // An install may wait here until the app quits; another copy of the app starting meanwhile
    // (on another display) would otherwise take the folder for one an earlier run left.
    m_cycle->stagingHold = BundleInPlace::holdStagingFolder(m_cycle->staging);
    if (m_cycle->stagingHold < 0) {
        const UpdateEngineError error = UpdatePreparation::writeFailure(errno);
        fail(error.code, error.message);
        return std::nullopt;
    }
    const QString archivePath = m_cycle->staging + QStringLiteral("/update.archive");
    m_cycle->archiveFile =
        ::open(QFile::encodeName(archivePath).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (m_cycle->archiveFile < 0) {
        const UpdateEngineError error = UpdatePreparation::writeFailure(errno);
        fail(error.code, error.message);
        return std::nullopt;
    }
    return archivePath;
}

// 4. The download itself, written to the staged file as it arrives, with its progress shown.
// The writes happen on the transfer's own thread: a disk that is slow to take a large archive
// never stalls the main loop.
void DirectUpdateEngine::download(const AppcastItem& item) {
    const std::optional<QString> staged = stageArchive(item);
    if (!staged)
        return;
    const QString archivePath = *staged;
    const std::uint64_t generation = m_cycle->generation;
    const qint64 expected = static_cast<qint64>(item.archiveLength);
    m_delegate.willDownloadUpdate(item);
    if (!m_cycle || m_cycle->generation != generation)
        return; // the delegate ended the cycle
    auto cancel = [this, generation] {
        if (m_cycle && m_cycle->generation == generation)
            abortCycle();
    };
    m_driver.showProgress(0, expected, cancel);
    // One limit for the download and its preparation together: data that keeps trickling in
    // never extends it.
    m_cycle->timeout = m_mainLoop.after(m_configuration.downloadLimit, [this] {
        const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(m_configuration.downloadLimit);
        fail(tooSlow, QStringLiteral("The update took longer than %1 minutes to download and prepare, so it "
                                     "was stopped. Check again later.")
                          .arg(minutes.count()));
    });
    CurlFetch::Receivers receivers;
    receivers.progress = [this, generation, expected, cancel](qint64 received, qint64) {
        if (m_cycle && m_cycle->generation == generation)
            m_driver.showProgress(received, expected, cancel);
    };
    receivers.finished = [this, generation, item, archivePath, expected](const CurlFetch::Result& result) {
        if (!m_cycle || m_cycle->generation != generation)
            return;
        downloadFinished(result, item, archivePath, expected);
    };
    // No more than announced is taken: a longer archive ends the download early.
    CurlFetch::Request archive = request(item.archiveURL, expected);
    archive.bodyFile = m_cycle->archiveFile;
    m_cycle->fetch = std::make_unique<CurlFetch>(std::move(archive), std::move(receivers));
}

// 5. The staged file is closed; the first fault found names the failure, else the archive goes on.
void DirectUpdateEngine::downloadFinished(const CurlFetch::Result& result, const AppcastItem& item,
                                          const QString& archivePath, qint64 expected) {
    int writeError = result.error == CurlFetch::Error::writeFailed ? result.writeError : 0;
    const int closed = ::close(std::exchange(m_cycle->archiveFile, -1));
    if (closed != 0 && writeError == 0)
        writeError = errno;
    if (writeError != 0) {
        const UpdateEngineError error = UpdatePreparation::writeFailure(writeError);
        fail(error.code, error.message);
    } else if (result.error == CurlFetch::Error::tooLarge) {
        fail(badArchive, QStringLiteral("The update is larger than announced."));
    } else if (const auto failure = requestFailure(result)) {
        // In the words a failed check uses: the server's status, no answer, no connection.
        fail(failure->code, failure->message);
    } else if (result.received != expected) {
        fail(incomplete, QStringLiteral("The update arrived incomplete (%1 of %2 bytes).")
                             .arg(result.received)
                             .arg(expected));
    } else {
        archiveArrived(item, archivePath);
    }
}

void DirectUpdateEngine::archiveArrived(const AppcastItem& item, const QString& archivePath) {
    // The signature check and the extraction take seconds for a large archive: on a worker,
    // with the result delivered back here on the main thread.
    UpdatePreparation job;
    job.archivePath = archivePath;
    job.staged = m_cycle->staging + QStringLiteral("/bundle");
    job.announcedLength = static_cast<qint64>(item.archiveLength);
    job.signature = QByteArray::fromBase64(item.archiveSignature, QByteArray::AbortOnBase64DecodingErrors);
    job.publicKey = m_publicKey;
    job.offeredBuild = item.versionString;
    job.runningBundle = m_configuration.bundlePath;
    job.executable = m_configuration.executable;
    job.started = m_configuration.preparationStarted;
    job.verified = m_configuration.archiveVerified;
    const std::uint64_t generation = m_cycle->generation;
    auto cancel = [this, generation] {
        if (m_cycle && m_cycle->generation == generation)
            abortCycle();
    };
    m_driver.showVerifying(cancel);
    auto* raw = new QFutureWatcher<std::optional<UpdateEngineError>>();
    m_cycle->preparation.reset(raw);
    QObject::connect(raw, &QFutureWatcherBase::progressValueChanged, m_context.get(),
                     [this, generation, cancel](int permille) {
                         if (m_cycle && m_cycle->generation == generation && permille > 0)
                             m_driver.showExtracting(permille, 1000, cancel);
                     });
    QObject::connect(raw, &QFutureWatcherBase::finished, m_context.get(), [this, raw, generation, item] {
        if (!m_cycle || m_cycle->generation != generation)
            return;
        prepared(item, raw->future().result());
    });
    raw->setFuture(QtConcurrent::run(prepareInto, job, m_cycle->stop));
}

void DirectUpdateEngine::prepared(const AppcastItem& item, std::optional<UpdateEngineError> failure) {
    if (failure) {
        fail(failure->code, failure->message);
        return;
    }
    m_cycle->timeout.cancel(); // waiting for the current activity is no transfer
    // Install now, or once the current activity has finished.
    const std::uint64_t generation = m_cycle->generation;
    const bool postponed =
        m_delegate.shouldPostponeRelaunch(item, [this, generation, item] { install(generation, item); });
    if (postponed) {
        if (m_cycle && m_cycle->generation == generation)
            m_driver.showReadyToInstall();
        return; // the cycle stays open until the install runs
    }
    install(generation, item);
}

void DirectUpdateEngine::install(std::uint64_t generation, const AppcastItem& item) {
    if (!m_cycle || m_cycle->generation != generation)
        return; // the cycle ended meanwhile
    // The installer's own rules, once more just before the app quits: neither folder may have
    // changed while the install waited.
    if (const auto refusal = BundleInPlace::refusal(m_configuration.bundlePath)) {
        fail(installFailed, *refusal);
        return;
    }
    if (const auto failure =
            UpdatePreparation::stagedLayoutFailure(m_cycle->staging + QStringLiteral("/bundle"))) {
        fail(failure->code, failure->message);
        return;
    }
    const qint64 pid =
        m_configuration.processToAwait > 0 ? m_configuration.processToAwait : qint64(::getpid());
    // The installer would take an already swapped bundle for the one to replace and swap it again.
    const QString program = m_configuration.runningProgram.isEmpty() ? QStringLiteral("/proc/%1/exe").arg(pid)
                                                                     : m_configuration.runningProgram;
    if (!BundleInPlace::runsFrom(program, m_configuration.bundlePath, m_configuration.executable)) {
        fail(installFailed, QStringLiteral("Another copy of Halvane has already updated the app. Quit this "
                                           "copy and open Halvane again to use the new version."));
        return;
    }
    m_delegate.willInstallUpdate(item);
    if (!m_cycle || m_cycle->generation != generation)
        return; // the delegate ended the cycle
    HandoverToInstaller::Request request;
    request.installer = m_configuration.installerPath;
    request.bundle = m_configuration.bundlePath;
    request.staged = m_cycle->staging + QStringLiteral("/bundle");
    request.executable = m_configuration.executable;
    request.relaunchArguments = m_configuration.relaunchArguments;
    request.processToAwait = pid;
    int error = 0;
    m_cycle->handover = HandoverToInstaller::start(
        request, m_mainLoop, [this](HandoverToInstaller::Outcome outcome) { handoverEnded(outcome); }, error);
    if (!m_cycle->handover) {
        fail(installFailed, QStringLiteral("The installer could not be started: %1.")
                                .arg(QString::fromLocal8Bit(std::strerror(error))));
        return;
    }
    // Until the installer holds the install the app stays; the section says that it installs.
    m_driver.dismiss();
}

void DirectUpdateEngine::handoverEnded(HandoverToInstaller::Outcome outcome) {
    if (!m_cycle || !m_cycle->handover)
        return;
    switch (outcome) {
    case HandoverToInstaller::Outcome::taken:
        quitForInstall();
        return;
    case HandoverToInstaller::Outcome::ended:
        fail(installFailed,
             QStringLiteral(
                 "The installer stopped before it could take over the update. Nothing was changed."));
        return;
    case HandoverToInstaller::Outcome::timedOut:
        fail(installFailed,
             QStringLiteral("The installer did not take over the update in time. Nothing was changed."));
        return;
    }
}

void DirectUpdateEngine::quitForInstall() {
    // The installer holds the install and the staging folder.
    m_cycle->handover.reset();
    m_cycle->staging.clear();
    // Held until this process ends, by when the installer holds it too.
    m_handedOverHold = std::exchange(m_cycle->stagingHold, -1);
    Log::info("update", QStringLiteral("event=quit_for_install"));
    endCycle(std::nullopt);
    if (m_configuration.quit)
        m_configuration.quit();
}

void DirectUpdateEngine::fail(int code, const QString& message) {
    if (!message.isEmpty())
        m_driver.showError(message);
    else
        m_driver.dismiss();
    endCycle(engineError(code, message));
}

void DirectUpdateEngine::abortCycle() {
    if (!m_cycle)
        return;
    if (m_cycle->handover) {
        // The install is withdrawn, unless the installer holds it already: then it goes on.
        const bool withdrawn = m_cycle->handover->withdraw(HandoverToInstaller::Withdrawal::cancel);
        m_cycle->step = m_mainLoop.after(Duration::zero(), [this, withdrawn] {
            if (withdrawn)
                fail(aborted, QString());
            else
                quitForInstall();
        });
        return;
    }
    // First make the running request's answer stale: it may already be on its way.
    ++m_cycle->generation;
    m_cycle->stop->store(true);
    if (m_cycle->fetch)
        m_cycle->fetch->cancel();
    m_cycle->step = m_mainLoop.after(Duration::zero(), [this] { fail(aborted, QString()); });
}

void DirectUpdateEngine::endCycle(std::optional<UpdateEngineError> error) {
    std::unique_ptr<Cycle> cycle = std::move(m_cycle);
    if (!cycle)
        return;
    cycle->fetch.reset(); // nothing of it is delivered any more
    releaseStaging(*cycle);
    const UpdateCheckKind kind = cycle->kind;
    cycle.reset(); // cancels its timers; safe from inside one of them
    m_delegate.didFinishUpdateCycle(kind, error);
}

} // namespace hlv
