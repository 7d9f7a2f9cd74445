/*
 * Publishes the state of the optional local models and runs their downloads and imports. A
 * download passes its checks, takes an admission token and stores a request, then starts two
 * coroutines: one awaits the blocking install on the worker pool, the other polls the shared
 * control for progress. The finish step clears or keeps the stored request and, on success,
 * rescans the disk with refresh() and posts the inventory notification. Stored requests are picked
 * up again at start, once the check of the shipped models is over. The manager can go while a
 * coroutine is suspended, so coroutines started here hold it weakly and copy what they need first.
 */
#include "HLVPrototype/Models/SmartLocalModelManager.h"

#include "HLVPrototype/Core/HLVAppIdentity.h"
#include "HLVPrototype/Models/Downloads/HTTPDownloadControl.h"
#include "HLVPrototype/Models/Downloads/ModelDownloadPriorityCoordinator.h"
#include "HLVPrototype/Models/Downloads/OptionalModelDownloadIntent.h"
#include "HLVPrototype/Models/Files/FilePicker.h"
#include "HLVPrototype/Models/Files/ModelFileVerifier.h"
#include "HLVPrototype/Models/Files/ModelInventory.h"
#include "HLVPrototype/Models/Files/OptionalModelStaging.h"
#include "HLVPrototype/Models/SageNativeAssets.h"
#include "HLVPrototype/Models/SmartLocalAssets.h"

#include "HLVDownloadManifest/HLVModelDownloadPolicy.h"
#include "HLVPlatform/Scheduling/Scheduler.h"

#include <QCoroFuture>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <cstring>
#include <iterator>

namespace hlv {

namespace {

// Also serves as a marker: refresh() compares stored lines with this text to find those to clear
// when the check is over. A line with other wording would stay.
const QString kVerifyingCore = QStringLiteral("Verifying existing local models\u2026");
const QString kUpdateReserved = QStringLiteral("Finish the app update before downloading a model.");
const QString kNotValid = QStringLiteral("Selected file is not a valid Qwen3 GGUF model");
// importModel() reads as many leading bytes as this holds, four, so a shorter file cannot match.
const QByteArray kGGUFMagic = QByteArrayLiteral("GGUF");

QString percentText(double fraction) {
    // The cast cuts off instead of rounding: 0.999 gives 99%, so a download does not read 100%
    // before it is complete.
    return QString::number(static_cast<int>(fraction * 100.0)) + QLatin1Char('%');
}

QString userDescription(const DownloadError& error) {
    return QString::fromStdString(describe(error));
}

// The download service's own failure, "Download failed (reason)", says what the line before it
// says: the line gives its reason once.
constexpr QLatin1StringView kServiceFailure("Download failed");

// The line a failed model download leaves.
QString failedDownloadLine(const DownloadError& error) {
    // A description such as "Download failed (reason)" is kept as it is, while "Disk full" would
    // become "Download failed · Disk full".
    const QString description = userDescription(error);
    return description.startsWith(kServiceFailure)
               ? description
               : kServiceFailure + QStringLiteral(" \u00B7 ") + description;
}

// The line a failed SAGE download leaves.
QString failedSageLine(const DownloadError& error) {
    const QString description = userDescription(error);
    // Only the shared beginning is replaced: "Download failed (reason)" becomes "SAGE download
    // failed (reason)", with the space before the bracket kept by mid().
    if (description.startsWith(kServiceFailure))
        return QStringLiteral("SAGE download failed") + description.mid(kServiceFailure.size());
    return QStringLiteral("SAGE download failed: ") + description;
}

// The first bytes of the file; empty when it cannot be read.
QByteArray leadingBytes(const QString& path, qint64 count) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Returns fewer bytes than asked for when the file is shorter, which makes the caller's
    // comparison fail as it should.
    return file.read(count);
}

} // namespace

