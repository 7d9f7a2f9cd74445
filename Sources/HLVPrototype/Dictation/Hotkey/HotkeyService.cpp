#include "HLVPrototype/Dictation/Hotkey/HotkeyService.h"

#include <QGuiApplication>

namespace hlv {

HotkeyService::HotkeyService(std::unique_ptr<KeyEventTap> tap, std::unique_ptr<LocalKeyMonitor> localMonitor,
                             Scheduler& scheduler, NotificationCenter& center,
                             std::unique_ptr<LoneModifierMask> loneModifierMask)
    : m_tap(std::move(tap)), m_localMonitor(std::move(localMonitor)),
      m_loneModifierMask(std::move(loneModifierMask)), m_scheduler(scheduler), m_center(center) {}

HotkeyService::~HotkeyService() {
    *m_alive = false;
    m_tapRetry.cancel();
    QObject::disconnect(m_activationConnection);
    if (m_localMonitor)
        m_localMonitor->remove();
    m_permissionObservers.clear();
    removeGlobalEventTap();
}

void HotkeyService::onMainThread(std::function<void()> fn) {
    std::weak_ptr<bool> alive = m_alive;
    m_scheduler
        .after(Duration::zero(),
               [alive, fn = std::move(fn)] {
                   if (auto a = alive.lock(); a && *a)
                       fn();
               })
        .detach();
}

void HotkeyService::start(std::function<ShortcutConfiguration()> shortcutProvider) {
    m_shortcutProvider = std::move(shortcutProvider);
    if (m_localMonitor)
        m_localMonitor->install([this](const KeyboardEvent& event) { return handle(event, Source::local); });
    installGlobalEventTapIfAuthorized();

    std::vector<ObserverToken> observers;
    observers.push_back(
        m_center.addObserver(QString::fromLatin1(hlvShortcutDidChange), [this](const Notification&) {
            onMainThread([this] { reconfigureForCurrentShortcut(); });
        }));
    observers.push_back(
        m_center.addObserver(QString::fromLatin1(hlvInputMonitoringDidChange), [this](const Notification&) {
            onMainThread([this] { installGlobalEventTapIfAuthorized(); });
        }));
    m_permissionObservers = std::move(observers);
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        m_activationConnection = QObject::connect(app, &QGuiApplication::applicationStateChanged, app,
                                                  [this](Qt::ApplicationState state) {
                                                      if (state == Qt::ApplicationActive)
                                                          applicationDidBecomeActive();
                                                  });
    }
}

void HotkeyService::applicationDidBecomeActive() {
    onMainThread([this] { installGlobalEventTapIfAuthorized(); });
}

ShortcutConfiguration HotkeyService::currentShortcut() const {
    return m_shortcutProvider ? m_shortcutProvider() : ShortcutConfiguration::noShortcut();
}

bool HotkeyService::isDuplicate(const KeyboardEvent& event, Source source) {
    if (!event.serverTime)
        return false;
    for (const auto& seen : m_seen) {
        if (seen && seen->source != source && seen->serverTime == *event.serverTime &&
            seen->type == event.type && seen->keyCode == event.keyCode)
            return true;
    }
    m_seen[m_seenNext] = Seen{source, *event.serverTime, event.type, event.keyCode};
    m_seenNext = (m_seenNext + 1) % m_seen.size();
    return false;
}

// Alt pressed and released alone hands the keyboard to the focused window's menu bar, and the Alt
// shortcuts are just that gesture (a double tap twice over). So at every press of Alt alone the
// window is made to see Alt used with another key. The tap hears the press after the window got
// it: a release quicker than that round trip still reaches the window alone. Our own windows are
// left out: they have no menu bar, and their key monitor cannot tell the extra key from the user's.
void HotkeyService::maskLoneAlt(const KeyboardEvent& event, const ShortcutConfiguration& shortcut) {
    using Kind = ShortcutConfiguration::Kind;
    if (!m_loneModifierMask || event.type != KeyboardEvent::flagsChanged ||
        (event.keyCode != VirtualKey::option && event.keyCode != VirtualKey::rightOption) ||
        (event.modifierFlags & shortcutModifierMask) != ModifierFlags::option)
        return;
    if ((shortcut.kind != Kind::modifiersOnly && shortcut.kind != Kind::doubleTapModifier) ||
        (shortcut.modifierRawValue & shortcutModifierMask) != ModifierFlags::option)
        return;
    if (QGuiApplication::focusWindow())
        return;
    m_loneModifierMask->maskHeldModifier();
}

bool HotkeyService::handle(const KeyboardEvent& event, Source source) {
    if (!m_shortcutProvider)
        return false;
    // While the application is active one key reaches both sources; only the first sight
    // counts, so a Caps Lock press never toggles twice.
    if (isDuplicate(event, source))
        return false;
    const ShortcutConfiguration shortcut = m_shortcutProvider();
    // First of all: the user may let go of the key any moment now.
    maskLoneAlt(event, shortcut);
    if (onKeyActivity)
        onKeyActivity();
    const double uptime = toSeconds(m_scheduler.now().time_since_epoch());
    const auto hotkeyEvent =
        HLVHotkeyEvent::make(event.type, event.modifierFlags, event.keyCode, event.isAutoRepeat, uptime);
    if (!hotkeyEvent)
        return false;
    switch (m_stateMachine.consume(*hotkeyEvent, shortcut)) {
    case HotkeyTransition::none:
        return false;
    case HotkeyTransition::press:
        if (onPress)
            onPress();
        break;
    case HotkeyTransition::release:
        if (onRelease)
            onRelease();
        break;
    case HotkeyTransition::toggle:
        if (onToggle)
            onToggle();
        break;
    }
    return true;
}

void HotkeyService::installGlobalEventTapIfAuthorized() {
    if (currentShortcut().kind == ShortcutConfiguration::Kind::disabled) {
        removeGlobalEventTap();
        return;
    }
    if (!m_tap || !m_tap->hasListenAccess())
        return;
    if (m_tap->exists()) {
        m_tap->enable();
        return;
    }
    if (!createGlobalEventTap())
        scheduleEventTapRetry();
}

bool HotkeyService::createGlobalEventTap() {
    if (!m_tap || currentShortcut().kind == ShortcutConfiguration::Kind::disabled ||
        !m_tap->hasListenAccess())
        return false;
    // One tap at most, whoever asks.
    if (m_tap->exists())
        return true;
    if (!m_tap->create([this](const KeyboardEvent& event) { handle(event, Source::tap); }))
        return false;
    m_tapRetry.cancel();
    m_tap->enable();
    return true;
}

void HotkeyService::removeGlobalEventTap() {
    if (m_tap && m_tap->exists())
        m_tap->remove();
}

void HotkeyService::scheduleEventTapRetry() {
    if (m_tapRetry.isActive())
        return;
    m_retryPassesMade = 0;
    m_tapRetry = m_scheduler.after(tapRetryInterval, [this] { retryPass(); });
}

void HotkeyService::retryPass() {
    ++m_retryPassesMade;
    if (createGlobalEventTap())
        return;
    if (m_retryPassesMade < tapRetryAttempts)
        m_tapRetry = m_scheduler.after(tapRetryInterval, [this] { retryPass(); });
}

void HotkeyService::reconfigureForCurrentShortcut() {
    m_stateMachine = HotkeyStateMachine{};
    m_tapRetry.cancel();
    if (currentShortcut().kind == ShortcutConfiguration::Kind::disabled)
        removeGlobalEventTap();
    else
        installGlobalEventTapIfAuthorized();
}

} // namespace hlv
