#pragma once

#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Scheduling/Scheduler.h"
#include "HLVPrototype/Core/SettingValueTypes.h"
#include "HLVPrototype/Core/ShortcutConfiguration.h"
#include "HLVPrototype/Core/SmartLocalModel.h"
#include "HLVPrototype/Shell/Tabs/SettingsTab.h"

#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace hlv {

class HistoryRepository;
class LocalModelServers;
class PermissionRefresher;
class RefinementAssets;
class SettingsRepository;
class SmartModelInventory;
class SpeechModelControl;

// The settings window's own state and the reactions that tie settings to running machinery.
// The reactions, the inventory observation and the once-a-second tick exist only while the
// window is shown. Main thread only.
class SettingsViewModel : public QObject {
    Q_OBJECT
public:
    struct Services {
        SettingsRepository& settings;
        HistoryRepository& history;
        PermissionRefresher& permissions;
        SpeechModelControl& models;
        SmartModelInventory& smartModels;
        LocalModelServers& servers;
        RefinementAssets& assets;
        NotificationCenter& notifications;
        Scheduler& scheduler; // also the current date, for history pruning
    };

    explicit SettingsViewModel(Services services, QObject* parent = nullptr);
    ~SettingsViewModel() override;

    SettingsRepository& settings() const { return m_services.settings; }
    HistoryRepository& history() const { return m_services.history; }
    SpeechModelControl& models() const { return m_services.models; }
    SmartModelInventory& smartModels() const { return m_services.smartModels; }
    RefinementAssets& assets() const { return m_services.assets; }
    LocalModelServers& servers() const { return m_services.servers; }

    SettingsTab selectedTab() const { return m_selectedTab; }
    void setSelectedTab(SettingsTab tab);
    const QString& languageSearch() const { return m_languageSearch; }
    void setLanguageSearch(const QString& text);
    bool showingShortcutRecorder() const { return m_showingShortcutRecorder; }
    void setShowingShortcutRecorder(bool showing);
    bool showingSmartLocalConfirmation() const { return m_showingSmartLocalConfirmation; }
    void setShowingSmartLocalConfirmation(bool showing);
    int modelStatusRefresh() const { return m_modelStatusRefresh; }

    // The window came on screen or left it.
    void setShown(bool shown);
    bool isShown() const { return m_shown; }
    // The application became the active one again.
    void applicationDidBecomeActive();

    // Starts the selected model's server when Smart formatting is on and the model is ready.
    void prepareSelectedModelIfNeeded();

    // The recorder sheet's result.
    void saveRecordedShortcut(const ShortcutConfiguration& shortcut);

    struct Confirmation {
        QString title;
        QString message;
        QStringList buttons; // in order; the last one is the cancel action
        bool offersEnable = false;
        // The model is missing: the first button leads to its download.
        bool offersSpeechModels = false;
    };
    // The "Enable Smart Local?" alert as it reads now: it names what is missing and where to get it.
    Confirmation smartLocalConfirmation() const;
    // A button of the alert was chosen (`enable` only for "Enable"); the alert closes.
    void answerSmartLocalConfirmation(bool enable);
    // "Open Speech Models": the alert closes and the tab with the model's download is shown.
    void openSpeechModelsFromConfirmation();

Q_SIGNALS:
    void selectedTabChanged(hlv::SettingsTab tab);
    void languageSearchChanged(const QString& text);
    void showingShortcutRecorderChanged(bool showing);
    void showingSmartLocalConfirmationChanged(bool showing);
    void modelStatusRefreshChanged(int value);

private:
    void tabDidAppear(SettingsTab tab);
    void startReactions();
    void stopReactions();
    void pruneHistory(HistoryRetention retention);
    void tick();

    Services m_services;
    SettingsTab m_selectedTab = SettingsTab::general;
    QString m_languageSearch;
    bool m_showingShortcutRecorder = false;
    bool m_showingSmartLocalConfirmation = false;
    int m_modelStatusRefresh = 0;

    bool m_shown = false;
    // The values the change reactions compare against: a reaction runs only on a real change.
    SmartLocalModel m_lastSmartLocalModel{};
    bool m_lastSmartFormatting = false;
    HistoryRetention m_lastRetention{};
    std::vector<QMetaObject::Connection> m_reactions;
    ObserverToken m_inventoryObservation;
    TimerHandle m_tick;
};

} // namespace hlv
