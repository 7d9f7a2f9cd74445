#include "HLVDirectUpdater/DirectUpdateEngine.h"

#include "HLVUpdatePolicy/CompactUpdateSelection.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <QXmlStreamReader>

#include <sodium.h>

namespace hlv {

struct DirectUpdateEngine::Cycle {
    UpdateCheckKind kind;
    std::uint64_t generation;
    QPointer<QNetworkReply> reply;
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

DirectUpdateEngine::DirectUpdateEngine(UpdateEngineDelegate& delegate, Scheduler& mainLoop,
                                       Configuration configuration)
    : m_delegate(delegate), m_mainLoop(mainLoop), m_configuration(std::move(configuration)),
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
    m_cycle->timeout = m_mainLoop.after(m_configuration.cycleTimeout, [this] {
        endCycle(engineError(network, QStringLiteral("the update cycle took too long")));
    });
    // Never inside the call that started it.
    m_cycle->step = m_mainLoop.after(Duration::zero(), [this, kind] {
        if (!m_delegate.mayPerformUpdateCheck(kind)) {
            endCycle(engineError(refused, QStringLiteral("the check was not permitted")));
            return;
        }
        if (kind == UpdateCheckKind::userInitiated) {
            endCycle(engineError(installUnavailable, QStringLiteral("installing updates is not available")));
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
        endCycle(std::nullopt);
        return;
    }
    m_delegate.didNotFindUpdate();
    endCycle(engineError(UpdateEngineError::noUpdateFound, QStringLiteral("no update found")));
}

void DirectUpdateEngine::abortCycle() {
    if (!m_cycle)
        return;
    // First make the running request's answer stale: aborting delivers it at once.
    ++m_cycle->generation;
    if (m_cycle->reply)
        m_cycle->reply->abort();
    m_cycle->step = m_mainLoop.after(Duration::zero(), [this] {
        endCycle(engineError(aborted, QStringLiteral("the update cycle was ended")));
    });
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
