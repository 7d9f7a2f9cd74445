/*
 * Refuses to exist unless the bundle's settings pass strict rules, then lets an update engine run
 * a cycle when the app asks for one. An information check is a coroutine: it records a pending
 * check, starts the engine and sleeps until a delegate callback, a cancel or the deadline delivers
 * the outcome. An interactive update needs an available result from an earlier check and reports
 * its end through callbacks. The two share m_cycleActive as their busy flag, while m_pending and
 * m_interactiveRequested tell the engine's questions which kind is running. The busy flag outlives
 * a cancelled or timed-out check and falls when the engine reports the cycle's end.
 */
#include "HLVDirectUpdater/SparkleInformationBackend.h"

#include "HLVUpdatePolicy/CompactUpdateSelection.h"

#include <QUrl>

#include <sodium.h>

#include <cmath>
#include <utility>

namespace hlv {

namespace {

// Takes a real boolean alone: a missing key, the string "true" or the number 1 gives none, since
// QVariant's own conversion would accept too much. The two readers below follow the same pattern.
std::optional<bool> boolean(const QVariantMap& info, const QString& key) {
    const QVariant value = info.value(key);
    if (value.typeId() != QMetaType::Bool)
        return std::nullopt;
    return value.toBool();
}

std::optional<QString> text(const QVariantMap& info, const QString& key) {
    const QVariant value = info.value(key);
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    return value.toString();
}

// Accepts the whole-number types and a double that holds a whole number, because the value's type
// depends on how the map was filled. 0 and 0.0 both give 0; 0.5, "0" and a missing key give none.
std::optional<qint64> integer(const QVariantMap& info, const QString& key) {
    const QVariant value = info.value(key);
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return value.toLongLong();
    case QMetaType::Double: {
        // JSON has one number type; a whole number written as such is an integer.
        const double d = value.toDouble();
        // The bound lies below 2^53 (about 9.007e15), where a double still holds every whole
        // number exactly, so the cast neither rounds nor overflows.
        if (std::isfinite(d) && std::fabs(d) < 9.0e15 && d == std::trunc(d))
            return static_cast<qint64>(d);
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

bool isStrictFeedURL(const QString& feed) {
    // The scheme is compared as written: QUrl would lower-case it.
    if (!feed.startsWith(QStringLiteral("https:")))
        return false;
    const QUrl url(feed, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QStringLiteral("https"))
        return false;
    if (url.host().isEmpty())
        return false;
    // Any "@" before the host carries a user part, even an empty one.
    const QString authority = url.authority(QUrl::FullyEncoded);
    if (authority.contains(u'@') || !url.userName().isEmpty() || !url.password().isEmpty())
        return false;
    return !url.hasQuery() && !url.hasFragment() && !feed.contains(u'?') && !feed.contains(u'#');
}

// Holds when the text is padded standard base64 for exactly one public key. The conversion to
// Latin-1 and back refuses characters outside that set, which toLatin1 would otherwise replace
// silently.
bool isEd25519PublicKey(const QString& base64) {
    const QByteArray ascii = base64.toLatin1();
    if (ascii.isEmpty() || QString::fromLatin1(ascii) != base64)
        return false;
    // One byte larger than a key, so a value one byte too long still decodes and is then refused
    // by its length; a longer one fails in the decoder.
    unsigned char key[crypto_sign_PUBLICKEYBYTES + 1];
    std::size_t length = 0;
    const char* end = nullptr;
    // No ignore list is passed, so spaces and line breaks are not skipped. Decoding stops at the
    // first foreign character, and comparing the end pointer afterwards catches text left over
    // behind a valid key.
    if (sodium_base642bin(key, sizeof key, ascii.constData(), ascii.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    return end == ascii.constData() + ascii.size() && length == crypto_sign_PUBLICKEYBYTES;
}

} // namespace

// Returns a failure when a rule is broken and none when all hold, so a true result means refusal.
// The readers' optionals are compared directly with the wanted value: a missing or wrongly typed
// key compares unequal and is refused like a wrong value.
std::optional<UpdateBackendFailure>
SparkleInformationBackend::validateConfiguration(const QVariantMap& info) {
    // Zero means libsodium was set up now, a positive result that it already was; just a negative
    // one is a failure.
    if (sodium_init() < 0)
        return Failure::configuration;
    const auto identifier = text(info, QStringLiteral("CFBundleIdentifier"));
    if (!identifier || (*identifier != QStringLiteral("app.halvane.mac") &&
                        *identifier != QStringLiteral("app.halvane.mac.lite")))
        return Failure::configuration;
    if (text(info, QStringLiteral("HLVDistributionChannel")) != QStringLiteral("developer-id"))
        return Failure::configuration;
    const auto feed = text(info, QStringLiteral("SUFeedURL"));
    if (!feed || !isStrictFeedURL(*feed))
        return Failure::configuration;
    if (boolean(info, QStringLiteral("SURequireSignedFeed")) != true)
        return Failure::configuration;
    if (boolean(info, QStringLiteral("SUVerifyUpdateBeforeExtraction")) != true)
        return Failure::configuration;
    // The key has to be present and zero; leaving it out is not taken as zero.
    if (integer(info, QStringLiteral("SUSignedFeedFailureExpirationInterval")) != 0)
        return Failure::configuration;
    if (boolean(info, QStringLiteral("SUEnableDownloaderService")) != true)
        return Failure::configuration;
    if (boolean(info, QStringLiteral("SUEnableInstallerLauncherService")) != true)
        return Failure::configuration;
    const auto key = text(info, QStringLiteral("SUPublicEDKey"));
    if (!key || !isEd25519PublicKey(*key))
        return Failure::configuration;
    return std::nullopt;
}

std::unique_ptr<SparkleInformationBackend>
SparkleInformationBackend::create(const QVariantMap& hostInfo, UpdateAdmissionGate& gate, Scheduler& mainLoop,
                                  std::optional<QString> compactChannel, Eligibility compactEligibility,
                                  const EngineFactory& engineFactory) {
    if (validateConfiguration(hostInfo))
        return nullptr;
    // The constructor is private, hence new instead of make_unique. Reading the feed with value()
    // cannot throw here, as the validation above has already required that text.
    std::unique_ptr<SparkleInformationBackend> backend(
        new SparkleInformationBackend(text(hostInfo, QStringLiteral("SUFeedURL")).value(), gate, mainLoop,
                                      std::move(compactChannel), std::move(compactEligibility)));
    // The engine receives the backend as its delegate while m_updater is still null, so a delegate
    // method that may be called this early must not use m_updater.
    backend->m_updater = engineFactory(*backend);
    if (!backend->m_updater)
        return nullptr;
    backend->m_updater->setAutomaticallyChecksForUpdates(false);
    backend->m_updater->setAutomaticallyDownloadsUpdates(false);
    backend->m_updater->setSendsSystemProfile(false);
    backend->m_updater->setUserAgentString(userAgent);
    return backend;
}

SparkleInformationBackend::SparkleInformationBackend(QString feed, UpdateAdmissionGate& gate,
                                                     Scheduler& mainLoop,
                                                     std::optional<QString> compactChannel,
                                                     Eligibility compactEligibility)
    : m_feed(std::move(feed)), m_compactChannel(std::move(compactChannel)),
      m_compactEligibility(std::move(compactEligibility)), m_installAdmission(gate, mainLoop),
      m_mainLoop(mainLoop) {}

SparkleInformationBackend::~SparkleInformationBackend() = default;

// Without an eligibility callback the answer is no, so the compact channel stays out of the cycle.
QCoro::Task<bool> SparkleInformationBackend::askEligibility() {
    if (!m_compactEligibility)
        co_return false;
    co_return co_await m_compactEligibility();
}

QCoro::Task<UpdateCheckOutcome> SparkleInformationBackend::check() {
    // 1. One cycle at a time, ours or the engine's own.
    if (m_pending || m_cycleActive || m_updater->sessionInProgress())
        co_return Failure::busy;
    // 2-3. Busy from here on, also while the eligibility is worked out.
    m_cycleActive = true;
    m_cancelRequested = false;
    // The answer is kept for the whole cycle, so allowedChannels and bestValidUpdate judge by the
    // same value. The caller may cancel during this wait, before there is a pending check or an
    // engine cycle to abort; the flag read next carries that wish.
    m_compactEligibleForCycle = co_await askEligibility();
    if (std::exchange(m_cancelRequested, false)) {
        m_cycleActive = false;
        co_return Failure::cancelled;
    }
    // 4. Started lazily; a failed start leaves the backend idle for a later try.
    if (!m_started) {
        // A true result from startUpdater is the failure case.
        if (m_updater->startUpdater()) {
            m_cycleActive = false;
            co_return Failure::configuration;
        }
        m_started = true;
    }
    // 5. Wait for the cycle's end or the deadline.
    auto pending = std::make_shared<PendingCheck>();
    // Set before the engine is asked, because mayPerformUpdateCheck allows an information check by
    // it. If the engine finishes inside the call, the outcome is already stored and the awaiter
    // does not suspend.
    m_pending = pending;
    // An earlier result must not survive into this cycle, or an engine that finds nothing could
    // seem to confirm it.
    m_found.reset();
    m_failureReason.clear();
    m_deadline = m_mainLoop.after(checkDeadline, [this] {
        // The engine's own time-outs should have ended it; make sure the cycle does end
        // (it reports that end later, which clears the busy flag).
        m_updater->abortCycle();
        finish(Failure::timedOut);
    });
    m_updater->checkForUpdateInformation();
    // Named, not a temporary of the co_await expression: g++ 12 destroys such a temporary twice.
    PendingAwaiter awaiter{std::move(pending)};
    auto outcome = co_await awaiter;
    co_return outcome;
}

// Ends the pending check once, whichever of engine, deadline or cancel comes first; later calls
// find m_pending empty and return. The waiter is resumed last, since the caller's code may run
// inside resume() and must find the state settled.
void SparkleInformationBackend::finish(UpdateCheckOutcome outcome) {
    m_deadline.cancel();
    auto pending = std::exchange(m_pending, nullptr);
    if (!pending)
        return;
    pending->outcome = std::move(outcome);
    if (auto waiter = std::exchange(pending->waiter, {}))
        waiter.resume();
}

// Returns as soon as the engine has been asked, not when the update is done; onFinish is called at
// the cycle's end. A busy or cancelled return drops onFinish uncalled.
QCoro::Task<std::optional<UpdateBackendFailure>>
SparkleInformationBackend::startInteractiveUpdate(std::function<void()> onFinish) {
    if (!m_started || m_cycleActive || m_pending || m_updater->sessionInProgress() || !m_found ||
        !m_found->isAvailable())
        co_return Failure::busy;
    m_cycleActive = true;
    m_cancelRequested = false;
    m_compactEligibleForCycle = co_await askEligibility();
    if (std::exchange(m_cancelRequested, false)) {
        m_cycleActive = false;
        co_return Failure::cancelled;
    }
    // Has to precede checkForUpdates, as mayPerformUpdateCheck refuses a user-initiated check
    // without it.
    m_interactiveRequested = true;
    m_interactiveFinished = std::move(onFinish);
    m_updater->checkForUpdates();
    co_return std::nullopt;
}

// Acts by phase: a pending check ends at once for its caller, a running interactive cycle is
// aborted and ends through didFinishUpdateCycle, and a cycle still awaiting eligibility is merely
// marked. When idle it does nothing.
void SparkleInformationBackend::cancel() {
    if (m_pending) {
        // The engine reports the end of the aborted cycle later, which clears the busy flag.
        m_updater->abortCycle();
        finish(Failure::cancelled);
    } else if (m_interactiveRequested) {
        m_updater->abortCycle();
    } else if (m_cycleActive) {
        m_cancelRequested = true; // still awaiting the eligibility
    }
}

// Allows the engine just the kind of check that this class has asked for; background checks are
// refused outright.
bool SparkleInformationBackend::mayPerformUpdateCheck(UpdateCheckKind kind) {
    switch (kind) {
    case UpdateCheckKind::informationOnly:
        return m_pending != nullptr;
    case UpdateCheckKind::userInitiated:
        return m_interactiveRequested;
    case UpdateCheckKind::background:
        return false;
    }
    return false;
}

QSet<QString> SparkleInformationBackend::allowedChannels() {
    if (m_compactEligibleForCycle && m_compactChannel)
        return {*m_compactChannel};
    return {};
}

// The candidates keep the order of the items, so the chosen index is valid for the engine's list
// too. None means that no item suits.
std::optional<std::size_t> SparkleInformationBackend::bestValidUpdate(const std::vector<AppcastItem>& items) {
    std::vector<CompactUpdateSelection::Candidate> candidates;
    candidates.reserve(items.size());
    for (const AppcastItem& item : items)
        candidates.push_back({item.versionString, item.channel});
    return CompactUpdateSelection::preferredIndex(candidates, m_compactChannel, m_compactEligibleForCycle);
}

// A version without a readable build number clears the result, and the check then ends as
// unavailable instead of offering an update it cannot name.
void SparkleInformationBackend::didFindValidUpdate(const AppcastItem& item) {
    if (const auto build = CompactUpdateSelection::buildNumber(item.versionString))
        m_found = UpdateCheckResult::available(*build);
    else
        m_found.reset();
}

void SparkleInformationBackend::didNotFindUpdate() {
    m_found = UpdateCheckResult::upToDate();
}

void SparkleInformationBackend::willDownloadUpdate(const AppcastItem&) {
    if (m_interactiveRequested && onDownloadStarted)
        onDownloadStarted();
}

void SparkleInformationBackend::willInstallUpdate(const AppcastItem&) {
    if (m_interactiveRequested && onInstallStarted)
        onInstallStarted();
}

// Closes both kinds of cycle. The interactive branch settles the install reservation and tells its
// listeners; the other turns the engine's error and m_found into the outcome of check().
void SparkleInformationBackend::didFinishUpdateCycle(UpdateCheckKind kind,
                                                     const std::optional<UpdateEngineError>& error) {
    if (kind == UpdateCheckKind::userInitiated) {
        // A cycle that ends well with the install reserved has started the installer, and the app
        // quits next: the reservation holds until then, so no recording or download begins that
        // the quit would cut short. Any other end frees the gate.
        const bool installerStarted =
            !error && m_installAdmission.state() == UpdateInstallAdmission::State::installing;
        if (!installerStarted)
            m_installAdmission.finishCycle();
        // Both flags fall before the callbacks run, so a listener finds the backend idle.
        m_cycleActive = false;
        m_interactiveRequested = false;
        if (auto finished = std::exchange(m_interactiveFinished, nullptr))
            finished();
        if (onInteractiveCycleFinished)
            onInteractiveCycleFinished(error ? error->message : QString());
        return;
    }
    // Cleared even when no check is pending: this may be the late end of a cycle that was
    // cancelled or timed out.
    m_cycleActive = false;
    if (!m_pending)
        return;
    // The engine reports "no update" as an error. With an up-to-date result from didNotFindUpdate
    // it counts as success, and check() returns that result.
    const bool nothingNewer = error && m_found && !m_found->isAvailable() &&
                              error->domain == UpdateEngineError::engineDomain &&
                              error->code == UpdateEngineError::noUpdateFound;
    if (error && !nothingNewer) {
        // The engine's words for the cause; its "nothing newer" note without a result is none.
        if (error->code != UpdateEngineError::noUpdateFound)
            m_failureReason = error->message;
        finish(Failure::unavailable);
        return;
    }
    if (m_found)
        finish(*m_found);
    else
        finish(Failure::unavailable);
}

// The answer goes back to the engine: true makes it hold the relaunch, and the install step now
// lies with m_installAdmission.
bool SparkleInformationBackend::shouldPostponeRelaunch(const AppcastItem&, std::function<void()> install) {
    const bool postpone = m_installAdmission.requestInstall(std::move(install));
    if (postpone && onInstallDeferred)
        onInstallDeferred();
    return postpone;
}

} // namespace hlv