// m_d is declared before the two asset finders and so is built first; they take their bundle from
// it. Moving those members in the header would break this.
SmartLocalModelManager::SmartLocalModelManager(Dependencies dependencies, bool resumeDownloadIntent,
                                               QObject* parent)
    : QObject(parent), m_d(std::move(dependencies)), m_smartAssets(m_d.bundle), m_sageAssets(m_d.bundle),
      m_workers(std::make_shared<QThreadPool>()),
      m_status(QStringLiteral("Checking Smart Local model\u2026")),
      m_sageStatus(QStringLiteral("SAGE is not installed")) {
    // Each download holds a thread for as long as it runs: on a machine with fewer cores than
    // downloads a pool sized by the cores would leave the rest waiting at 0 %.
    m_workers->setMaxThreadCount(static_cast<int>(std::size(RawValues<SmartLocalModel>::table)) + 2);
    // What an install or import cut short by a crash left behind.
    OptionalModelStaging::removeLeftovers(m_d.applicationSupport);
    // Runs before the early return below, so readiness is published even when no download is to be
    // resumed.
    refresh();
    if (!resumeDownloadIntent || !hasDownloadService())
        return;
    QPointer<SmartLocalModelManager> self(this);
    // The observer is needed only if the check is running now; otherwise the single deferred call
    // at the end of the constructor does the resuming.
    if (m_d.coreVerification()) {
        m_waitingForCoreVerification = true;
        m_inventoryObserver =
            m_d.center.addObserver(QLatin1String(kModelInventoryDidChange), [self](const Notification&) {
                if (!self)
                    return;
                // Handled in a later turn of the loop, because endCoreVerificationWait() resets
                // the observer and would otherwise do so from inside the observer's own callback.
                self->m_d.scheduler
                    .after(Duration::zero(),
                           [self] {
                               // Several notifications can queue several of these turns. The flag
                               // lets the first one act and turns the rest into nothing, and a
                               // notification posted while the check still runs leaves the wait in
                               // place.
                               if (self && self->m_waitingForCoreVerification &&
                                   !self->m_d.coreVerification())
                                   self->endCoreVerificationWait();
                           })
                    .detach();
            });
    }
    // After one turn of the loop, so the rest of the application is built first. While the
    // check still runs this does nothing, and the observer above resumes instead.
    m_d.scheduler
        .after(Duration::zero(),
               [self] {
                   if (self)
                       self->resumePendingDownloads();
               })
        .detach();
}

SmartLocalModelManager::~SmartLocalModelManager() {
    // Running installs end with the manager; their requests stay stored for the next launch.
    for (auto& [model, running] : m_modelDownloads) {
        // Stops the polling coroutine, then asks the install to end through its stop token. The
        // wait at the end blocks this thread until each install has returned, so an install
        // function has to watch that token for the application to quit promptly.
        running.progress->request_stop();
        running.task->request_stop();
    }
    if (m_sageDownload) {
        m_sageDownload->progress->request_stop();
        m_sageDownload->task->request_stop();
    }
    // The installs use the download client, which the application object releases next.
    m_workers->waitForDone();
}

void SmartLocalModelManager::endCoreVerificationWait() {
    // Cleared first, so turns already queued by the observer find nothing left to do.
    m_waitingForCoreVerification = false;
    m_inventoryObserver.reset();
    resumePendingDownloads();
}

bool SmartLocalModelManager::hasDownloadService() const {
    // With no information function the map is empty, and the answer depends on what the identity
    // lookup makes of an empty map.
    const QVariantMap info = m_d.infoDictionary ? m_d.infoDictionary() : QVariantMap();
    return HLVAppIdentity::downloaderServiceName(info).has_value();
}

void SmartLocalModelManager::refresh() {
    // download() leaves the verifying line when it is called during the check. Once the check has
    // ended the line is out of date and goes, while progress and failure lines stay.
    if (!m_d.coreVerification()) {
        for (SmartLocalModel model : allCases<SmartLocalModel>())
            if (m_modelDownloadStatus.value(model) == kVerifyingCore)
                setModelDownloadStatus(model, std::nullopt);
    }
    // Collected in full before it is published, so one rescan emits at most one change signal
    // however many models appeared or vanished.
    QSet<SmartLocalModel> ready;
    for (SmartLocalModel model : allCases<SmartLocalModel>())
        if (m_smartAssets.isReady(model))
            ready.insert(model);
    setReadyModels(ready);
    setSageReady(m_sageAssets.isReady());
    setSageBundled(m_sageAssets.isBundled());

    // This pair of checks concerns the baseline model alone and feeds isReady and status; the
    // other models show through the ready set. modelURL() returns a path even when no file is
    // there, which validateModel() then rejects.
    const bool valid = validateModel(m_smartAssets.modelURL(SmartLocalModel::qwen06));
    // The runtime we ship is the server program (there is no command-line program beside it).
    const QFileInfo runtimeFile(m_smartAssets.serverURL());
    const bool runtime = runtimeFile.isFile() && runtimeFile.isExecutable();
    setReady(valid && runtime);
    if (valid && runtime)
        setStatus(QStringLiteral("Qwen3 model and llama.cpp runtime ready"));
    else if (valid)
        setStatus(QStringLiteral("llama.cpp runtime is missing"));
    else if (runtime)
        setStatus(QStringLiteral("Qwen3 model is missing or incomplete"));
    else
        setStatus(QStringLiteral("Smart Local model and runtime are not installed"));

    // The bundled flag is true for the verified shipped copy as well, so both kinds read as
    // included.
    if (m_sageReady)
        setSageStatus(m_sageBundled ? QStringLiteral("Included and ready")
                                    : QStringLiteral("Downloaded and ready"));
    else
        setSageStatus(QStringLiteral("SAGE is not installed"));
}

