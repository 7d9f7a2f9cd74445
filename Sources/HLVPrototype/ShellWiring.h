#pragma once

#include <QStringList>

#include <memory>

namespace hlv {

class AppDelegate;
class DictationWiring;
class DirectCoreModelRuntime;
class DirectUpdaterManager;
class HistoryRepository;
class ModelManager;
class QwenServerPool;
class Scheduler;
class SettingsRepository;
class SmartLocalModelManager;
class UserDefaults;

// Wiring of the composition root: builds the shell around the application delegate (permission
// service, setup and settings windows, status item, command target) over the app's services,
// and ties the delegate to the application's activation and quit.
class ShellWiring {
public:
    struct Services {
        Scheduler& scheduler;
        UserDefaults& defaults;
        ModelManager& models;
        SmartLocalModelManager& smartModels;
        SettingsRepository& settings;
        HistoryRepository& history;
        DirectCoreModelRuntime& coreModels;
        QwenServerPool& serverPool;
        // None in builds that do not update themselves.
        DirectUpdaterManager* updater;
        DictationWiring& dictation;
    };

    explicit ShellWiring(Services services);
    ~ShellWiring();
    ShellWiring(const ShellWiring&) = delete;
    ShellWiring& operator=(const ShellWiring&) = delete;

    AppDelegate& delegate();
    // Runs the launch sequence once the application object exists.
    void applicationDidFinishLaunching(const QStringList& arguments);

    // The argument a relaunched instance gets: the process identifier of the instance it replaces.
    static constexpr const char* relaunchedFromArgument = "--hlv-relaunched-from";

private:
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};

} // namespace hlv
