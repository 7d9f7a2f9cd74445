/*
 * Drives a floating indicator panel from three sides: dictation states, the stored edge position,
 * and the user's drags and clicks. The dictation state is kept in the pill's model, so a new state
 * goes there first; size, mask, menu and click handling are then read from it. Layout has two
 * steps in a fixed order, size and then place, because the place is computed from the panel's
 * current size. A position picked in the menu is written to the settings and comes back through
 * their observer, which schedules the layout. Starting, stopping, settings and quit are handed to
 * callbacks, which may be unset.
 */
#include "HLVPrototype/Shell/Indicator/OverlayController.h"

#include "HLVPlatform/X11/X11Compositor.h"

#include "HLVPrototype/Core/HLVAppIdentity.h"
#include "HLVPrototype/Shell/Indicator/RecordingPillView.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QPropertyAnimation>
#include <QScreen>
#include <QWidget>

#include <cmath>
#include <cstring>

namespace hlv {

namespace {

QFont messageFont(QFont font) {
    font.setPointSizeF(12);
    return font;
}

// The platform has no symbol images; the icon theme's nearest names stand in for them.
QIcon symbolImage(const char* symbol) {
    static const std::pair<const char*, const char*> names[] = {
        {"exclamationmark.triangle.fill", "dialog-warning"},
        {"waveform", "audio-input-microphone"},
        {"sparkles", "tools-wizard"},
        {"globe", "preferences-desktop-locale"},
        {"rectangle.inset.filled", "view-restore"},
        {"gearshape", "preferences-system"},
        {"power", "application-exit"},
    };
    for (const auto& [name, theme] : names)
        if (std::strcmp(name, symbol) == 0)
            return QIcon::fromTheme(QString::fromLatin1(theme));
    // A name outside the table gives a null icon, so the menu item shows its text alone.
    return {};
}

QAction* addItem(QMenu& menu, const QString& title, const char* symbol, std::function<void()> action) {
    QAction* item = menu.addAction(symbolImage(symbol), title);
    item->setProperty("hlvSymbol", QString::fromLatin1(symbol));
    item->setEnabled(true);
    // The menu is the connection's context, so the action is released with the menu. It is called
    // without a check for empty.
    QObject::connect(item, &QAction::triggered, &menu, [action = std::move(action)] { action(); });
    return item;
}

} // namespace

OverlayController::OverlayController(OverlaySettings& settings, Scheduler& scheduler, QObject* parent)
    : QObject(parent), m_settings(settings), m_scheduler(scheduler) {
    // The panel refuses focus, so a click on it leaves the keyboard with the window the user is
    // typing in.
    m_panel =
        std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                               Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint);
    m_panel->setAttribute(Qt::WA_ShowWithoutActivating);
    m_panel->setAttribute(Qt::WA_TranslucentBackground);
    m_panel->setFocusPolicy(Qt::NoFocus);
    // Window lists show this title alone; no display name follows it.
    m_panel->setWindowTitle(HLVAppIdentity::displayName() + QStringLiteral(" recording indicator"));
    m_pill = new RecordingPillView(scheduler, m_panel.get());

    QPointer<OverlayController> self(this);
    m_pill->onDragEnded = [self] {
        if (self)
            self->snapToNearestEdge();
    };
    m_pill->onClick = [self] {
        if (self)
            self->handleClick();
    };
    // Gives the hidden panel its idle size. It is placed and shown by the first update().
    applySize(false);

    std::weak_ptr<bool> alive = m_alive;
    // The last position lives behind a shared pointer, so copies of the observer compare against
    // the same value. Notifications that repeat it cause no layout.
    auto last = std::make_shared<OverlayPosition>(settings.overlayPosition());
    settings.observeOverlayPosition([this, alive, last](OverlayPosition value) {
        if (value == *last)
            return;
        *last = value;
        // The layout is queued rather than run inside the settings' notification. It reads the
        // position again when it runs, so after several quick changes each queued pass lays out
        // for the newest one.
        m_scheduler
            .after(Duration::zero(),
                   [this, alive] {
                       // The task is detached and can outlive the controller. The flag, cleared by
                       // the destructor, tells it to do nothing then.
                       if (auto a = alive.lock(); a && *a) {
                           applySize(m_isActive);
                           position();
                       }
                   })
            .detach();
    });
}