QString SmartLocalModelManager::status(SmartLocalModel model) const {
    // A stored line wins over readiness. That is why a successful download erases its line: only
    // then does "Installed and ready" show.
    if (const auto it = m_modelDownloadStatus.find(model); it != m_modelDownloadStatus.end())
        return *it;
    return m_readyModels.contains(model) ? QStringLiteral("Installed and ready")
                                         : QStringLiteral("Not downloaded");
}

bool SmartLocalModelManager::validateModel(const QString& path) {
    const QFileInfo file(path);
    // suffix() is the part after the last dot, so "model.q4.GGUF" passes.
    if (file.suffix().toLower() != QLatin1String("gguf") || !file.exists())
        return false;
    // The bound is strict, as in SmartLocalAssets: a file of exactly the minimum size is refused.
    return file.size() > info(SmartLocalModel::qwen06).minimumSize;
}

bool SmartLocalModelManager::admit(Token& token) {
    // Without a gate the call is admitted and the token stays empty. Whoever ends the transfer
    // must therefore test the token before handing it back.
    if (!m_d.gate)
        return true;
    // An empty result is a refusal. A token obtained here has to be finished on every path, or the
    // gate goes on counting the transfer as active.
    token = m_d.gate->begin(UpdateAdmissionGate::Activity::modelTransfer);
    return token.has_value();
}

void SmartLocalModelManager::finishToken(const Token& token) {
    if (token && m_d.gate)
        m_d.gate->finish(*token);
}

void SmartLocalModelManager::download(SmartLocalModel model) {
    // The tests up to the admission come before any request is stored or any state of a running
    // download is touched, so a refusal leaves at most a status line.
    if (m_d.coreVerification()) {
        setModelDownloadStatus(model, kVerifyingCore);
        return;
    }
    if (!hasDownloadService()) {
        setModelDownloadStatus(model, QStringLiteral("Model downloads are unavailable in this edition."));
        return;
    }
    // A second click on a running or installed model does nothing. Installed here means as of the
    // last refresh().
    if (m_readyModels.contains(model) || m_downloadingModels.contains(model))
        return;
    Token token;
    // Asked before the request is stored, so a refused new download is not started by itself at
    // the next launch.
    if (!admit(token)) {
        setModelDownloadStatus(model, kUpdateReserved);
        return;
    }
    // Stored before the install starts, so a quit or crash in the middle leaves the request for
    // resumePendingDownloads().
    OptionalModelDownloadIntent::set(model, true, m_d.defaults);
    // Changed in a copy, because the setter compares the new set with the member to decide whether
    // to signal.
    auto downloading = m_downloadingModels;
    downloading.insert(model);
    setDownloadingModels(downloading);
    setModelDownloadProgress(model, 0);
    setModelDownloadStatus(model, QStringLiteral("Downloading concurrently \u00B7 ") + sizeLabel(model) +
                                      QStringLiteral("\u2026"));

    // Copies of this struct share the same three objects. The copy in the map and the one inside
    // the coroutine therefore reach the same install, which is how a cancel gets through.
    RunningDownload running;
    running.control = HTTPDownloadControl::create(HLVModelDownloadImportance::optional, m_d.priority);
    running.task = std::make_shared<std::stop_source>();
    QPointer<SmartLocalModelManager> self(this);
    const std::shared_ptr<HTTPDownloadControl> control = running.control;
    // The callback keeps the control alive for itself but holds the manager weakly, since the
    // polling coroutine may still be suspended when the manager is destroyed.
    running.progress = progressPollingTask(control, [self, model, control](double fraction) {
        if (!self)
            return;
        self->setModelDownloadProgress(model, fraction);
        self->setModelDownloadStatus(model,
                                     control->phase() + QStringLiteral(" \u00B7 ") + percentText(fraction));
    });
    // Recorded before the coroutine starts, so a cancel can find it from the first moment. It
    // replaces the entry of an earlier attempt at the same model.
    m_modelDownloads[model] = running;
    auto task = runModelDownload(self, model, running, token);
    Q_UNUSED(task); // runs on by itself
}

