#include "HLVDirectUpdater/DirectUpdateEngine.h"

#include "HLVUpdatePolicy/CompactUpdateSelection.h"

#include "HLVDirectUpdater/UpdateArchive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QUrl>
#include <QXmlStreamReader>

#include <sodium.h>
#include <unistd.h>

namespace hlv {

struct DirectUpdateEngine::Cycle {
    UpdateCheckKind kind;
    std::uint64_t generation;
    QPointer<QNetworkReply> reply;
    QString staging; // the interactive update's folder beside the bundle
    std::unique_ptr<QFile> archive;
    TimerHandle step;    // the next asynchronous step
    TimerHandle timeout; // the whole cycle's limit
    QByteArray feed;
};

namespace {

std::uint64_t nextGeneration = 0;

UpdateEngineError engineError(int code, const QString& message) {
    return UpdateEngineError{UpdateEngineError::engineDomain, code, message};
}

} // namespace

DirectUpdateEngine::DirectUpdateEngine(UpdateEngineDelegate& delegate, UpdateUserDriver& driver,
                                       Scheduler& mainLoop, Configuration configuration)
    : m_delegate(delegate), m_driver(driver), m_mainLoop(mainLoop), m_configuration(std::move(configuration)),
      m_network(std::make_unique<QNetworkAccessManager>()) {}

DirectUpdateEngine::~DirectUpdateEngine() {
    // Nothing is reported any more: the delegate may be going away too.
    if (m_cycle && m_cycle->reply) {
        m_cycle->reply->disconnect();
        m_cycle->reply->abort();
        m_cycle->reply->deleteLater();
    }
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
    if (m_cycle || !m_started)
        return; // one cycle at a time; the caller asks sessionInProgress() first
    m_cycle = std::make_unique<Cycle>();
    m_cycle->kind = kind;
    m_cycle->generation = ++nextGeneration;
    // The information cycle has a limit of its own; the interactive one waits for the user,
    // and each of its requests has its own time-out.
    if (kind != UpdateCheckKind::userInitiated) {
        m_cycle->timeout = m_mainLoop.after(m_configuration.cycleTimeout, [this] {
            endCycle(engineError(network, QStringLiteral("the update cycle took too long")));
        });
    }
    // Never inside the call that started it.
    m_cycle->step = m_mainLoop.after(Duration::zero(), [this, kind] {
        if (!m_delegate.mayPerformUpdateCheck(kind)) {
            endCycle(engineError(refused, QStringLiteral("the check was not permitted")));
            return;
        }
        const QString feedURL = m_delegate.feedURLString();
        fetch(feedURL, [this, feedURL](const QByteArray& feed) {
            m_cycle->feed = feed;
            // The detached signature lies beside the feed.
            fetch(feedURL + QStringLiteral(".sig"),
                  [this](const QByteArray& signature) { feedArrived(m_cycle->feed, signature); });
        });
    });
}

void DirectUpdateEngine::fetch(const QString& url, std::function<void(const QByteArray&)> done) {
    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::UserAgentHeader, m_userAgent);
    request.setTransferTimeout(static_cast<int>(m_configuration.transferTimeout.count()));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply* reply = m_network->get(request);
    m_cycle->reply = reply;
    const std::uint64_t generation = m_cycle->generation;
    const qint64 limit = m_configuration.maximumFeedBytes;
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, limit] {
        if (reply->bytesAvailable() > limit)
            reply->abort();
    });
    QObject::connect(
        reply, &QNetworkReply::finished, reply, [this, reply, generation, limit, done = std::move(done)] {
            reply->deleteLater();
            if (!m_cycle || m_cycle->generation != generation)
                return; // an ended cycle's late answer
            m_cycle->reply = nullptr;
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (reply->error() != QNetworkReply::NoError || status != 200) {
                endCycle(engineError(network, reply->errorString()));
                return;
            }
            const QByteArray body = reply->read(limit + 1);
            if (body.size() > limit) {
                endCycle(engineError(badFeed, QStringLiteral("the answer is too large")));
                return;
            }
            done(body);
        });
}

