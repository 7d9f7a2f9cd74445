#pragma once

#include "HLVPlatform/Scheduling/Scheduler.h"
#include "HLVPrototype/Core/SettingValueTypes.h"
#include "HLVPrototype/Dictation/DictationState.h"

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>

#include <functional>
#include <memory>

class QFont;
class QMenu;
class QPropertyAnimation;
class QWidget;

namespace hlv {

class RecordingPillView;

// What the recording indicator reads and writes of the settings.
class OverlaySettings {
public:
    virtual ~OverlaySettings() = default;
    virtual OverlayPosition overlayPosition() const = 0;
    virtual void setOverlayPosition(OverlayPosition value) = 0;
    virtual bool smartFormatting() const = 0;
    virtual void setSmartFormatting(bool value) = 0;
    // Whether the local model selected for Smart Local is ready to use.
    virtual bool isSelectedSmartLocalModelReady() const = 0;
    virtual QString languageProfileSummary() const = 0;
    // `observer` runs after every change of the position, with the new value.
    virtual void observeOverlayPosition(std::function<void(OverlayPosition)> observer) = 0;
};

// Keeps the small floating recording indicator at one edge of the screen, showing the
// dictation state through the pill; dragging snaps it to the nearest edge, clicking stops a
// recording or opens the menu. Main thread only. (No Q_OBJECT: it has no signals, and moc
// cannot read the scheduler header.)
class OverlayController final : public QObject {
public:
    // Margin from the chosen screen edge.
    static constexpr int edgeMargin = 8;
    static constexpr double activeAlpha = 1.0;
    static constexpr double idleAlpha = 0.62;
    // Fade between states, and the first fade-in.
    static constexpr int fadeMs = 180;
    static constexpr int firstFadeMs = 200;
    // Message box: text width and height limits and the padding around the text.
    static constexpr int messageWidth = 340;
    static constexpr int messageMinimumHeight = 52;

    OverlayController(OverlaySettings& settings, Scheduler& scheduler, QObject* parent = nullptr);
    ~OverlayController() override;

    void update(const DictationState& state);
    void updateAudioLevel(double level);

    std::function<void()> onToggleDictation;
    // Opens the settings window (the application delegate's).
    std::function<void()> onOpenSettings;
    // The quit the user asked for (the application's announced one); nothing happens when not set.
    std::function<void()> onQuit;
    // Whether the desktop composites windows. Without it the panel is cut to the pill's shape, or
    // its translucent corners would show black.
    std::function<bool()> compositorRunning;

    // Menu actions.
    void startDictation();
    void toggleSmartLocal();
    void changePosition(const QString& rawPosition);
    void openSettings();
    void quit();

    // The size of the panel for a state, and where it goes on a screen's visible area
    // (Qt coordinates: origin top left, y down).
    static QSize panelSize(const DictationState& state, bool active, OverlayPosition position,
                           const QFont& font);
    static QPoint panelOrigin(OverlayPosition position, const QRect& visibleFrame, QSize size);
    static OverlayPosition nearestEdge(QPointF center, const QRectF& visibleFrame);

    QWidget* panel() const { return m_panel.get(); }
    RecordingPillView* pillView() const { return m_pill; }
    bool isActive() const { return m_isActive; }
    double targetAlpha() const { return m_targetAlpha; }
    // The menu a click shows in the current state; nothing where a click shows none.
    std::unique_ptr<QMenu> buildMenu();
    QMenu* shownMenu() const { return m_menu.get(); }

    void handleClick();
    void snapToNearestEdge();

private:
    void applySize(bool active);
    void position();
    std::optional<QRect> visibleFrame() const;

    OverlaySettings& m_settings;
    Scheduler& m_scheduler;
    std::unique_ptr<QWidget> m_panel;
    RecordingPillView* m_pill = nullptr; // owned by the panel
    std::unique_ptr<QPropertyAnimation> m_fade;
    std::unique_ptr<QMenu> m_menu;
    bool m_isActive = false;
    bool m_shown = false;
    double m_targetAlpha = idleAlpha;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace hlv