QCoro::Task<void> SmartLocalModelManager::runModelDownload(QPointer<SmartLocalModelManager> self,
                                                           SmartLocalModel model, RunningDownload running,
                                                           Token token) {
    // The task starts at once in the caller's turn, so the manager is certainly alive here. After
    // the co_await it may not be, which is why the gate and the pool are copied out first.
    UpdateAdmissionGate* const gate = self->m_d.gate;
    const std::shared_ptr<QThreadPool> workers = self->m_workers;
    // The job runs on a pool thread, so it takes copies of the install function, the control and
    // the stop token and does not touch the manager.
    auto job = [install = self->m_d.installModel, model, control = running.control,
                stop = running.task->get_token()] { return install(model, control, stop); };
    const std::optional<DownloadError> error = co_await QtConcurrent::run(workers.get(), std::move(job));
    // Polling ends before the finish step, otherwise a late progress line could overwrite the
    // final status.
    running.progress->request_stop();
    if (self)
        self->finishModelDownload(model, error);
    // Whatever happened, and even when the manager is gone.
    if (token && gate)
        gate->finish(*token);
}

void SmartLocalModelManager::finishModelDownload(SmartLocalModel model,
                                                 const std::optional<DownloadError>& error) {
    // Both outcomes take the model out of the running set, which lets the user try again after a
    // failure.
    auto downloading = m_downloadingModels;
    downloading.remove(model);
    // A failure that nevertheless left a complete model in place counts as success.
    if (!error || m_smartAssets.isReady(model)) {
        // Set outright, because the last poll may have seen a lower fraction.
        setModelDownloadProgress(model, 1.0);
        setDownloadingModels(downloading);
        setModelDownloadStatus(model, std::nullopt);
        OptionalModelDownloadIntent::set(model, false, m_d.defaults);
        // The rescan precedes the notification, so observers that ask this manager find the new
        // readiness.
        refresh();
        m_d.center.post(QLatin1String(kModelInventoryDidChange));
        return;
    }
    setDownloadingModels(downloading);
    // Reached only with an error: without one the branch above has returned, so the dereference is
    // valid.
    const bool cancelled = isCancellation(*error);
    // A retryable failure (and a cancellation, whose request the cancel already cleared) keeps
    // the request for the next launch.
    if (!cancelled && !HLVModelDownloadPolicy::isRetryable(*error))
        OptionalModelDownloadIntent::set(model, false, m_d.defaults);
    setModelDownloadStatus(model,
                           cancelled ? QStringLiteral("Download stopped") : failedDownloadLine(*error));
}

void SmartLocalModelManager::cancelDownload(SmartLocalModel model) {
    // Cleared even when nothing is running, so a request left from an earlier launch is dropped
    // too.
    OptionalModelDownloadIntent::set(model, false, m_d.defaults);
    const auto it = m_modelDownloads.find(model);
    if (it == m_modelDownloads.end())
        return;
    // The control and the stop token are both signalled. The model stays in the running set until
    // the install returns and finishModelDownload() writes the closing line, so a new download
    // cannot start beside the one that is ending.
    it->second.control->cancel();
    it->second.task->request_stop();
}

