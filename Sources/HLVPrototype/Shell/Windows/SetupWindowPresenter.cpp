#include "HLVPrototype/Shell/Windows/SetupWindowPresenter.h"

#include "HLVPlatform/Defaults/UserDefaults.h"
#include "HLVPrototype/Core/HLVAppIdentity.h"
#include "HLVPrototype/Shell/Services/PermissionService.h"
#include "HLVPrototype/Shell/Services/SpeechModelState.h"
#include "HLVPrototype/Shell/Windows/SetupWindow.h"

#include <QGuiApplication>
#include <QScreen>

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
        centreOnPrimaryScreen(window);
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
void centreOnPrimaryScreen(QWidget& window) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect visible = screen->availableGeometry();
    const QSize size = window.frameGeometry().size();
    window.move(visible.x() + (visible.width() - size.width()) / 2,
                visible.y() + (visible.height() - size.height()) / 2);
}

void SetupWindowPresenter::updateIntelPermissionVisibility() {
    if (!m_window)
        return;
    const PermissionButtonState microphone = SetupWindowState::microphoneButton(
        m_permissions.microphoneGranted(), m_permissions.microphonePermissionPhase());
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
        m_models.status(), m_models.downloadFailure(), m_models.loadFailure()));
}

// Leaving the window with everything dictation needs counts as finishing the setup.
void SetupWindowPresenter::windowClosed() {
    if (m_models.isReady() && m_permissions.microphoneGranted())
        m_defaults.set(QString::fromLatin1(onboardingCompletedKey), true);
}

} // namespace hlv
