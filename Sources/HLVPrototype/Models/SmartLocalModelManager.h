#pragma once

#include "HLVPrototype/Core/SmartLocalModel.h"
#include "HLVPrototype/Models/SageNativeAssets.h"
#include "HLVPrototype/Models/SmartLocalAssets.h"

#include "HLVDownloadManifest/DownloadError.h"
#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVUpdatePolicy/UpdateAdmissionGate.h"

#include <QCoroTask>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>

class QThreadPool;

namespace hlv {

class FilePicker;
class HTTPDownloadControl;
class ModelDownloadPriorityCoordinator;
class Scheduler;
class UserDefaults;

// The observable manager of the optional Smart Local models: the four GGUF language models and
// the SAGE punctuation model. Publishes what is installed and the state of every download, and
// downloads, cancels and imports them. Main thread only; installs and copies run on worker
// threads of its own.
class SmartLocalModelManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isReady READ isReady NOTIFY isReadyChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(bool isDownloadingSage READ isDownloadingSage NOTIFY isDownloadingSageChanged)
    Q_PROPERTY(QString sageStatus READ sageStatus NOTIFY sageStatusChanged)
    Q_PROPERTY(double sageDownloadProgress READ sageDownloadProgress NOTIFY sageDownloadProgressChanged)
    Q_PROPERTY(bool sageReady READ sageReady NOTIFY sageReadyChanged)
    Q_PROPERTY(bool sageBundled READ sageBundled NOTIFY sageBundledChanged)
public:
    // Progress lines are refreshed this often while a download runs.
    static constexpr double kProgressPollSeconds = 0.3;

    // Installs one GGUF model, or the SAGE model, through the download client. Blocking; run off
    // the main thread. Nothing on success; the error otherwise (a cancellation included).
    using ModelInstall = std::function<std::optional<DownloadError>(
        SmartLocalModel model, const std::shared_ptr<HTTPDownloadControl>& control, std::stop_token stop)>;
    using SageInstall = std::function<std::optional<DownloadError>(
        const std::shared_ptr<HTTPDownloadControl>& control, std::stop_token stop)>;

    struct Dependencies {
        UserDefaults& defaults;
        NotificationCenter& center;
        Scheduler& scheduler;
        ModelDownloadPriorityCoordinator& priority;
        // None in builds without the updater: downloads then need no admission.
        UpdateAdmissionGate* gate;
        // The bundle information, read when the download service's presence matters.
        std::function<QVariantMap()> infoDictionary;
        // True while the verified copy of the shipped models is still being checked.
        std::function<bool()> coreVerification;
        ModelInstall installModel;
        SageInstall installSage;
        FilePicker& picker;
        // The user's Application Support folder: the only place installs and imports write to.
        QString applicationSupport;
        // The application bundle: its runtime, SAGE worker and shipped models count as installed.
        Bundle bundle;
    };

    SmartLocalModelManager(Dependencies dependencies, bool resumeDownloadIntent, QObject* parent = nullptr);
    ~SmartLocalModelManager() override;

    // Published state; every change emits the matching signal.
    bool isReady() const { return m_isReady; }
    const QString& status() const { return m_status; }
    bool isDownloadingSage() const { return m_isDownloadingSage; }
    const QString& sageStatus() const { return m_sageStatus; }
    const QSet<SmartLocalModel>& downloadingModels() const { return m_downloadingModels; }
    const QMap<SmartLocalModel, QString>& modelDownloadStatus() const { return m_modelDownloadStatus; }
    const QMap<SmartLocalModel, double>& modelDownloadProgress() const { return m_modelDownloadProgress; }
    double sageDownloadProgress() const { return m_sageDownloadProgress; }
    const QSet<SmartLocalModel>& readyModels() const { return m_readyModels; }
    bool sageReady() const { return m_sageReady; }
    bool sageBundled() const { return m_sageBundled; }