void SmartLocalModelManager::downloadSage() {
    if (m_d.coreVerification()) {
        setSageStatus(kVerifyingCore);
        return;
    }
    // Asks the disk directly, where download() relies on the set from the last refresh(). A copy
    // installed in the meantime is thus noticed, though the published flag changes only at the
    // next refresh().
    if (m_isDownloadingSage || m_sageAssets.isReady())
        return;
    Token token;
    // As in download(), admission comes before the stored request.
    if (!admit(token)) {
        setSageStatus(kUpdateReserved);
        return;
    }
    // SAGE has its own stored request, separate from the set kept for the GGUF models.
    OptionalModelDownloadIntent::setSage(true, m_d.defaults);
    setDownloadingSage(true);
    setSageDownloadProgress(0);
    setSageStatus(QStringLiteral("Downloading SAGE concurrently \u00B7 about 120 MB\u2026"));

    RunningDownload running;
    running.control = HTTPDownloadControl::create(HLVModelDownloadImportance::optional, m_d.priority);
    running.task = std::make_shared<std::stop_source>();
    QPointer<SmartLocalModelManager> self(this);
    const std::shared_ptr<HTTPDownloadControl> control = running.control;
    // Works like the callback in download(), but writes to the single SAGE line and fraction.
    running.progress = progressPollingTask(control, [self, control](double fraction) {
        if (!self)
            return;
        self->setSageDownloadProgress(fraction);
        self->setSageStatus(QStringLiteral("SAGE \u00B7 ") + control->phase() + QStringLiteral(" \u00B7 ") +
                            percentText(fraction));
    });
    // One slot is enough, since the running flag tested above allows one SAGE download at a time.
    m_sageDownload = running;
    auto task = runSageDownload(self, running, token);
    Q_UNUSED(task); // runs on by itself
}

QCoro::Task<void> SmartLocalModelManager::runSageDownload(QPointer<SmartLocalModelManager> self,
                                                          RunningDownload running, Token token) {
    // The same order as in runModelDownload(): copy what is needed, await the install, stop the
    // polling, report if the manager still exists, then give the token back.
    UpdateAdmissionGate* const gate = self->m_d.gate;
    const std::shared_ptr<QThreadPool> workers = self->m_workers;
    auto job = [install = self->m_d.installSage, control = running.control,
                stop = running.task->get_token()] { return install(control, stop); };
    const std::optional<DownloadError> error = co_await QtConcurrent::run(workers.get(), std::move(job));
    running.progress->request_stop();
    if (self)
        self->finishSageDownload(error);
    if (token && gate)
        gate->finish(*token);
}

void SmartLocalModelManager::finishSageDownload(const std::optional<DownloadError>& error) {
    // Cleared on every outcome, before the result is looked at.
    setDownloadingSage(false);
    if (!error || m_sageAssets.isReady()) {
        setSageDownloadProgress(1.0);
        OptionalModelDownloadIntent::setSage(false, m_d.defaults);
        // Also writes the SAGE status line from what is on disk, so success needs no line of its
        // own here.
        refresh();
        m_d.center.post(QLatin1String(kModelInventoryDidChange));
        return;
    }
    const bool cancelled = isCancellation(*error);
    if (!cancelled && !HLVModelDownloadPolicy::isRetryable(*error))
        OptionalModelDownloadIntent::setSage(false, m_d.defaults);
    // Written without a refresh() after it, which would replace the reason with the general "not
    // installed" line.
    setSageStatus(cancelled ? QStringLiteral("SAGE download stopped") : failedSageLine(*error));
}

void SmartLocalModelManager::cancelSageDownload() {
    // As with the other models, the request goes first, so a cancelled download does not come back
    // at the next launch.
    OptionalModelDownloadIntent::setSage(false, m_d.defaults);
    if (!m_sageDownload)
        return;
    m_sageDownload->control->cancel();
    m_sageDownload->task->request_stop();
}

std::shared_ptr<std::stop_source>
SmartLocalModelManager::progressPollingTask(std::shared_ptr<HTTPDownloadControl> control,
                                            std::function<void(double)> update) {
    // The source is shared with the caller, and requesting a stop on it is what ends the loop; the
    // loop does not end by itself at 100%.
    auto stop = std::make_shared<std::stop_source>();
    auto task = runPolling(std::move(control), stop->get_token(), m_d.scheduler, std::move(update));
    Q_UNUSED(task); // runs on by itself
    return stop;
}

// Static and without a manager pointer, so the frame does not depend on the manager. The scheduler
// is held by reference and must outlive the loop.
QCoro::Task<void> SmartLocalModelManager::runPolling(std::shared_ptr<HTTPDownloadControl> control,
                                                     std::stop_token stop, Scheduler& scheduler,
                                                     std::function<void(double)> update) {
    // The first line follows one turn of the loop, so the starting line is seen first.
    // A stop ends the wait at once, so the frame goes while what it holds still may.
    co_await scheduler.sleep(Duration::zero(), stop);
    // Tested after every sleep, because a stop wakes the sleep early and no further update may
    // follow it.
    while (!stop.stop_requested()) {
        update(control->fractionCompleted());
        co_await scheduler.sleep(seconds(kProgressPollSeconds), stop);
    }
}

