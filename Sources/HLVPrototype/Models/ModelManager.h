#pragma once

#include "HLVPrototype/Core/HLVAppIdentity.h"
#include "HLVPrototype/Models/Downloads/ModelDownloadRunner.h"
#include "HLVPrototype/Models/Files/SpeechModelTable.h"

#include "HLVUpdatePolicy/UpdateAdmissionGate.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

class QThreadPool;

namespace hlv {

class Bundle;
class DirectCoreModelRuntime;
class FilePicker;
class HTTPDownloadControl;
class ModelDownloadPriorityCoordinator;
class NotificationCenter;
class Scheduler;
class UserDefaults;

// Owns the life of the required speech model: where the model to use lies, whether it is
// ready, what to tell the user, and its download, resumption, cancellation and import. Main
// thread only; hashing and copying run on a worker thread of its own.
class ModelManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isReady READ isReady NOTIFY isReadyChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(bool isDownloading READ isDownloading NOTIFY isDownloadingChanged)
    Q_PROPERTY(bool isVerifyingCore READ isVerifyingCore NOTIFY isVerifyingCoreChanged)
    Q_PROPERTY(double downloadProgress READ downloadProgress NOTIFY downloadProgressChanged)
public:
    static constexpr const char* kDownloadRequestedKey = "model.parakeet.download-requested";
    static constexpr const char* kModelFolderName = "parakeet-tdt-0.6b-v3";
    // The progress shown while downloading is polled this often.
    static constexpr double kProgressPollSeconds = 0.5;
    // The model's size as announced where the table gives none ("Download Parakeet · 469 MB").
    static constexpr std::int64_t kAnnouncedMegabytes = 469;
    static constexpr const char* kImportPanelTitle = "Import Verified Parakeet TDT 0.6B v3 Folder";
    static constexpr const char* kImportPanelMessage =
        "Only the complete Parakeet TDT 0.6B v3 release supported and verified by Halvane can be imported.";

    struct Dependencies {
        SpeechModelTable table;
        // The bundle's copy ("Models/parakeet-tdt-0.6b-v3" in the resources), if the bundle has resources.
        std::optional<QString> bundledModelFolder;
        // Application Support + "FluidAudio/Models/parakeet-tdt-0.6b-v3".
        QString downloadFolder;
        DistributionEdition edition;
        DirectCoreModelRuntime& runtime;
        UserDefaults& defaults;
        NotificationCenter& center;
        Scheduler& scheduler;
        ModelDownloadPriorityCoordinator& priority;
        // None in builds without the updater: downloads then need no admission.
        UpdateAdmissionGate* gate;
        ModelDownloadRunner::FileDownload fileDownload;
        // Asks for a folder to import; none where nobody can be asked.
        FilePicker* picker = nullptr;
        // What the speech worker derived from the model (derivedSpeechModelFolder); it goes when
        // no model is in place any more. Empty: nothing derived to look after.
        QString derivedFolder;
    };

    ModelManager(Dependencies dependencies, std::optional<bool> verifyingCoreOverride,
                 bool resumeDownloadIntent, QObject* parent = nullptr);
    ~ModelManager() override;

    // The manager the application object installed; a destroyed manager uninstalls itself.
    static ModelManager& shared();
    static void install(ModelManager* manager);

    static std::optional<QString> bundledModelURL(const Bundle& bundle);
    static QString downloadModelURL(const QString& applicationSupport);

    bool isReady() const { return m_isReady; }
    const QString& status() const { return m_status; }
    bool isDownloading() const { return m_isDownloading; }
    bool isVerifyingCore() const { return m_isVerifyingCore; }
    double downloadProgress() const { return m_downloadProgress; }
    // Why the last download failed ("Download failed · …"), kept until the next download starts
    // or the model is ready, so the windows can show it after a refresh has replaced the
    // status; empty when the last download did not fail. Changes come with statusChanged().
    const QString& downloadFailure() const { return m_downloadFailure; }

    // Why the model in use could not be loaded (the status while it stands), kept until the
    // model verifies again, a download repaired it or another model took its place; empty when
    // nothing failed. Changes come with statusChanged().
    const QString& loadFailure() const { return m_loadFailure; }

    const SpeechModelTable& table() const { return m_d.table; }
    const QString& downloadFolder() const { return m_d.downloadFolder; }
    // The folder the speech provider must load: the bundle's valid copy, else the verified
    // store's valid copy, else the download folder.
    QString activeModelURL() const;
    // The quick check of a folder; a folder whose model could not be loaded fails it until it
    // verifies again.
    bool validate(const QString& folder) const;

    // The speech worker could not load the model in `folder` (main thread): the model is not
    // ready, the user is told why and offered to verify it again or download it again.
    void reportModelUnusable(const QString& folder, const QString& reason);
    // Verifies every file of a model that could not be loaded, off the main thread: a model
    // that verifies is ready again; otherwise the status names the first bad file.
    QCoro::Task<void> verifyAgain();

    void refresh();
    void downloadRecommendedModel();
    void cancelDownload();
    void finishPersistentCoreVerification();
    // Asks for a folder, verifies it, copies it into the download folder and checks the copy.
    // Hashing and copying run off the main thread; the outcome shows through the published state.
    QCoro::Task<void> chooseExistingModelFolder();

Q_SIGNALS:
    void isReadyChanged();
    void statusChanged();
    void isDownloadingChanged();
    void isVerifyingCoreChanged();
    void downloadProgressChanged();

private:
    struct DownloadCaptures;
    static QCoro::Task<void> runProgress(QPointer<ModelManager> self,
                                         std::shared_ptr<HTTPDownloadControl> control, std::stop_token stop,
                                         Scheduler& scheduler);
    static QCoro::Task<void> runDownload(QPointer<ModelManager> self,
                                         std::shared_ptr<DownloadCaptures> captures);
    QCoro::Task<void> importFolder(QString chosen);

    void finishSucceededDownload();
    ModelDownloadRunner::ReceiptSink receiptSink();

    void setReady(bool value);
    void setStatus(const QString& value);
    void setDownloading(bool value);
    void setVerifyingCore(bool value);
    void setProgress(double value);
    void setDownloadFailure(const QString& value);
    void setLoadFailure(const QString& value);
    void clearUnusable();

    std::int64_t displayMegabytes() const;
    QString displaySize() const;
    void postInventoryChange();

    Dependencies m_d;
    std::shared_ptr<SpeechModelReceipts> m_receipts;
    // Hashing and copying; shared with running tasks so a released manager never blocks on them.
    std::shared_ptr<QThreadPool> m_workers;

    bool m_isReady = false;
    QString m_status;
    bool m_isDownloading = false;
    bool m_isVerifyingCore = false;
    double m_downloadProgress = 0.0;
    QString m_downloadFailure;
    // The folder whose model could not be loaded, and why.
    QString m_unusableFolder;
    QString m_unusableReason;
    QString m_loadFailure;
    bool m_verifyingAgain = false;

    std::optional<std::stop_source> m_downloadTask;
    std::optional<std::stop_source> m_progressTask;
    std::shared_ptr<HTTPDownloadControl> m_downloadControl;
    std::shared_ptr<DownloadCaptures> m_runningDownload;
    bool m_importing = false;
};

} // namespace hlv
