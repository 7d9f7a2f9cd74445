#pragma once

#include <QObject>
#include <QStringList>

#include <memory>
#include <optional>

namespace hlv {

class DirectCoreModelRuntime;
class HistoryRepository;
class IsolatedModelDownloader;
class ModelDownloadPriorityCoordinator;
class QtScheduler;
class QwenServerPool;
class SettingsRepository;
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

    SettingsRepository& settings() { return *m_settings; }
    HistoryRepository& history() { return *m_history; }
    QwenServerPool& serverPool() { return *m_serverPool; }

private:
    QStringList m_arguments;
    std::unique_ptr<QtScheduler> m_scheduler;
    std::unique_ptr<UserDefaults> m_defaults;
    // The shared instances, installed for shared() while the app lives.
    std::unique_ptr<DirectCoreModelRuntime> m_coreModelRuntime;
    std::unique_ptr<ModelDownloadPriorityCoordinator> m_downloadPriority;
    std::unique_ptr<IsolatedModelDownloader> m_downloader;
    std::unique_ptr<SettingsRepository> m_settings;
    std::unique_ptr<HistoryRepository> m_history;
    std::unique_ptr<QwenServerPool> m_serverPool;
};

} // namespace hlv