void DirectUpdateEngine::feedArrived(const QByteArray& feed, const QByteArray& signatureText) {
    // 1. The signature, before anything of the feed is read.
    const QByteArray signature =
        QByteArray::fromBase64(signatureText.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (signature.size() != crypto_sign_BYTES ||
        crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.constData()),
                                    reinterpret_cast<const unsigned char*>(feed.constData()),
                                    static_cast<unsigned long long>(feed.size()),
                                    reinterpret_cast<const unsigned char*>(m_publicKey.constData())) != 0) {
        endCycle(engineError(badSignature, QStringLiteral("the feed's signature does not verify")));
        return;
    }
    // 2. The items, those on allowed channels only.
    const auto items = parseFeed(feed);
    if (!items) {
        endCycle(engineError(badFeed, QStringLiteral("the feed cannot be read")));
        return;
    }
    const QSet<QString> channels = m_delegate.allowedChannels();
    std::vector<AppcastItem> offered;
    for (const AppcastItem& item : *items) {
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
    // 4. Newer than the running build?
    const auto running = CompactUpdateSelection::buildNumber(m_configuration.hostBuild);
    const auto offeredBuild = best ? CompactUpdateSelection::buildNumber(best->versionString) : std::nullopt;
    if (best && running && (!offeredBuild || *offeredBuild > *running)) {
        m_delegate.didFindValidUpdate(*best);
        if (m_cycle->kind != UpdateCheckKind::userInitiated) {
            endCycle(std::nullopt);
            return;
        }
        const AppcastItem item = *best;
        const std::uint64_t generation = m_cycle->generation;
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

void DirectUpdateEngine::download(const AppcastItem& item) {
    const QUrl url(item.archiveURL);
    if (!url.isValid() || item.archiveLength == 0 || item.archiveSignature.isEmpty()) {
        fail(badArchive, QStringLiteral("The update's description is incomplete."));
        return;
    }
    // Staged beside the bundle, so the installer's rename stays on one file system.
    const QFileInfo bundle(m_configuration.bundlePath);
    QByteArray pattern = QFile::encodeName(bundle.absolutePath() + QStringLiteral("/.") + bundle.fileName() +
                                           QStringLiteral(".update-XXXXXX"));
    if (!::mkdtemp(pattern.data())) {
        fail(installFailed, QStringLiteral("No room to prepare the update."));
        return;
    }
    m_cycle->staging = QFile::decodeName(pattern);
    const QString archivePath = m_cycle->staging + QStringLiteral("/update.archive");
    m_cycle->archive = std::make_unique<QFile>(archivePath);
    if (!m_cycle->archive->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        fail(installFailed, QStringLiteral("No room to prepare the update."));
        return;
    }

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, m_userAgent);
    request.setTransferTimeout(static_cast<int>(m_configuration.transferTimeout.count()));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply* reply = m_network->get(request);
    m_cycle->reply = reply;
    const std::uint64_t generation = m_cycle->generation;
    const qint64 expected = static_cast<qint64>(item.archiveLength);
    auto cancel = [this, generation] {
        if (m_cycle && m_cycle->generation == generation)
            abortCycle();
    };
    m_driver.showProgress(0, expected, cancel);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [this, reply, generation, expected, cancel] {
        if (!m_cycle || m_cycle->generation != generation)
            return;
        const QByteArray chunk = reply->readAll();
        // Never more than the feed announced.
        if (m_cycle->archive->size() + chunk.size() > expected ||
            m_cycle->archive->write(chunk) != chunk.size()) {
            reply->abort();
            return;
        }
        m_driver.showProgress(m_cycle->archive->size(), expected, cancel);
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply, generation, item, archivePath] {
        reply->deleteLater();
        if (!m_cycle || m_cycle->generation != generation)
            return;
        m_cycle->reply = nullptr;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->error() != QNetworkReply::NoError || status != 200) {
            fail(network, QStringLiteral("The update could not be downloaded."));
            return;
        }
        m_cycle->archive->write(reply->readAll());
        m_cycle->archive->close();
        archiveArrived(item, archivePath);
    });
}

