#include "HLVPrototype/Models/ModelManager.h"

#include "HLVPrototype/Models/DirectCoreModelRuntime.h"
#include "HLVPrototype/Models/Downloads/HTTPDownloadControl.h"
#include "HLVPrototype/Models/Downloads/ModelDownloadPriorityCoordinator.h"
#include "HLVPrototype/Models/Files/FilePicker.h"
#include "HLVPrototype/Models/Files/ModelFileVerifier.h"
#include "HLVPrototype/Models/Files/ModelInventory.h"

#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Defaults/UserDefaults.h"
#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Scheduling/Scheduler.h"
#include "HLVPlatform/Util/InstalledInstance.h"
#include "HLVPlatform/Util/Uuid.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <utility>

namespace hlv {

namespace {

constexpr std::int64_t kMebibyte = 1'048'576;

using GateToken =
    decltype(std::declval<UpdateAdmissionGate&>().begin(UpdateAdmissionGate::Activity::modelTransfer));

int percent(double progress) {
    return static_cast<int>(progress * 100.0);
}

// The description of Foundation's corrupt-file error, which a copy that does not verify raises.
const char* const kCorruptFileDescription =
    "The file \u201C\u201D couldn\u2019t be opened because it isn\u2019t in the correct format.";

struct ImportOutcome {
    bool installed = false;
    QString error; // the description after "Could not install model: "
};

constexpr const char* kImportStagingPrefix = ".import-";

// The chosen folder's copy of one model file: where its bytes really lie (symbolic links
// followed to a regular file, as a download cache keeps them), or why it cannot be used.
struct ChosenFile {
    QString source;
    QString refusal;
};

ChosenFile locateChosenFile(const ParakeetModelArtifact& artifact, const QString& chosen) {
    const QFileInfo entry(chosen + QLatin1Char('/') + artifact.path);
    if (!entry.exists() && !entry.isSymLink())
        return {{}, artifact.path + QStringLiteral(" is missing")};
    const QString resolved = entry.canonicalFilePath();
    if (resolved.isEmpty())
        return {{}, artifact.path + QStringLiteral(" is a link to nothing")};
    const QFileInfo target(resolved);
    if (!target.isFile())
        return {{}, artifact.path + QStringLiteral(" is not a file")};
    if (target.size() != artifact.byteCount)
        return {{},
                artifact.path +
                    QStringLiteral(" has %1 bytes instead of %2").arg(target.size()).arg(artifact.byteCount)};
    if (!ModelFileVerifier::verifyFile(target.path(), target.fileName(), artifact.byteCount,
                                       artifact.sha256.toStdString()))
        return {{}, artifact.path + QStringLiteral(" is not the verified file")};
    return {resolved, {}};
}

// Copies the model's own files, their bytes as located in the chosen folder, into the new
// folder `target`; nothing else the chosen folder holds.
bool copyModelFiles(const std::vector<ParakeetModelArtifact>& artifacts, const QStringList& sources,
                    const QString& target, QString& error) {
    if (!QDir().mkdir(target)) {
        error = QString::fromLocal8Bit(std::strerror(EEXIST));
        return false;
    }
    for (std::size_t i = 0; i < artifacts.size(); ++i) {
        const QString destination = target + QLatin1Char('/') + artifacts[i].path;
        if (!QDir().mkpath(QFileInfo(destination).path())) {
            error = QStringLiteral("could not create a folder");
            return false;
        }
        errno = 0;
        if (!ModelFileVerifier::cloneOrCopyFile(sources[qsizetype(i)], destination)) {
            error = QString::fromLocal8Bit(std::strerror(errno ? errno : EIO));
            return false;
        }
    }
    return true;
}

// Removes the staging folders of imports that an earlier run did not finish (a crash or a kill
// during the copy). Only entries named as the import names them are touched.
void removeImportLeftovers(const QString& modelsFolder) {
    const QDir models(modelsFolder);
    const QString prefix = QLatin1String(kImportStagingPrefix);
    const QStringList names =
        models.entryList({prefix + QLatin1Char('*')}, QDir::AllEntries | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        if (!isUuidString(name.mid(prefix.size())))
            continue;
        const QString path = models.filePath(name);
        if (ModelFileVerifier::isPlainDirectory(path))
            ModelFileVerifier::removeTree(path);
        else
            QFile::remove(path);
    }
}

// `path` with every symbolic link resolved, also when its last folders do not exist yet.
QString canonicalPath(const QString& path) {
    QString existing = QDir::cleanPath(QDir(path).absolutePath());
    QString rest;
    while (!QFileInfo::exists(existing)) {
        const QString parent = QFileInfo(existing).path();
        if (parent == existing)
            break;
        rest = QLatin1Char('/') + QFileInfo(existing).fileName() + rest;
        existing = parent;
    }
    const QString canonical = QFileInfo(existing).canonicalFilePath();
    return (canonical.isEmpty() ? existing : canonical) + rest;
}

// Whether the folder `outer` is `inner` or one of its ancestors.
bool containsOrIs(const QString& outer, const QString& inner) {
    if (outer == QLatin1String("/"))
        return true;
    return inner == outer || inner.startsWith(outer + QLatin1Char('/'));
}

struct ChosenFolder {
    enum class Verdict { accepted, unsupported, holdsInstallPlace } verdict = Verdict::unsupported;
    QString refusal;     // why an unsupported folder is refused
    QStringList sources; // where each model file's bytes lie, in table order
};

} // namespace

struct ModelManager::DownloadCaptures {
    SpeechModelTable table;
    QString destination;
    std::shared_ptr<HTTPDownloadControl> control;
    ModelDownloadRunner::FileDownload fileDownload;
    ModelDownloadRunner::ReceiptSink receipts;
    std::stop_token stop;
    std::shared_ptr<QThreadPool> workers;
    ModelDownloadPriorityCoordinator* priority;
    UpdateAdmissionGate* gate;
    GateToken token;
    // Main thread only: the count and the token went back, by the run or by the manager's end.
    bool ended = false;