OverlayController::~OverlayController() {
    *m_alive = false;
    // The fade acts on the panel, so it ends while the panel still exists.
    m_fade.reset();
    m_menu.reset();
}

// Text states get a fixed width and a height that follows the text, whatever the edge or activity;
// the other states use fixed sizes that swap width and height with the orientation.
QSize OverlayController::panelSize(const DictationState& state, bool active, OverlayPosition position,
                                   const QFont& font) {
    RecordingPillModel model;
    model.state = state;
    const QString message = model.message();
    if (model.content() == RecordingPillModel::Content::text) {
        const QFontMetricsF metrics(messageFont(font));
        const QRectF box = metrics.boundingRect(QRectF(0, 0, 316, 500), Qt::TextWordWrap, message);
        // Measured inside a box 500 high: a longer text is cut there rather than growing the panel
        // past the screen.
        const double textHeight = std::min(box.height(), 500.0);
        // The wrap width of 316 leaves 24 of the 340 for side padding, and 28 is added to the
        // height. Text 30.2 high becomes 31 + 28 = 59; text up to 24 high stays at the minimum of
        // 52; the cap of 500 gives 528 at most.
        const int height = std::max(messageMinimumHeight, static_cast<int>(std::ceil(textHeight)) + 28);
        return {messageWidth, height};
    }
    const bool horizontal = isHorizontal(position);
    if (active)
        return horizontal ? QSize(72, 26) : QSize(26, 72);
    return horizontal ? QSize(34, 18) : QSize(18, 34);
}

QPoint OverlayController::panelOrigin(OverlayPosition position, const QRect& visible, QSize size) {
    const double left = visible.x(), top = visible.y();
    // Computed from the width and height because QRect's own right() and bottom() lie one pixel
    // short of the true edge.
    const double right = left + visible.width(), bottom = top + visible.height();
    const double centerX = left + visible.width() / 2.0, centerY = top + visible.height() / 2.0;
    const double w = size.width(), h = size.height();
    QPointF origin;
    switch (position) {
    case OverlayPosition::top:
        origin = {centerX - w / 2, top + edgeMargin};
        break;
    case OverlayPosition::right:
        origin = {right - w - edgeMargin, centerY - h / 2};
        break;
    case OverlayPosition::bottom:
        origin = {centerX - w / 2, bottom - h - edgeMargin};
        break;
    case OverlayPosition::left:
        origin = {left + edgeMargin, centerY - h / 2};
        break;
    }
    // For an area of 1920 by 1080 at the origin and a panel of 72 by 26, the bottom edge gives x =
    // 960 - 36 = 924 and y = 1080 - 26 - 8 = 1046. Floor also rounds the negative coordinates of a
    // screen left of or above the primary one downwards, where a plain cast would round towards
    // zero.
    return {static_cast<int>(std::floor(origin.x())), static_cast<int>(std::floor(origin.y()))};
}

// For an area of 1920 by 1080 at the origin, a centre at (100, 200) is 200 from the top, 1820 from
// the right, 880 from the bottom and 100 from the left, so left wins. The distances and the order
// table must list the edges in the same sequence.
OverlayPosition OverlayController::nearestEdge(QPointF c, const QRectF& visible) {
    const double distances[] = {
        std::abs(visible.top() - c.y()),                    // top
        std::abs(visible.x() + visible.width() - c.x()),    // right
        std::abs(c.y() - (visible.y() + visible.height())), // bottom
        std::abs(c.x() - visible.x()),                      // left
    };
    const OverlayPosition order[] = {OverlayPosition::top, OverlayPosition::right, OverlayPosition::bottom,
                                     OverlayPosition::left};
    int best = 0;
    // The strict comparison leaves a tie with the earlier edge: from the exact middle of a wide
    // screen, top and bottom are equally near and top is chosen.
    for (int i = 1; i < 4; ++i)
        if (distances[i] < distances[best])
            best = i;
    return order[best];
}