void SmartLocalModelManager::resumePendingDownloads() {
    if (m_d.coreVerification())
        return;
    // Brings the ready set up to date first, so a model that has arrived by another way is not
    // downloaded again.
    refresh();
    // Held as a local set, because the loop below changes the stored requests while it goes
    // through them.
    const QSet<SmartLocalModel> requested = OptionalModelDownloadIntent::models(m_d.defaults);
    const bool sageRequested = OptionalModelDownloadIntent::sageRequested(m_d.defaults);
    const QSet<SmartLocalModel> ready = m_readyModels;
    const bool sageReady = m_sageReady;

    QSet<SmartLocalModel> pending;
    bool resumeSage = false;
    if (!m_d.coreVerification()) {
        // With requests for models 1 and 2 and model 1 installed, pending holds model 2: the loop
        // clears the request of 1 and downloads 2.
        pending = requested - ready;
        resumeSage = sageRequested && !sageReady;
    }
    for (SmartLocalModel model : requested) {
        if (ready.contains(model))
            OptionalModelDownloadIntent::set(model, false, m_d.defaults); // found installed
        else if (pending.contains(model) && !m_downloadingModels.contains(model))
            download(model);
    }
    // Follows the same rule: a request already met is cleared, an open one starts unless it is
    // running.
    if (sageRequested) {
        if (sageReady)
            OptionalModelDownloadIntent::setSage(false, m_d.defaults);
        else if (resumeSage && !m_isDownloadingSage)
            downloadSage();
    }
}

QCoro::Task<void> SmartLocalModelManager::chooseExistingModel(SmartLocalModel model) {
    const auto chosen =
        m_d.picker.chooseFile(QStringLiteral("Choose ") + name(model) + QStringLiteral(" GGUF model"));
    // Closing the dialog without a choice ends here and leaves the status line as it was.
    if (!chosen || chosen->isEmpty())
        co_return;
    co_await importModel(model, *chosen);
}

QCoro::Task<void> SmartLocalModelManager::importModel(SmartLocalModel model, QString chosen) {
    // One import at a time: two would race for the same destination.
    if (m_importing)
        co_return;
    // 3. Big enough and a GGUF file. A refusal leaves the installed baseline's readiness alone.
    // The chosen path is resolved once, so the checks and the copy (which follows no link)
    // read the same file, also when it was picked through a symbolic link.
    const QString resolved = QFileInfo(chosen).canonicalFilePath();
    const QFileInfo file(resolved);
    // canonicalFilePath() is empty for a missing file or a broken link. The tests run from left to
    // right, so the content is read only for a regular file of sufficient size.
    if (resolved.isEmpty() || file.isSymLink() || !file.isFile() ||
        !(file.size() > info(model).minimumSize) || leadingBytes(resolved, kGGUFMagic.size()) != kGGUFMagic) {
        setStatus(kNotValid);
        co_return;
    }
    // 4.-6. Always into Application Support, never over anything already there.
    const QString destination = OptionalModelStaging::installedModelFile(m_d.applicationSupport, model);
    // A usable copy exists already, in whichever place modelURL() found it, so nothing is copied
    // and only the state is brought up to date.
    if (m_smartAssets.isReady(model)) {
        refresh();
        co_return;
    }
    // The model is not ready, yet something occupies the destination. It is left for the user to
    // deal with and is not overwritten.
    if (ModelFileVerifier::exists(destination)) {
        setStatus(QStringLiteral("Remove or repair the incomplete Qwen model before installing"));
        co_return;
    }
    // 7. The copy, off the main thread. Like a download, it holds the update back.
    Token token;
    // Asked last of all the checks, so no refusal above has a token to give back.
    if (!admit(token)) {
        setStatus(QStringLiteral("Finish the app update before installing a model."));
        co_return;
    }
    UpdateAdmissionGate* const gate = m_d.gate;
    // Set after the last refusal, so none of the early returns has to clear it.
    m_importing = true;
    QPointer<SmartLocalModelManager> self(this);
    const std::shared_ptr<QThreadPool> workers = m_workers;
    const QString staging = OptionalModelStaging::newModelStagingFile(m_d.applicationSupport, model);
    // Captures paths by value and no manager, because it runs on a pool thread. The data goes by
    // way of the staging path, so a copy cut short does not appear under the final name.
    auto copy = [resolved, destination, staging] {
        return OptionalModelStaging::copyIntoPlace(resolved, staging, destination);
    };
    const std::optional<int> failure = co_await QtConcurrent::run(workers.get(), std::move(copy));
    // Given back before the manager is tested, so the gate is released even when the manager is
    // gone. From here to that test only locals may be used.
    if (gate && token)
        gate->finish(*token);
    if (!self)
        co_return;
    m_importing = false;
    // A value here is a system error number, which strerror() turns into text; no value means the
    // file is in place.
    if (failure) {
        setStatus(QStringLiteral("Could not install model: ") +
                  QString::fromLocal8Bit(std::strerror(*failure)));
        co_return;
    }
    // 8.
    refresh();
}

