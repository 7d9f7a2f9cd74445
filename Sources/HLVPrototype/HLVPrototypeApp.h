#pragma once

#include "HLVPrototype/Shell/Services/DirectUpdaterManager.h"

#include <QCoroTask>
#include <QObject>
#include <QStringList>

#include <memory>
#include <optional>

namespace hlv {

class ShellWiring;
class DictationCoordinator;
class DictationWiring;
class DirectUpdaterManager;
class QtUpdateUserDriver;
class DirectCoreModelRuntime;
class HistoryRepository;
class IsolatedModelDownloader;
class ModelDownloadPriorityCoordinator;
class ModelManager;
class QtFilePicker;
class SmartLocalModelManager;
class QtScheduler;
class SpeechModelStatus;
class UpdateWiring;
class QwenServerPool;
class SettingsFileWatch;
class SettingsRepository;
class StorageWorker;
class UserDefaults;

// The composition root: builds the app's long-lived objects in start-up order and owns them
// for the life of the process.
class HLVPrototypeApp : public QObject {
    Q_OBJECT
public:
    explicit HLVPrototypeApp(const QStringList& arguments, QObject* parent = nullptr);
    ~HLVPrototypeApp() override;

    // Switches that run instead of the app: their exit status, or nothing to start the app.
    static std::optional<int> runCommandLineProbe(const QStringList& arguments);

    // Starts the app: -1 to run the event loop, otherwise the status to exit with at once.
    int launch();
    // Another launch asked this instance to show its window.
    void reopen();

    SettingsRepository& settings() { return *m_settings; }
    HistoryRepository& history() { return *m_history; }
    // The updater of a direct-download build; null when the build does not update itself.
    DirectUpdaterManager* updater();
    DictationCoordinator& coordinator();

    // The hooks the application's menu and commands call.
    void toggleDictation();
    void copyLastTranscript();

    // SIGTERM, SIGINT and SIGHUP end the event loop, so every child process is ended on the way out.
    static void quitOnTerminationSignals();
    QwenServerPool& serverPool() { return *m_serverPool; }
    ModelManager& models() { return *m_models; }
    SmartLocalModelManager& smartModels() { return *m_smartModels; }

private:
    DirectUpdaterManager::Collaborators updaterCollaborators();

    QStringList m_arguments;
    std::unique_ptr<QtScheduler> m_scheduler;
    std::unique_ptr<UserDefaults> m_defaults;
    // Goes before the defaults store it watches.
    std::unique_ptr<SettingsFileWatch> m_settingsFileWatch;
    // The shared instances, installed for shared() while the app lives.
    std::unique_ptr<DirectCoreModelRuntime> m_coreModelRuntime;
    std::unique_ptr<ModelDownloadPriorityCoordinator> m_downloadPriority;
    std::unique_ptr<IsolatedModelDownloader> m_downloader;
    std::shared_ptr<StorageWorker> m_storageWorker;
    std::unique_ptr<SettingsRepository> m_settings;
    std::unique_ptr<HistoryRepository> m_history;
    std::unique_ptr<QtUpdateUserDriver> m_updateDriver;
    std::unique_ptr<UpdateWiring> m_updates;
    std::unique_ptr<QwenServerPool> m_serverPool;
    std::unique_ptr<QtFilePicker> m_filePicker; // outlives both model managers that ask it
    std::unique_ptr<ModelManager> m_models;
    std::unique_ptr<SmartLocalModelManager> m_smartModels;
    std::unique_ptr<SpeechModelStatus> m_speechModelStatus;
    std::unique_ptr<DictationWiring> m_dictation;
    std::unique_ptr<ShellWiring> m_shell;
};

} // namespace hlv