    void end() {
        if (std::exchange(ended, true))
            return;
        priority->endRequiredDownload();
        if (token && gate)
            gate->finish(*token);
    }
};

ModelManager::ModelManager(Dependencies dependencies, std::optional<bool> verifyingCoreOverride,
                           bool resumeDownloadIntent, QObject* parent)
    : QObject(parent), m_d(std::move(dependencies)),
      m_receipts(std::make_shared<SpeechModelReceipts>(m_d.defaults)),
      m_workers(std::make_shared<QThreadPool>()), m_status(QStringLiteral("Checking local model…")) {
    if (verifyingCoreOverride) {
        m_isVerifyingCore = *verifyingCoreOverride;
    } else {
        const bool bundleValid = m_d.bundledModelFolder && validate(*m_d.bundledModelFolder);
        m_isVerifyingCore =
            m_d.edition == DistributionEdition::complete && m_d.runtime.store().has_value() && !bundleValid;
    }
    // An import cut short by a crash or a kill leaves its staging copy behind.
    removeImportLeftovers(QFileInfo(m_d.downloadFolder).path());
    refresh();
    if (resumeDownloadIntent && m_d.edition == DistributionEdition::lite && !m_isReady &&
        m_d.defaults.boolValue(QLatin1String(kDownloadRequestedKey)).value_or(false)) {
        // Yield once, so the start-up finishes before the download begins.
        QPointer<ModelManager> self(this);
        m_d.scheduler
            .after(Duration::zero(),
                   [self] {
                       if (self)
                           self->downloadRecommendedModel();
                   })
            .detach();
    }
}

ModelManager::~ModelManager() {
    if (InstalledInstance<ModelManager>::find() == this)
        install(nullptr);
    // A running download ends with the manager (its request stays stored for the next launch).
    // It uses the download client and the priority coordinator, which the application object
    // releases next: wait for it, and give back its count and token now, as its own end will
    // find the coordinator gone.
    if (m_progressTask)
        m_progressTask->request_stop();
    if (m_downloadTask)
        m_downloadTask->request_stop();
    m_workers->waitForDone();
    if (m_runningDownload)
        m_runningDownload->end();
}

ModelManager& ModelManager::shared() {
    return InstalledInstance<ModelManager>::get();
}

void ModelManager::install(ModelManager* manager) {
    InstalledInstance<ModelManager>::install(manager);
}

std::optional<QString> ModelManager::bundledModelURL(const Bundle& bundle) {
    if (bundle.rootPath().isEmpty())
        return std::nullopt;
    return bundle.modelsPath() + QLatin1Char('/') + QLatin1String(kModelFolderName);
}

QString ModelManager::downloadModelURL(const QString& applicationSupport) {
    return applicationSupport + QStringLiteral("/FluidAudio/Models/") + QLatin1String(kModelFolderName);
}

QString ModelManager::activeModelURL() const {
    if (m_d.bundledModelFolder && validate(*m_d.bundledModelFolder))
        return *m_d.bundledModelFolder;
    // The runtime's lock is held only while its state is read, not during the file checks.
    if (const auto set = m_d.runtime.verifiedSetFolder()) {
        const QString folder = *set + QLatin1Char('/') + QLatin1String(kModelFolderName);
        if (validate(folder))
            return folder;
    }
    return m_d.downloadFolder;
}

std::int64_t ModelManager::displayMegabytes() const {
    // A table whose sizes are not pinned yet has no total: the model's announced size stands
    // in, as on the download button, rather than "0 MB".
    const std::int64_t pinned = m_d.table.displayMegabytes();
    return pinned > 0 ? pinned : kAnnouncedMegabytes;
}

QString ModelManager::displaySize() const {
    return QString::number(displayMegabytes()) + QStringLiteral(" MB");
}

bool ModelManager::validate(const QString& folder) const {
    return m_d.table.validate(folder) && (m_unusableFolder.isEmpty() || folder != m_unusableFolder);
}

void ModelManager::reportModelUnusable(const QString& folder, const QString& reason) {
    if (folder.isEmpty() || !m_d.table.validate(folder))
        return; // a missing model is told as missing already
    Log::warning("speech-model",
                 QStringLiteral("event=speech_model_unusable model=%1 folder=\"%2\" reason=\"%3\"")
                     .arg(QLatin1String(kModelFolderName), folder, reason));
    m_unusableFolder = folder;
    m_unusableReason = reason;
    refresh();
    postInventoryChange();
}

QCoro::Task<void> ModelManager::verifyAgain() {
    refresh();
    if (m_unusableFolder.isEmpty() || m_verifyingAgain)
        co_return;
    m_verifyingAgain = true;
    QPointer<ModelManager> self(this);
    const QString folder = m_unusableFolder;
    setStatus(QStringLiteral("Verifying Parakeet TDT model…"));
    auto check = [table = m_d.table, folder]() -> QString {
        for (const auto& artifact : table.artifacts())
            if (!SpeechModelTable::verifyArtifact(artifact, folder))
                return artifact.path;
        return table.artifacts().empty() ? QStringLiteral("the model") : QString();
    };
    const QString bad = co_await QtConcurrent::run(m_workers.get(), std::move(check));
    if (!self)
        co_return;
    m_verifyingAgain = false;
    if (folder != m_unusableFolder) { // repaired or replaced meanwhile
        refresh();
        co_return;
    }
    if (bad.isEmpty()) {
        Log::info("speech-model", QStringLiteral("event=speech_model_verified_again model=%1")
                                      .arg(QLatin1String(kModelFolderName)));
        clearUnusable();
        refresh();
        postInventoryChange();
        co_return;
    }
    Log::warning("speech-model", QStringLiteral("event=speech_model_verification_failed model=%1 file=\"%2\"")
                                     .arg(QLatin1String(kModelFolderName), bad));
    m_unusableReason = bad + QStringLiteral(" failed verification");
    refresh();
}

void ModelManager::clearUnusable() {
    m_unusableFolder.clear();
    m_unusableReason.clear();
    setLoadFailure(QString());
}

void ModelManager::refresh() {
    if (m_isVerifyingCore) {
        setReady(false);
        setStatus(QStringLiteral("Verifying existing local models…"));
        return;
    }
    setReady(validate(activeModelURL()));
    if (m_isReady)
        setDownloadFailure(QString());
    // The model that could not be loaded is still the one in use: say so and why. Each window
    // adds the repair its own buttons offer.
    const bool unusable = !m_isReady && !m_unusableFolder.isEmpty();
    setLoadFailure(unusable ? QStringLiteral("Parakeet TDT model could not be loaded · ") + m_unusableReason
                            : QString());
    const bool bundleValid = m_d.bundledModelFolder && validate(*m_d.bundledModelFolder);
    if (m_isDownloading) {
        if (m_isReady)
            setProgress(1.0);
        return;
    }
    // The worker's converted copy of a model that is gone (removed, or failed its checks) would
    // only hold the disk; the next model gets its own at the worker's first start.
    if (!m_isReady && !m_d.derivedFolder.isEmpty() && QFileInfo::exists(m_d.derivedFolder))
        ModelFileVerifier::removeTree(m_d.derivedFolder);
    const std::int64_t verified = m_d.table.receiptedArtifactBytes(m_d.downloadFolder, m_receipts->paths());
    setProgress(m_isReady ? 1.0 : m_d.table.fraction(verified));
    const QString missing =
        m_d.edition == DistributionEdition::complete && !bundleValid
            ? QStringLiteral("Local models missing. Download them, or reinstall the Full edition.")
            : QStringLiteral("Parakeet TDT model is missing or incomplete");
    if (m_isReady)
        setStatus(QStringLiteral("Parakeet TDT model ready · ") + displaySize() +
                  (bundleValid ? QStringLiteral(" · Included") : QString()));
    else if (unusable && !m_verifyingAgain)
        // The status shows on the model's card, beside its Refresh and download buttons.
        setStatus(m_loadFailure + QStringLiteral(" · Refresh to verify it again, or download it again"));
    else if (verified > 0)
        setStatus(QStringLiteral("Parakeet download can resume · ") +
                  QString::number(percent(m_downloadProgress)) + QStringLiteral("% verified"));
    else
        setStatus(missing);
}

ModelDownloadRunner::ReceiptSink ModelManager::receiptSink() {
    // The defaults belong to the main thread: the run hands each change over to it. The manager
    // outlives its run, and a change still queued when the manager goes is dropped with it, so
    // it never reaches defaults that went first.
    return [receipts = m_receipts, manager = this](const QString& path, bool verified) {
        QMetaObject::invokeMethod(
            manager, [receipts, path, verified] { receipts->setArtifactReceipt(path, verified); },
            Qt::QueuedConnection);
    };
}

void ModelManager::downloadRecommendedModel() {
    if (m_isDownloading || m_isReady || m_isVerifyingCore)
        return;
    GateToken token;
    if (m_d.gate) {
        token = m_d.gate->begin(UpdateAdmissionGate::Activity::modelTransfer);
        if (!token) {
            setStatus(QStringLiteral("Finish the app update before downloading a model."));
            return;
        }
    }
    m_d.defaults.set(QLatin1String(kDownloadRequestedKey), true);
    setDownloadFailure(QString());
    setDownloading(true);

    const std::int64_t verified = m_d.table.receiptedArtifactBytes(m_d.downloadFolder, m_receipts->paths());
    setProgress(m_d.table.fraction(verified));
    if (verified > 0)
        setStatus(QStringLiteral("Resuming Parakeet TDT · ") + QString::number(percent(m_downloadProgress)) +
                  QStringLiteral("% already verified · High priority"));
    else
        setStatus(QStringLiteral("Downloading Parakeet TDT · High priority · about ") + displaySize() +
                  QStringLiteral("…"));

    auto control = HTTPDownloadControl::create(HLVModelDownloadImportance::required, m_d.priority);
    m_downloadControl = control;

    m_progressTask.emplace();
    auto progress =
        runProgress(QPointer<ModelManager>(this), control, m_progressTask->get_token(), m_d.scheduler);
    Q_UNUSED(progress); // runs on by itself

    m_d.priority.beginRequiredDownload();

    m_downloadTask.emplace();
    auto captures = std::make_shared<DownloadCaptures>(
        DownloadCaptures{m_d.table, m_d.downloadFolder, control, m_d.fileDownload, receiptSink(),
                         m_downloadTask->get_token(), m_workers, &m_d.priority, m_d.gate, token});
    m_runningDownload = captures;
    auto download = runDownload(QPointer<ModelManager>(this), std::move(captures));
    Q_UNUSED(download);
}

QCoro::Task<void> ModelManager::runProgress(QPointer<ModelManager> self,
                                            std::shared_ptr<HTTPDownloadControl> control,
                                            std::stop_token stop, Scheduler& scheduler) {
    // The first step waits for the next turn of the loop, so the starting text is seen.
    // A stop ends the wait at once, so the frame goes while what it holds still may.
    co_await scheduler.sleep(Duration::zero(), stop);
    for (;;) {
        if (stop.stop_requested() || !self || !self->m_isDownloading)
            co_return;
        // Never lower, never reach 1 while downloading: only the end of the download sets 1.
        const double p = std::min(std::max(self->m_downloadProgress, control->fractionCompleted()), 0.99);
        self->setProgress(p);
        const std::int64_t totalShown = self->displayMegabytes() * kMebibyte;
        const std::int64_t megabytes = static_cast<std::int64_t>(p * double(totalShown)) / kMebibyte;
        self->setStatus(QStringLiteral("Parakeet · ") + control->phase() + QStringLiteral(" · ") +
                        QString::number(megabytes) + QStringLiteral(" of ") + self->displaySize() +
                        QStringLiteral(" · ") + QString::number(percent(p)) +
                        QStringLiteral("% · High priority"));
        co_await scheduler.sleep(seconds(kProgressPollSeconds), stop);
    }
}

QCoro::Task<void> ModelManager::runDownload(QPointer<ModelManager> self,
                                            std::shared_ptr<DownloadCaptures> c) {
    // The jobs capture what they use, never the pool: a job must not own the pool it runs on.
    auto run = [table = c->table, destination = c->destination, control = c->control,
                download = c->fileDownload, receipts = c->receipts, stop = c->stop] {
        return ModelDownloadRunner::downloadParakeet(table, destination, control, download, receipts, stop);
    };
    const std::optional<ModelDownloadRunner::Failure> failure =
        co_await QtConcurrent::run(c->workers.get(), std::move(run));

    if (self) {
        if (self->m_progressTask)
            self->m_progressTask->request_stop();
        if (!failure) {
            self->finishSucceededDownload();
        } else {
            // A failed or cancelled run counts as success only when every file of the table
            // verifies, not merely because the key files exist. The same pass drops the
            // receipts of bad files and deletes them, keeping verified ones for a retry.
            auto cleanup = [table = c->table, destination = c->destination, receipts = c->receipts] {
                const bool complete =
                    ModelDownloadRunner::removeInvalidArtifacts(table, destination, receipts);
                // What the clean-up left has verified: the files a retry keeps.
                bool kept = false;
                for (const auto& artifact : table.artifacts())
                    kept = kept || SpeechModelTable::hasExpectedShape(artifact, destination);
                return std::pair{complete, kept};
            };
            const auto [complete, kept] = co_await QtConcurrent::run(c->workers.get(), std::move(cleanup));
            if (self) {
                if (complete) {
                    self->finishSucceededDownload();
                } else {
                    self->setDownloading(false);
                    // "verified files kept for retry" only where a retry does keep some.
                    const QString keptNote =
                        kept ? QStringLiteral(" · verified files kept for retry") : QString();
                    if (failure->cancelled) {
                        Log::info("model-download", QStringLiteral("event=required_download_stopped"));
                        self->setStatus(QStringLiteral("Download stopped") + keptNote);
                    } else {
                        Log::warning("model-download",
                                     QStringLiteral("event=required_download_failed retryable=%1 reason=%2")
                                         .arg(failure->retryable ? "true" : "false", failure->description));
                        const QString text = QStringLiteral("Download failed") + keptNote +
                                             QStringLiteral(": ") + failure->description;
                        self->setDownloadFailure(text);
                        self->setStatus(text);
                    }
                    // A retryable failure keeps the intent, so the lite edition resumes next launch.
                    if (!failure->retryable)
                        self->m_d.defaults.set(QLatin1String(kDownloadRequestedKey), false);
                }
            }
        }
    }

    // Whatever happened; a manager that has gone gave them back already.
    c->end();
}

void ModelManager::finishSucceededDownload() {
    // Every file of the download folder verified: a model there that could not be loaded was repaired.
    if (m_unusableFolder == m_d.downloadFolder)
        clearUnusable();
    setProgress(1.0);
    setDownloading(false);
    m_d.defaults.set(QLatin1String(kDownloadRequestedKey), false);
    refresh();
    postInventoryChange();
}

void ModelManager::cancelDownload() {
    if (!m_isDownloading)
        return;
    m_d.defaults.set(QLatin1String(kDownloadRequestedKey), false);
    if (m_progressTask)
        m_progressTask->request_stop();
    if (m_downloadControl)
        m_downloadControl->cancel();
    if (m_downloadTask)
        m_downloadTask->request_stop();
}

void ModelManager::finishPersistentCoreVerification() {
    if (!m_isVerifyingCore)
        return;
    setVerifyingCore(false);
    refresh();
    postInventoryChange();
}

QCoro::Task<void> ModelManager::chooseExistingModelFolder() {
    if (!m_d.picker)
        co_return;
    const auto chosen =
        m_d.picker->chooseFolder(QLatin1String(kImportPanelTitle), QLatin1String(kImportPanelMessage));
    if (!chosen || chosen->isEmpty())
        co_return;
    co_await importFolder(*chosen);
}

QCoro::Task<void> ModelManager::importFolder(QString chosen) {
    // One import at a time: a second one would race the first for the download folder.
    if (m_importing)
        co_return;
    // Like a download, an import holds the update back: an install would quit in the middle.
    UpdateAdmissionGate* const gate = m_d.gate;
    GateToken token;
    if (gate) {
        token = gate->begin(UpdateAdmissionGate::Activity::modelTransfer);
        if (!token) {
            setStatus(QStringLiteral("Finish the app update before installing a model."));
            co_return;
        }
    }
    const struct Release {
        UpdateAdmissionGate* gate;
        GateToken token;
        ~Release() {
            if (gate && token)
                gate->finish(*token);
        }
    } release{gate, token};
    m_importing = true;
    QPointer<ModelManager> self(this);
    const SpeechModelTable table = m_d.table;
    const QString destination = m_d.downloadFolder;
    const auto workers = m_workers;

    // A folder that holds the staging place beside the destination (and so the destination)
    // would be copied into itself. A refusal leaves the readiness of the model in use alone.
    auto checkChosen = [table, chosen, destination] {
        ChosenFolder result;
        if (containsOrIs(canonicalPath(chosen), canonicalPath(QFileInfo(destination).path()))) {
            result.verdict = ChosenFolder::Verdict::holdsInstallPlace;
            return result;
        }
        if (table.artifacts().empty())
            return result;
        for (const auto& artifact : table.artifacts()) {
            ChosenFile file = locateChosenFile(artifact, chosen);
            if (!file.refusal.isEmpty()) {
                result.refusal = file.refusal;
                return result;
            }
            result.sources.append(file.source);
        }
        result.verdict = ChosenFolder::Verdict::accepted;
        return result;
    };
    const ChosenFolder checked = co_await QtConcurrent::run(workers.get(), std::move(checkChosen));
    if (!self)
        co_return;
    if (checked.verdict != ChosenFolder::Verdict::accepted) {
        if (checked.verdict == ChosenFolder::Verdict::holdsInstallPlace) {
            setStatus(QStringLiteral("Unsupported folder · Choose the model’s own folder, not one that "
                                     "holds Halvane’s models"));
        } else {
            Log::info("model-import",
                      QStringLiteral("event=import_refused reason=\"%1\"").arg(checked.refusal));
            setStatus(QStringLiteral("Unsupported folder · ") +
                      (checked.refusal.isEmpty() ? QString() : checked.refusal + QStringLiteral(" · ")) +
                      QStringLiteral("Choose the complete verified Parakeet TDT 0.6B v3 model"));
        }
        m_importing = false;
        co_return;
    }
    if (validate(destination)) {
        refresh();
        m_importing = false;
        co_return;
    }
    if (ModelFileVerifier::exists(destination)) {
        setStatus(QStringLiteral("Remove or repair the incomplete model folder before installing"));
        m_importing = false;
        co_return;
    }

    // The copy goes to a staging folder beside the destination and takes its name only once
    // it verified, so a failed import leaves nothing that would block the next one.
    auto install = [table, sources = checked.sources, destination]() -> ImportOutcome {
        const QString parent = QFileInfo(destination).path();
        if (!QDir().mkpath(parent))
            return {false, QString::fromLocal8Bit(std::strerror(errno ? errno : EACCES))};
        const QString staging =
            parent + QLatin1Char('/') + QLatin1String(kImportStagingPrefix) + makeUuidString();
        QString error;
        if (!copyModelFiles(table.artifacts(), sources, staging, error)) {
            ModelFileVerifier::removeTree(staging);
            return {false, error};
        }
        if (!table.verifyAll(staging)) {
            ModelFileVerifier::removeTree(staging);
            return {false, QString::fromUtf8(kCorruptFileDescription)};
        }
        const QByteArray from = QFile::encodeName(staging);
        const QByteArray to = QFile::encodeName(destination);
        int moved = ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE);
        if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the no-replace flag: the check and the move are then two steps.
            errno = EEXIST;
            moved = ModelFileVerifier::exists(destination) ? -1 : ::rename(from.constData(), to.constData());
        }
        if (moved != 0) {
            const int code = errno;
            ModelFileVerifier::removeTree(staging);
            return {false, QString::fromLocal8Bit(std::strerror(code))};
        }
        return {true, {}};
    };
    const ImportOutcome outcome = co_await QtConcurrent::run(workers.get(), std::move(install));
    if (!self)
        co_return;
    m_importing = false;
    if (!outcome.installed) {
        setStatus(QStringLiteral("Could not install model: ") + outcome.error);
        co_return;
    }
    m_receipts->recordAllArtifactReceipts(m_d.table);
    refresh();
}

