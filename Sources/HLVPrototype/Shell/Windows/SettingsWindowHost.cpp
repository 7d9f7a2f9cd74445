/*
 * Brings the settings to the screen, whichever window holds them. A request goes first to
 * `openSettingsAction` if set, then to any top-level window that looks like a settings window, and
 * last to the hosted window, which is built on first use. The host owns that window and keeps it
 * after closing, so later requests show the same page again.
 */
#include "HLVPrototype/Shell/Windows/SettingsWindowHost.h"

#include "HLVPrototype/Core/HLVAppIdentity.h"
#include "HLVPrototype/Shell/Windows/SetupWindowPresenter.h"

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>

namespace hlv {

// Checks title and object name window by window, skipping null entries and child widgets.
// Visibility plays no part, so a hosted window that was closed is found again by its title.
QWidget* findSettingsWindow(const QList<QWidget*>& windows) {
    const QString word = QStringLiteral("settings");
    for (QWidget* window : windows) {
        if (!window || !window->isWindow())
            continue;
        if (window->windowTitle().contains(word, Qt::CaseInsensitive))
            return window;
        if (window->objectName().contains(word, Qt::CaseInsensitive))
            return window;
    }
    return nullptr;
}

SettingsWindowHost::SettingsWindowHost(PageFactory makeSettingsPage)
    : m_makeSettingsPage(std::move(makeSettingsPage)) {}

// Defined here because the header merely declares QWidget, and deleting `m_window` needs the
// complete type.
SettingsWindowHost::~SettingsWindowHost() = default;

void SettingsWindowHost::presentSettings() {
    if (openSettingsAction) {
        openSettingsAction();
        return;
    }
    if (QWidget* existing = findSettingsWindow(QApplication::topLevelWidgets())) {
        bringToFront(*existing);
        return;
    }
    presentHostedSettings();
}

void SettingsWindowHost::bringToFront(QWidget& window) {
    bringWindowToFront(window);
}

void SettingsWindowHost::presentHostedSettings() {
    if (m_window) {
        bringToFront(*m_window);
        return;
    }
    if (!m_makeSettingsPage)
        return;
    std::unique_ptr<QWidget> page = m_makeSettingsPage();
    if (!page)
        return;
    auto window = std::make_unique<QWidget>();
    window->setObjectName(QStringLiteral("hostedSettingsWindow"));
    window->setWindowTitle(HLVAppIdentity::displayName() + QStringLiteral(" Settings"));
    // `m_window` owns the window; if Qt deleted it on closing, that pointer would dangle.
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    page->setParent(window.get());
    // The window is already the page's parent and will delete it, so the unique pointer gives it
    // up.
    layout->addWidget(page.release());
    // Never narrower than what the page needs, or its content would be cut off.
    const QSize needed = layout->minimumSize();
    // A page that needs 720 by 480 gives a minimum of 720 by 520, and the window opens at 760 by
    // 580.
    const QSize minimum(std::max(minimumSize.width(), needed.width()),
                        std::max(minimumSize.height(), needed.height()));
    window->setMinimumSize(minimum);
    window->resize(contentSize.expandedTo(minimum));
    m_window = std::move(window);
    m_window->show();
    centreOnPrimaryScreen(*m_window);
    bringToFront(*m_window);
}

std::unique_ptr<QWidget> SettingsWindowHost::makePlaceholderPage() {
    auto page = std::make_unique<QWidget>();
    page->setObjectName(QStringLiteral("settingsPlaceholderPage"));
    auto* layout = new QVBoxLayout(page.get());
    auto* title = new QLabel(HLVAppIdentity::displayName() + QStringLiteral(" Settings"), page.get());
    title->setObjectName(QStringLiteral("settingsPlaceholderTitle"));
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    return page;
}

} // namespace hlv