void OverlayController::update(const DictationState& state) {
    // The state has to reach the pill before applySize(), which measures the panel from the pill's
    // model.
    m_pill->setState(state);
    // The level heard in the previous state must not carry over; the shown level sinks towards 0
    // until a new audio level arrives.
    m_pill->model().targetLevel = 0;
    m_pill->update();
    m_pill->updateAnimationClock();
    m_isActive = state.kind() != DictationState::Kind::ready;
    applySize(m_isActive);
    position();
    m_targetAlpha = m_isActive ? activeAlpha : idleAlpha;

    // Replacing the object ends a fade still under way. No start value is set, so the new fade
    // continues from the opacity the panel has now and does not jump.
    m_fade = std::make_unique<QPropertyAnimation>(m_panel.get(), "windowOpacity");
    if (m_shown && m_panel->isVisible()) {
        m_fade->setDuration(fadeMs);
    } else {
        // Made transparent before it is shown, or it would flash at its former opacity. A panel
        // that was hidden in the meantime also takes this path.
        m_panel->setWindowOpacity(0);
        m_panel->show(); // without activating: WA_ShowWithoutActivating
        m_panel->raise();
        m_shown = true;
        m_fade->setDuration(firstFadeMs);
        m_fade->setEasingCurve(QEasingCurve::OutCubic);
    }
    m_fade->setEndValue(m_targetAlpha);
    m_fade->start();
}

void OverlayController::updateAudioLevel(double level) {
    m_pill->setAudioLevel(level);
}

void OverlayController::applySize(bool active) {
    const OverlayPosition position = m_settings.overlayPosition();
    const QSize size = panelSize(m_pill->model().state, active, position, m_pill->font());
    m_panel->resize(size);
    m_pill->setGeometry(0, 0, size.width(), size.height());
    m_pill->setHorizontal(isHorizontal(position));
    m_pill->update();
    const bool composited = compositorRunning ? compositorRunning() : X11Compositor::isRunning();
    // An empty region removes an earlier mask. The compositor is asked on each layout, so one that
    // starts or stops later is noticed at the next. The shape is taken last, when size and
    // orientation are set.
    m_panel->setMask(composited ? QRegion() : m_pill->shape());
}

std::optional<QRect> OverlayController::visibleFrame() const {
    QScreen* screen = m_panel->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return std::nullopt;
    // The available area leaves out desktop panels and docks where the platform reports them. With
    // no screen at all the callers leave the panel where it is.
    return screen->availableGeometry();
}

void OverlayController::position() {
    const auto visible = visibleFrame();
    if (!visible)
        return;
    m_panel->move(panelOrigin(m_settings.overlayPosition(), *visible, m_panel->size()));
}

void OverlayController::snapToNearestEdge() {
    const auto visible = visibleFrame();
    if (!visible)
        return;
    const QRectF frame(m_panel->pos(), m_panel->size());
    m_settings.setOverlayPosition(nearestEdge(frame.center(), QRectF(*visible)));
    // Laid out here as well as through the observer: a drop nearest the edge already stored
    // changes no value, so the observer would skip it and the panel would stay where it was
    // dropped.
    applySize(m_isActive);
    position();
}

void OverlayController::handleClick() {
    switch (m_pill->model().state.kind()) {
    case DictationState::Kind::listening:
    case DictationState::Kind::listeningBehind:
        if (onToggleDictation)
            onToggleDictation();
        return;
    // A click during transcription is ignored: there is no recording to stop, and no menu is
    // offered.
    case DictationState::Kind::transcribing:
        return;
    default:
        break;
    }
    // popup() returns at once, so the member keeps the menu alive while it is open. The assignment
    // deletes the menu of the previous click.
    m_menu = buildMenu();
    m_menu->popup(m_pill->mapToGlobal(m_pill->rect().center()));
}

