#include "HLVPrototype/Shell/Windows/SetupWindowPresenter.h"

#include "HLVPlatform/Defaults/UserDefaults.h"
#include "HLVPrototype/Core/HLVAppIdentity.h"
#include "HLVPrototype/Shell/Services/PermissionService.h"
#include "HLVPrototype/Shell/Services/SpeechModelState.h"
#include "HLVPrototype/Shell/Windows/SetupWindow.h"

#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QWidget>

#include <algorithm>

namespace hlv {

SetupWindowPresenter::SetupWindowPresenter(PermissionService& permissions, SpeechModelState& models,
                                           IntelCommandTarget& commands, UserDefaults& defaults)
    : m_permissions(permissions), m_models(models), m_commands(commands), m_defaults(defaults) {}

SetupWindowPresenter::~SetupWindowPresenter() = default;

void SetupWindowPresenter::showOnboarding() {
    m_permissions.refresh();
    m_models.refresh();
    const bool firstTime = !m_window;
    if (m_window) {
        updateIntelModelVisibility();
        updateIntelPermissionVisibility();
    } else {
        buildWindow();
    }
    present(*m_window, firstTime);
}

void SetupWindowPresenter::buildWindow() {
    m_window =
        std::make_unique<SetupWindow>(HLVAppIdentity::displayName(), m_permissions.isRunningFromDiskImage(),
                                      m_commands, trayAvailable && trayAvailable());
    m_window->onClosed = [this] { windowClosed(); };
    // A permission read afresh later (the microphone, by the audio helper) shows while the window is open.
    QObject::connect(&m_permissions, &PermissionService::changed, m_window.get(),
                     [this] { updateIntelPermissionVisibility(); });
    updateIntelPermissionVisibility();
    // The whole model rule from the start, so a window built while the shipped models are
    // verified shows that instead of a download button.
    updateIntelModelVisibility();
    if (m_models.isDownloading() && startDownloadMonitor)
        startDownloadMonitor();
}

void SetupWindowPresenter::present(SetupWindow& window, bool firstTime) {
    window.setWindowOpacity(1.0);
    if (firstTime) {
        window.show();
        centreOnPrimaryScreen(window, SetupWindow::leastSize);
    }
    bringWindowToFront(window);
}

void bringWindowToFront(QWidget& window) {
    // A minimised window stays iconic through show() and raise(): its state says so until cleared.
    if (window.isMinimized())
        window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    window.activateWindow();
}

// After showing: only a shown window knows the size of its frame.
void centreOnPrimaryScreen(QWidget& window, std::optional<QSize> least) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect visible = screen->availableGeometry();
    const QRect frame = window.frameGeometry();
    const QRect inner = window.geometry();
    QMargins margins(inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
                     frame.bottom() - inner.bottom());
    // WORKAROUND: a window manager frames a window some time after it is shown, and until then Qt
    // reports no frame at all; a title bar's height is kept free above the window meanwhile.
    if (margins.isNull() && !window.windowFlags().testFlag(Qt::FramelessWindowHint))
        margins.setTop(window.style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &window));
    const QSize room = visible.size().shrunkBy(margins);
    const QSize fitted = window.size().boundedTo(room).expandedTo(least.value_or(window.minimumSize()));
    if (fitted != window.size()) {
        // A window the user cannot resize stays so at its new size.
        if (window.minimumSize() == window.maximumSize())
            window.setFixedSize(fitted);
        else
            window.resize(fitted);
    }
    const QSize outer = fitted.grownBy(margins);
    window.move(std::max(visible.left(), visible.x() + (visible.width() - outer.width()) / 2),
                std::max(visible.top(), visible.y() + (visible.height() - outer.height()) / 2));
}

void SetupWindowPresenter::updateIntelPermissionVisibility() {
    if (!m_window)
        return;
    const PermissionButtonState microphone = SetupWindowState::microphoneButton(
        m_permissions.microphoneGranted(), m_permissions.microphonePermissionPhase(),
        m_permissions.soundServerMissing(), m_permissions.microphoneUnread());
    const PermissionButtonState inputMonitoring = SetupWindowState::inputMonitoringButton(
        m_permissions.inputMonitoringGranted(), m_permissions.hasPrivacyPages());
    const PermissionButtonState automaticPaste = SetupWindowState::automaticPasteButton(
        m_permissions.accessibilityGranted(), m_permissions.hasPrivacyPages());
    m_window->applyPermissionButtons(microphone, inputMonitoring, automaticPaste);
    m_window->setInstallWarningHidden(
        SetupWindowState::installWarningHidden(microphone, inputMonitoring, automaticPaste));
}

void SetupWindowPresenter::updateIntelModelVisibility() {
    if (!m_models.isDownloading())
        m_models.refresh();
    if (!m_window)
        return;
    m_window->applyModelSection(SetupWindowState::modelSection(
        m_models.isReady(), m_models.isDownloading(), m_models.isVerifyingCore(), m_models.downloadProgress(),
        m_models.status(), m_models.downloadFailure(), m_models.loadFailure(),
        currentShortcut ? currentShortcut() : ShortcutConfiguration::fnHeld()));
}

// Leaving the window with everything dictation needs counts as finishing the setup.
void SetupWindowPresenter::windowClosed() {
    if (m_models.isReady() && m_permissions.microphoneGranted())
        m_defaults.set(QString::fromLatin1(onboardingCompletedKey), true);
}

} // namespace hlv
