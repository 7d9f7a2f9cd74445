/*
 * Holds the state of the settings window and, while the window is shown, ties changes of settings
 * to the model servers and the history. setShown is the switch: it starts the reactions and treats
 * the selected tab as having just appeared, or takes the reactions down again. From then on a tab
 * change, a settings signal or an inventory notification leads to refreshes, a server activation
 * or a prune in the services. The setters drop an equal value, so their signals always stand for a
 * real change.
 */
#include "HLVPrototype/Shell/Tabs/SettingsViewModel.h"

#include "HLVPrototype/Settings/HistoryRepository.h"
#include "HLVPrototype/Settings/SettingsRepository.h"
#include "HLVPrototype/Shell/Services/LocalModelServers.h"
#include "HLVPrototype/Shell/Services/PermissionRefresher.h"
#include "HLVPrototype/Shell/Services/RefinementAssets.h"
#include "HLVPrototype/Shell/Services/SmartModelInventory.h"
#include "HLVPrototype/Shell/Services/SpeechModelControl.h"

namespace hlv {

namespace {

constexpr auto kModelInventoryDidChange = "HLV.ModelInventoryDidChange";
// How often the status of the language-model servers, which announces no change, is redrawn.
constexpr Duration kRefreshInterval = seconds(1);

} // namespace

SettingsViewModel::SettingsViewModel(Services services, QObject* parent)
    : QObject(parent), m_services(std::move(services)) {}

SettingsViewModel::~SettingsViewModel() {
    // Cancelled before stopReactions, which sends its closing tick only for an active timer;
    // destruction therefore emits no last signal.
    m_tick.cancel();
    stopReactions();
}

void SettingsViewModel::setSelectedTab(SettingsTab tab) {
    if (tab == m_selectedTab)
        return;
    m_selectedTab = tab;
    Q_EMIT selectedTabChanged(tab);
    // A hidden window only remembers the tab; setShown(true) later does the work for whichever tab
    // is selected by then.
    if (m_shown)
        tabDidAppear(tab);
}

void SettingsViewModel::setLanguageSearch(const QString& text) {
    if (text == m_languageSearch)
        return;
    m_languageSearch = text;
    Q_EMIT languageSearchChanged(text);
}

void SettingsViewModel::setShowingShortcutRecorder(bool showing) {
    if (showing == m_showingShortcutRecorder)
        return;
    m_showingShortcutRecorder = showing;
    Q_EMIT showingShortcutRecorderChanged(showing);
}

void SettingsViewModel::setShowingSmartLocalConfirmation(bool showing) {
    if (showing == m_showingSmartLocalConfirmation)
        return;
    m_showingSmartLocalConfirmation = showing;
    Q_EMIT showingSmartLocalConfirmationChanged(showing);
}

void SettingsViewModel::setShown(bool shown) {
    if (shown == m_shown)
        return;
    m_shown = shown;
    if (shown) {
        // The reactions come first, so a setting that changes while the tab's own work runs is
        // already noticed.
        startReactions();
        tabDidAppear(m_selectedTab);
    } else {
        stopReactions();
    }
}

void SettingsViewModel::applicationDidBecomeActive() {
    // Permissions can be changed outside the application while it is inactive, so they are read
    // again, but only if their tab is in view.
    if (m_shown && m_selectedTab == SettingsTab::permissions)
        m_services.permissions.refresh();
}

void SettingsViewModel::prepareSelectedModelIfNeeded() {
    auto& settings = m_services.settings;
    // Both conditions are read afresh on each call, because the callers are separate events: the
    // Speech Models tab appearing, another model being chosen, formatting being turned on. A model
    // that is not ready is passed over silently.
    if (settings.smartFormatting() &&
        m_services.smartModels.readyModels().contains(settings.smartLocalModel()))
        m_services.servers.activate(settings.smartLocalModel());
}

void SettingsViewModel::saveRecordedShortcut(const ShortcutConfiguration& shortcut) {
    m_services.settings.setShortcut(shortcut);
}

SettingsViewModel::Confirmation SettingsViewModel::smartLocalConfirmation() const {
    const SmartLocalModel model = m_services.settings.smartLocalModel();
    Confirmation confirmation;
    confirmation.title = QStringLiteral("Enable Smart Local?");
    // Full readiness is tested first, then the runtime alone, which tells the two failures apart:
    // without the runtime only "OK" is offered, and with it the model must be what is missing, so
    // the alert leads to the download.
    if (m_services.assets.isSmartLocalReady(model)) {
        confirmation.offersEnable = true;
        confirmation.buttons = {QStringLiteral("Enable"), QStringLiteral("Cancel")};
        confirmation.message =
            name(model) +
            QStringLiteral(
                " runs only on this computer. Conservative mode uses only punctuation and capitalization "
                "from its result while preserving every ASR word; if refinement fails, Halvane "
                "inserts the raw transcript.");
    } else if (!m_services.assets.isSmartLocalRuntimeReady()) {
        // The runtime ships inside the app; no download brings it back.
        confirmation.buttons = {QStringLiteral("OK")};
        confirmation.message =
            QStringLiteral("The llama.cpp runtime that comes with Halvane is missing from this copy of the "
                           "app. Reinstall Halvane to use Smart Local.");
    } else {
        confirmation.offersSpeechModels = true;
        confirmation.buttons = {QStringLiteral("Open Speech Models"), QStringLiteral("Cancel")};
        confirmation.message = QStringLiteral("The selected model, ") + name(model) +
                               QStringLiteral(", is not downloaded yet. Download it (") + sizeLabel(model) +
                               QStringLiteral(") on the Speech Models tab, then turn Smart Local on. "
                                              "Halvane will not download it silently.");
    }
    return confirmation;
}

void SettingsViewModel::answerSmartLocalConfirmation(bool enable) {
    setShowingSmartLocalConfirmation(false);
    // Setting the value is enough here: while the window is shown, the smartFormattingChanged
    // reaction goes on to prepare the model's server.
    if (enable)
        m_services.settings.setSmartFormatting(true);
}

void SettingsViewModel::openSpeechModelsFromConfirmation() {
    setShowingSmartLocalConfirmation(false);
    // If that tab is already selected, setSelectedTab returns early and its lists are not
    // refreshed again.
    setSelectedTab(SettingsTab::speechModels);
}

void SettingsViewModel::tabDidAppear(SettingsTab tab) {
    switch (tab) {
    case SettingsTab::speechModels:
        // Both inventories are refreshed before the preparation, which asks the second one which
        // models are ready.
        m_services.models.refresh();
        m_services.smartModels.refresh();
        prepareSelectedModelIfNeeded();
        break;
    case SettingsTab::history:
        // Entries also grow too old by the mere passing of time, so opening the tab prunes as
        // well, not just a change of the retention.
        pruneHistory(m_services.settings.historyRetention());
        break;
    case SettingsTab::permissions:
        m_services.permissions.refresh();
        break;
    default:
        break;
    }
}

void SettingsViewModel::startReactions() {
    auto& settings = m_services.settings;
    // Read anew at every showing, since changes made while the window was hidden reached no
    // reaction. With a stale value here, a later change back to it would look equal and be
    // dropped.
    m_lastSmartLocalModel = settings.smartLocalModel();
    m_lastSmartFormatting = settings.smartFormatting();
    m_lastRetention = settings.historyRetention();

    // The settings announce every assignment, also of an equal value; only changes count.
    m_reactions.push_back(
        connect(&settings, &SettingsRepository::smartLocalModelChanged, this, [this](SmartLocalModel model) {
            if (model == m_lastSmartLocalModel)
                return;
            m_lastSmartLocalModel = model;
            prepareSelectedModelIfNeeded();
        }));
    m_reactions.push_back(
        connect(&settings, &SettingsRepository::smartFormattingChanged, this, [this](bool on) {
            if (on == m_lastSmartFormatting)
                return;
            m_lastSmartFormatting = on;
            // Turning it off stops the servers with or without this window (SmartLocalServerShutdown).
            if (on)
                prepareSelectedModelIfNeeded();
        }));
    m_reactions.push_back(connect(&settings, &SettingsRepository::historyRetentionChanged, this,
                                  [this](HistoryRetention retention) {
                                      if (retention == m_lastRetention)
                                          return;
                                      m_lastRetention = retention;
                                      pruneHistory(retention);
                                  }));
    // The callback uses this object, so the token is kept until stopReactions resets it.
    m_inventoryObservation = m_services.notifications.addObserver(QLatin1String(kModelInventoryDidChange),
                                                                  [this](const Notification&) {
                                                                      m_services.models.refresh();
                                                                      m_services.smartModels.refresh();
                                                                  });
    m_tick = m_services.scheduler.every(kRefreshInterval, [this] { tick(); });
}

// Also runs for a window that was never shown, where there are no connections to cut and no timer
// to stop.
void SettingsViewModel::stopReactions() {
    for (const auto& connection : m_reactions)
        disconnect(connection);
    // Emptied so that the next showing starts with its own connections instead of adding to dead
    // ones.
    m_reactions.clear();
    m_inventoryObservation.reset();
    if (m_tick.isActive()) {
        m_tick.cancel();
        // The wait that was under way ends early and still counts as a tick.
        tick();
    }
}

void SettingsViewModel::pruneHistory(HistoryRetention retention) {
    // The date comes from the scheduler that also drives the tick, so both follow the same source
    // of time.
    m_services.history.prune(retention, dateFromWallClock(m_services.scheduler.wallClock()));
}

void SettingsViewModel::tick() {
    // The number says nothing about the servers; that it differs from the last one is the cue to
    // read their status again.
    ++m_modelStatusRefresh;
    Q_EMIT modelStatusRefreshChanged(m_modelStatusRefresh);
}

} // namespace hlv