    // True while resumption waits for the check of the shipped models.
    bool waitingForCoreVerification() const { return m_waitingForCoreVerification; }

    // Recomputes readiness and the status lines.
    void refresh();
    // The model's line for the settings window.
    QString status(SmartLocalModel model) const;
    // A ".gguf" file (any letter case) larger than the baseline model's minimum size.
    static bool validateModel(const QString& path);

    void download(SmartLocalModel model);
    void cancelDownload(SmartLocalModel model);
    void downloadSage();
    void cancelSageDownload();
    // Asks for a GGUF file and installs a copy of it; the outcome shows in status(). The copy
    // runs off the main thread.
    QCoro::Task<void> chooseExistingModel(SmartLocalModel model);

Q_SIGNALS:
    void isReadyChanged();
    void statusChanged();
    void isDownloadingSageChanged();
    void sageStatusChanged();
    void downloadingModelsChanged();
    void modelDownloadStatusChanged();
    void modelDownloadProgressChanged();
    void sageDownloadProgressChanged();
    void readyModelsChanged();
    void sageReadyChanged();
    void sageBundledChanged();

private:
    using Token = std::optional<QUuid>;
    struct RunningDownload {
        std::shared_ptr<HTTPDownloadControl> control;
        std::shared_ptr<std::stop_source> task;
        std::shared_ptr<std::stop_source> progress;
    };

    bool hasDownloadService() const;
    bool admit(Token& token);
    void resumePendingDownloads();
    void endCoreVerificationWait();
    std::shared_ptr<std::stop_source> progressPollingTask(std::shared_ptr<HTTPDownloadControl> control,
                                                          std::function<void(double)> update);
    static QCoro::Task<void> runPolling(std::shared_ptr<HTTPDownloadControl> control, std::stop_token stop,
                                        Scheduler& scheduler, std::function<void(double)> update);
    static QCoro::Task<void> runModelDownload(QPointer<SmartLocalModelManager> self, SmartLocalModel model,
                                              RunningDownload running, Token token);
    static QCoro::Task<void> runSageDownload(QPointer<SmartLocalModelManager> self, RunningDownload running,
                                             Token token);
    void finishModelDownload(SmartLocalModel model, const std::optional<DownloadError>& error);
    void finishSageDownload(const std::optional<DownloadError>& error);
    void finishToken(const Token& token);
    QCoro::Task<void> importModel(SmartLocalModel model, QString chosen);

    void setReady(bool value);
    void setStatus(const QString& value);
    void setDownloadingSage(bool value);
    void setSageStatus(const QString& value);
    void setDownloadingModels(const QSet<SmartLocalModel>& value);
    void setModelDownloadStatus(SmartLocalModel model, std::optional<QString> value);
    void setModelDownloadProgress(SmartLocalModel model, double value);
    void setSageDownloadProgress(double value);
    void setReadyModels(const QSet<SmartLocalModel>& value);
    void setSageReady(bool value);
    void setSageBundled(bool value);

    Dependencies m_d;
    SmartLocalAssets m_smartAssets;
    SageNativeAssets m_sageAssets;
    std::shared_ptr<QThreadPool> m_workers;

    bool m_isReady = false;
    QString m_status;
    bool m_isDownloadingSage = false;
    QString m_sageStatus;
    QSet<SmartLocalModel> m_downloadingModels;
    QMap<SmartLocalModel, QString> m_modelDownloadStatus;
    QMap<SmartLocalModel, double> m_modelDownloadProgress;
    double m_sageDownloadProgress = 0;
    QSet<SmartLocalModel> m_readyModels;
    bool m_sageReady = false;
    bool m_sageBundled = false;

    std::map<SmartLocalModel, RunningDownload> m_modelDownloads;
    std::optional<RunningDownload> m_sageDownload;
    ObserverToken m_inventoryObserver;
    bool m_waitingForCoreVerification = false;
    bool m_importing = false;
};

} // namespace hlv
