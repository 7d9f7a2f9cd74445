#pragma once

#include "HLVPrototype/Core/ShortcutConfiguration.h"

#include <QSize>

#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace hlv {

class IntelCommandTarget;
class PermissionService;
class SetupWindow;
class SpeechModelState;
class UserDefaults;

// Centres a shown window's frame on the primary screen's usable area. Where the window does not
// fit there, it shrinks, as far as `least` (its minimum size when none is given); its title bar
// never lies outside the area.
void centreOnPrimaryScreen(QWidget& window, std::optional<QSize> least = std::nullopt);
// Shows a window again where it was: out of the minimised state, raised and activated.
void bringWindowToFront(QWidget& window);

// The user-defaults key that, when true, lets the next launch open the settings instead of
// the setup window.
inline constexpr const char* onboardingCompletedKey = "onboarding.completed";

// Shows the setup window (built once, kept for the life of the process) and brings its
// permission buttons and model section up to date. Main thread only.
class SetupWindowPresenter {
public:
    SetupWindowPresenter(PermissionService& permissions, SpeechModelState& models,
                         IntelCommandTarget& commands, UserDefaults& defaults);
    ~SetupWindowPresenter();

    void showOnboarding();
    void updateIntelPermissionVisibility();
    void updateIntelModelVisibility();

    // None until first shown.
    SetupWindow* window() const { return m_window.get(); }

    // Starts the download monitor; run when the window is built while a download runs.
    std::function<void()> startDownloadMonitor;
    // Whether the desktop shows a tray, so the window can point at the tray's menu.
    std::function<bool()> trayAvailable;
    // The shortcut a ready model's line names; the default one when unset.
    std::function<ShortcutConfiguration()> currentShortcut;

private:
    void buildWindow();
    // Centred only when `firstTime`; after that the window stays where the user put it.
    void present(SetupWindow& window, bool firstTime);
    void windowClosed();

    PermissionService& m_permissions;
    SpeechModelState& m_models;
    IntelCommandTarget& m_commands;
    UserDefaults& m_defaults;
    std::unique_ptr<SetupWindow> m_window;
};

} // namespace hlv
