#pragma once

#include <QCoroTask>
#include <QObject>
#include <QStringList>

#include <memory>
#include <optional>

namespace hlv {

class DirectCoreModelRuntime;
class HistoryRepository;
class ModelManager;
class QtScheduler;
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
    DirectCoreModelRuntime& coreModels() { return *m_coreModels; }
    ModelManager& models() { return *m_models; }

private:
    QCoro::Task<void> awaitCoreModels();

    QStringList m_arguments;
    std::unique_ptr<QtScheduler> m_scheduler;
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<SettingsRepository> m_settings;
    std::unique_ptr<HistoryRepository> m_history;
    std::unique_ptr<DirectCoreModelRuntime> m_coreModels;
    std::unique_ptr<ModelManager> m_models;
};

} // namespace hlv
