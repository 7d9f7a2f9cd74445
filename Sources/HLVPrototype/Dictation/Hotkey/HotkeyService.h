#pragma once

#include "HLVPlatform/Keyboard/KeyboardEvent.h"
#include "HLVPlatform/Keyboard/LoneModifierMask.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Scheduling/Scheduler.h"
#include "HLVPrototype/Dictation/Hotkey/HotkeyStateMachine.h"

#include <QMetaObject>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace hlv {

inline constexpr const char* hlvInputMonitoringDidChange = "hlvInputMonitoringDidChange";

// Watches the keyboard and turns the configured dictation shortcut into press, release and
// toggle. Two sources: the application's own key events (which it may swallow) and the
// listen-only session tap (which sees everything and swallows nothing). Main thread only.
class HotkeyService {
public:
    // Pause between two attempts to make the session tap after it failed.
    static constexpr Duration tapRetryInterval = seconds(0.5);
    // Attempts before giving up until the next permission change or activation.
    static constexpr int tapRetryAttempts = 20;

    // `loneModifierMask` (may be null) keeps an Alt shortcut from reaching the focused window as
    // Alt pressed and released alone.
    HotkeyService(std::unique_ptr<KeyEventTap> tap, std::unique_ptr<LocalKeyMonitor> localMonitor,
                  Scheduler& scheduler, NotificationCenter& center,
                  std::unique_ptr<LoneModifierMask> loneModifierMask = nullptr);
    ~HotkeyService();
    HotkeyService(const HotkeyService&) = delete;
    HotkeyService& operator=(const HotkeyService&) = delete;

    std::function<void()> onPress;
    std::function<void()> onRelease;
    std::function<void()> onToggle;
    // Any key pressed or released at the desktop, before it is matched against the shortcut.
    std::function<void()> onKeyActivity;

    // Called once: keeps the provider (asked for the shortcut at every use) and installs the
    // sources and the observers.
    void start(std::function<ShortcutConfiguration()> shortcutProvider);

    // The application became active (wired to the application's state by start()).
    void applicationDidBecomeActive();

    const HotkeyStateMachine& stateMachine() const { return m_stateMachine; }
    bool isRetryingTap() const { return m_tapRetry.isActive(); }

private:
    enum class Source { tap, local };
    bool handle(const KeyboardEvent& event, Source source);
    bool isDuplicate(const KeyboardEvent& event, Source source);
    void maskLoneAlt(const KeyboardEvent& event, const ShortcutConfiguration& shortcut);
    void installGlobalEventTapIfAuthorized();
    bool createGlobalEventTap();
    void removeGlobalEventTap();
    void scheduleEventTapRetry();
    void retryPass();
    void reconfigureForCurrentShortcut();
    ShortcutConfiguration currentShortcut() const;
    void onMainThread(std::function<void()> fn);

    std::unique_ptr<KeyEventTap> m_tap;
    std::unique_ptr<LocalKeyMonitor> m_localMonitor;
    std::unique_ptr<LoneModifierMask> m_loneModifierMask;
    Scheduler& m_scheduler;
    NotificationCenter& m_center;
    std::vector<ObserverToken> m_permissionObservers;
    QMetaObject::Connection m_activationConnection;
    TimerHandle m_tapRetry;
    int m_retryPassesMade = 0;
    HotkeyStateMachine m_stateMachine;
    std::function<ShortcutConfiguration()> m_shortcutProvider;

    // The last events each source delivered, to recognise the other source's sight of them.
    struct Seen {
        Source source;
        std::uint32_t serverTime;
        KeyboardEvent::Type type;
        std::uint16_t keyCode;
    };
    std::array<std::optional<Seen>, 16> m_seen;
    std::size_t m_seenNext = 0;

    // Work queued on the main thread checks this before touching the service.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace hlv