// Built anew for each click, so check marks, the model's readiness and the language summary are
// those of that moment.
std::unique_ptr<QMenu> OverlayController::buildMenu() {
    auto menu = std::make_unique<QMenu>();
    const DictationState& state = m_pill->model().state;
    QPointer<OverlayController> self(this);
    auto guarded = [self](void (OverlayController::*action)()) {
        return [self, action] {
            if (self)
                (self.data()->*action)();
        };
    };
    if (state.kind() == DictationState::Kind::error) {
        QAction* error = menu->addAction(symbolImage("exclamationmark.triangle.fill"), state.text());
        error->setProperty("hlvSymbol", QStringLiteral("exclamationmark.triangle.fill"));
        error->setToolTip(QStringLiteral("Dictation error"));
        error->setEnabled(false);
        menu->addSeparator();
    }
    addItem(*menu, QStringLiteral("Start Dictation"), "waveform",
            guarded(&OverlayController::startDictation));
    QAction* smart = addItem(*menu, QStringLiteral("Smart Local"), "sparkles",
                             guarded(&OverlayController::toggleSmartLocal));
    smart->setCheckable(true);
    smart->setChecked(m_settings.smartFormatting());
    // Smart Local can be switched here, on or off, only while its selected model is ready.
    smart->setEnabled(m_settings.isSelectedSmartLocalModelReady());
    QAction* language = menu->addAction(symbolImage("globe"), m_settings.languageProfileSummary());
    language->setProperty("hlvSymbol", QStringLiteral("globe"));
    language->setEnabled(false);
    menu->addSeparator();

    QMenu* positions =
        menu->addMenu(symbolImage("rectangle.inset.filled"), QStringLiteral("Indicator Position"));
    positions->menuAction()->setProperty("hlvSymbol", QStringLiteral("rectangle.inset.filled"));
    const std::pair<const char*, OverlayPosition> choices[] = {
        {"12 o\u2019clock", OverlayPosition::top},
        {"3 o\u2019clock", OverlayPosition::right},
        {"6 o\u2019clock", OverlayPosition::bottom},
        {"9 o\u2019clock", OverlayPosition::left},
    };
    for (const auto& [title, value] : choices) {
        QAction* item = positions->addAction(QString::fromUtf8(title));
        // The raw value travels with the item as a string and is parsed again by changePosition().
        item->setData(rawValue(value));
        item->setCheckable(true);
        item->setChecked(m_settings.overlayPosition() == value);
        connect(item, &QAction::triggered, menu.get(), [self, item] {
            if (self)
                self->changePosition(item->data().toString());
        });
    }
    menu->addSeparator();
    addItem(*menu, QStringLiteral("Settings\u2026"), "gearshape", guarded(&OverlayController::openSettings));
    addItem(*menu, QStringLiteral("Quit ") + HLVAppIdentity::displayName(), "power",
            guarded(&OverlayController::quit));
    return menu;
}

void OverlayController::startDictation() {
    if (onToggleDictation)
        onToggleDictation();
}

void OverlayController::toggleSmartLocal() {
    // Flips the stored setting rather than reading the item's check mark, so it also works when
    // called without a menu.
    m_settings.setSmartFormatting(!m_settings.smartFormatting());
}

void OverlayController::changePosition(const QString& rawPosition) {
    // A string that names no position changes nothing. The panel itself moves later, through the
    // observer set in the constructor.
    if (const auto value = fromRawValue<OverlayPosition>(rawPosition))
        m_settings.setOverlayPosition(*value);
}

void OverlayController::openSettings() {
    if (onOpenSettings)
        onOpenSettings();
}

void OverlayController::quit() {
    if (onQuit)
        onQuit();
}

} // namespace hlv