void ModelManager::postInventoryChange() {
    m_d.center.post(QLatin1String(kModelInventoryDidChange));
}

void ModelManager::setReady(bool value) {
    if (m_isReady == value)
        return;
    m_isReady = value;
    Q_EMIT isReadyChanged();
}

void ModelManager::setStatus(const QString& value) {
    if (m_status == value)
        return;
    m_status = value;
    Q_EMIT statusChanged();
}

void ModelManager::setDownloading(bool value) {
    if (m_isDownloading == value)
        return;
    m_isDownloading = value;
    Q_EMIT isDownloadingChanged();
}

void ModelManager::setVerifyingCore(bool value) {
    if (m_isVerifyingCore == value)
        return;
    m_isVerifyingCore = value;
    Q_EMIT isVerifyingCoreChanged();
}

void ModelManager::setDownloadFailure(const QString& value) {
    if (m_downloadFailure == value)
        return;
    m_downloadFailure = value;
    Q_EMIT statusChanged();
}

void ModelManager::setLoadFailure(const QString& value) {
    if (m_loadFailure == value)
        return;
    m_loadFailure = value;
    Q_EMIT statusChanged();
}

void ModelManager::setProgress(double value) {
    if (m_downloadProgress == value)
        return;
    m_downloadProgress = value;
    Q_EMIT downloadProgressChanged();
}

} // namespace hlv