void DirectUpdateEngine::archiveArrived(const AppcastItem& item, const QString& archivePath) {
    // 1. Length and signature, before anything is extracted.
    QFile archive(archivePath);
    const QByteArray signature =
        QByteArray::fromBase64(item.archiveSignature, QByteArray::AbortOnBase64DecodingErrors);
    bool verified = false;
    if (archive.open(QIODevice::ReadOnly) && archive.size() == static_cast<qint64>(item.archiveLength) &&
        signature.size() == crypto_sign_BYTES) {
        const uchar* bytes = archive.map(0, archive.size());
        verified = bytes && crypto_sign_verify_detached(
                                reinterpret_cast<const unsigned char*>(signature.constData()), bytes,
                                static_cast<unsigned long long>(archive.size()),
                                reinterpret_cast<const unsigned char*>(m_publicKey.constData())) == 0;
    }
    archive.close();
    if (!verified) {
        fail(badArchive, QStringLiteral("The update's signature does not verify."));
        return;
    }
    // 2. Extract, then check it is the same app signed by the same key.
    const QString staged = m_cycle->staging + QStringLiteral("/bundle");
    QDir().mkdir(staged);
    if (const auto error = UpdateArchive::extract(
            archivePath, staged, UpdateArchive::limitsFor(static_cast<qint64>(item.archiveLength)))) {
        fail(badArchive, error->detail);
        return;
    }
    QFile::remove(archivePath);
    const auto readInfo = [](const QString& bundle) {
        QFile file(bundle + QStringLiteral("/Info.json"));
        if (!file.open(QIODevice::ReadOnly) || file.size() > (1 << 20))
            return QVariantMap();
        return QJsonDocument::fromJson(file.readAll()).object().toVariantMap();
    };
    const QVariantMap newInfo = readInfo(staged);
    const QVariantMap oldInfo = readInfo(m_configuration.bundlePath);
    const QString identifier = QStringLiteral("CFBundleIdentifier");
    const QString key = QStringLiteral("SUPublicEDKey");
    if (newInfo.value(identifier).toString().isEmpty() ||
        newInfo.value(identifier) != oldInfo.value(identifier) || newInfo.value(key) != oldInfo.value(key)) {
        fail(badArchive, QStringLiteral("The update is not for this app."));
        return;
    }
    // 3. Install now, or once the current activity has finished.
    const std::uint64_t generation = m_cycle->generation;
    const bool postponed =
        m_delegate.shouldPostponeRelaunch(item, [this, generation] { install(generation); });
    if (postponed) {
        if (m_cycle && m_cycle->generation == generation)
            m_driver.showReadyToInstall();
        return; // the cycle stays open until the install runs
    }
    install(generation);
}

void DirectUpdateEngine::install(std::uint64_t generation) {
    if (!m_cycle || m_cycle->generation != generation)
        return; // the cycle ended meanwhile
    const qint64 pid =
        m_configuration.processToAwait > 0 ? m_configuration.processToAwait : qint64(::getpid());
    const QStringList arguments{QString::number(pid), m_configuration.bundlePath,
                                m_cycle->staging + QStringLiteral("/bundle"), m_configuration.executable};
    if (!QProcess::startDetached(m_configuration.installerPath, arguments)) {
        fail(installFailed, QStringLiteral("The installer could not be started."));
        return;
    }
    m_cycle->staging.clear(); // the installer owns it now
    m_driver.dismiss();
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
    // First make the running request's answer stale: aborting delivers it at once.
    ++m_cycle->generation;
    if (m_cycle->reply)
        m_cycle->reply->abort();
    m_cycle->step = m_mainLoop.after(Duration::zero(), [this] { fail(aborted, QString()); });
}

void DirectUpdateEngine::endCycle(std::optional<UpdateEngineError> error) {
    std::unique_ptr<Cycle> cycle = std::move(m_cycle);
    if (!cycle)
        return;
    if (cycle->reply) {
        cycle->reply->disconnect();
        cycle->reply->abort();
        cycle->reply->deleteLater();
    }
    if (cycle->archive)
        cycle->archive->close();
    if (!cycle->staging.isEmpty())
        QDir(cycle->staging).removeRecursively();
    const UpdateCheckKind kind = cycle->kind;
    cycle.reset(); // cancels its timers; safe from inside one of them
    m_delegate.didFinishUpdateCycle(kind, error);
}

std::optional<std::vector<AppcastItem>> DirectUpdateEngine::parseFeed(const QByteArray& xml) {
    QXmlStreamReader reader(xml);
    std::vector<AppcastItem> items;
    if (!reader.readNextStartElement() || reader.name() != QStringLiteral("appcast"))
        return std::nullopt;
    while (reader.readNextStartElement()) {
        if (reader.name() != QStringLiteral("item")) {
            reader.skipCurrentElement();
            continue;
        }
        AppcastItem item;
        bool hasVersion = false;
        while (reader.readNextStartElement()) {
            const auto name = reader.name();
            if (name == QStringLiteral("version")) {
                item.versionString = reader.readElementText();
                hasVersion = true;
            } else if (name == QStringLiteral("shortVersion")) {
                item.shortVersionString = reader.readElementText();
            } else if (name == QStringLiteral("channel")) {
                item.channel = reader.readElementText();
            } else if (name == QStringLiteral("enclosure")) {
                const auto attributes = reader.attributes();
                item.archiveURL = attributes.value(QStringLiteral("url")).toString();
                bool ok = false;
                item.archiveLength = attributes.value(QStringLiteral("length")).toULongLong(&ok);
                if (!ok)
                    item.archiveLength = 0;
                item.archiveSignature = attributes.value(QStringLiteral("signature")).toLatin1();
                reader.skipCurrentElement();
            } else {
                reader.skipCurrentElement();
            }
        }
        if (hasVersion)
            items.push_back(std::move(item));
    }
    if (reader.hasError())
        return std::nullopt;
    return items;
}

} // namespace hlv