void SmartLocalModelManager::setReady(bool value) {
    if (m_isReady == value)
        return;
    // Each setter stores the value before it emits, so a slot that reads the property sees the new
    // one.
    m_isReady = value;
    Q_EMIT isReadyChanged();
}

void SmartLocalModelManager::setStatus(const QString& value) {
    if (m_status == value)
        return;
    m_status = value;
    Q_EMIT statusChanged();
}

void SmartLocalModelManager::setDownloadingSage(bool value) {
    if (m_isDownloadingSage == value)
        return;
    m_isDownloadingSage = value;
    Q_EMIT isDownloadingSageChanged();
}

void SmartLocalModelManager::setSageStatus(const QString& value) {
    if (m_sageStatus == value)
        return;
    m_sageStatus = value;
    Q_EMIT sageStatusChanged();
}

// Takes the whole set, so adding and removing a model both come down to one comparison and at most
// one signal.
void SmartLocalModelManager::setDownloadingModels(const QSet<SmartLocalModel>& value) {
    if (m_downloadingModels == value)
        return;
    m_downloadingModels = value;
    Q_EMIT downloadingModelsChanged();
}

void SmartLocalModelManager::setModelDownloadStatus(SmartLocalModel model, std::optional<QString> value) {
    const auto it = m_modelDownloadStatus.find(model);
    // No value means remove the line, after which status(model) falls back to readiness. Removing
    // a line that is not there emits nothing.
    if (!value) {
        if (it == m_modelDownloadStatus.end())
            return;
        m_modelDownloadStatus.erase(it);
    } else {
        if (it != m_modelDownloadStatus.end() && *it == *value)
            return;
        m_modelDownloadStatus.insert(model, *value);
    }
    Q_EMIT modelDownloadStatusChanged();
}

void SmartLocalModelManager::setModelDownloadProgress(SmartLocalModel model, double value) {
    const auto it = m_modelDownloadProgress.find(model);
    // A missing entry counts as different, so the first 0 of a download is stored and signalled.
    if (it != m_modelDownloadProgress.end() && *it == value)
        return;
    m_modelDownloadProgress.insert(model, value);
    Q_EMIT modelDownloadProgressChanged();
}

void SmartLocalModelManager::setSageDownloadProgress(double value) {
    // An exact comparison is enough, as it only filters out repeats: a stalled download polled
    // again with the same fraction emits nothing.
    if (m_sageDownloadProgress == value)
        return;
    m_sageDownloadProgress = value;
    Q_EMIT sageDownloadProgressChanged();
}

void SmartLocalModelManager::setReadyModels(const QSet<SmartLocalModel>& value) {
    // refresh() calls this and the two setters below on every rescan; the comparison keeps a
    // rescan that found nothing new silent.
    if (m_readyModels == value)
        return;
    m_readyModels = value;
    Q_EMIT readyModelsChanged();
}

void SmartLocalModelManager::setSageReady(bool value) {
    if (m_sageReady == value)
        return;
    m_sageReady = value;
    Q_EMIT sageReadyChanged();
}

void SmartLocalModelManager::setSageBundled(bool value) {
    if (m_sageBundled == value)
        return;
    m_sageBundled = value;
    Q_EMIT sageBundledChanged();
}

} // namespace hlv
