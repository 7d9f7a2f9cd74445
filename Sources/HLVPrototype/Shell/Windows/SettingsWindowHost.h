#pragma once

#include <QList>
#include <QSize>

#include <functional>
#include <memory>

class QWidget;

namespace hlv {

// The first window whose title, or else whose object name, contains "settings" in any letter
// case; none when there is none.
QWidget* findSettingsWindow(const QList<QWidget*>& windows);

// The one way every part of the app opens the settings: it raises a settings window that
// exists, or builds the hosted settings window once around the page the factory makes and
// shows it again later. Main thread only.
class SettingsWindowHost {
public:
    static constexpr QSize contentSize{760, 580};
    static constexpr QSize minimumSize{700, 520};

    // Makes the settings page; the host owns what it returns.
    using PageFactory = std::function<std::unique_ptr<QWidget>()>;

    // `makeSettingsPage` may be empty, then no hosted window is built.
    explicit SettingsWindowHost(PageFactory makeSettingsPage);
    ~SettingsWindowHost();

    // Runs instead of everything else when set.
    std::function<void()> openSettingsAction;

    void presentSettings();

    // None until built.
    QWidget* hostedSettingsWindow() const { return m_window.get(); }

    // A page that stands in until the real settings page is wired.
    static std::unique_ptr<QWidget> makePlaceholderPage();

private:
    void presentHostedSettings();
    static void bringToFront(QWidget& window);

    PageFactory m_makeSettingsPage;
    std::unique_ptr<QWidget> m_window;
};

} // namespace hlv
