/*
 * Builds, places and removes the floating panel that holds the drag tile. show() closes the old
 * panel, builds one for the destination and keeps it in m_panel, with the destination beside it in
 * m_destination; close() clears both. A panel is not reused for another destination, because its
 * texts and its tile are fixed when it is built.
 */
#include "HLVPrototype/Shell/Tabs/Permissions/PermissionDragAssistant.h"

#include "HLVPrototype/Core/HLVAppIdentity.h"
#include "HLVPrototype/Shell/Tabs/Permissions/PermissionApplicationDragView.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

namespace hlv {

namespace {
// An alpha below 1 fades the label's own text colour instead of setting a fixed one, so the text
// starts from the current palette in light and dark themes alike.
QLabel* makeLabel(const QString& text, const char* objectName, int pixelSize, QFont::Weight weight,
                  double alpha, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(objectName));
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    label->setFont(font);
    if (alpha < 1.0) {
        QPalette palette = label->palette();
        QColor colour = palette.color(QPalette::WindowText);
        colour.setAlphaF(static_cast<float>(alpha));
        palette.setColor(QPalette::WindowText, colour);
        label->setPalette(palette);
    }
    return label;
}

// At most two lines of a wrapping label.
void limitToTwoLines(QLabel* label) {
    label->setWordWrap(true);
    // The two extra pixels are slack: a line spacing of 16 gives a maximum height of 34.
    label->setMaximumHeight(QFontMetrics(label->font()).lineSpacing() * 2 + 2);
}
} // namespace

PermissionDragAssistant::PermissionDragAssistant(QString bundlePath) : m_bundlePath(std::move(bundlePath)) {}

PermissionDragAssistant::~PermissionDragAssistant() = default;

// The cast relies on the object name, which the tile's constructor sets; another widget in the
// panel with the same name would break it. Null while there is no panel.
PermissionApplicationDragView* PermissionDragAssistant::tile() const {
    // By name: the tile has no meta-object of its own for a typed search.
    return m_panel ? static_cast<PermissionApplicationDragView*>(
                         m_panel->findChild<QWidget*>(QStringLiteral("permissionDragTile")))
                   : nullptr;
}

void PermissionDragAssistant::show(PermissionDragDestination destination) {
    if (m_bundlePath.isEmpty())
        return;
    // Visibility is checked as well because the title bar's close button merely hides the panel:
    // m_panel and m_destination stay set. Asking again for the same destination then falls through
    // and builds a new panel.
    if (m_destination == destination && m_panel && m_panel->isVisible()) {
        m_panel->raise();
        return;
    }
    close();
    m_destination = destination;
    auto panel = buildPanel(destination);
    position(*panel);
    panel->show();
    panel->raise();
    m_panel = std::move(panel);
}

// release() empties m_panel at once, so panel() and tile() return null from here on although the
// widget lives until the event loop deletes it. Without a panel this just clears the destination,
// so it can be called repeatedly.
void PermissionDragAssistant::close() {
    // Deleted later: "Done" closes the panel from inside its own click.
    if (QWidget* panel = m_panel.release()) {
        panel->close();
        panel->deleteLater();
    }
    m_destination.reset();
}

std::unique_ptr<QWidget> PermissionDragAssistant::buildPanel(PermissionDragDestination destination) {
    // A utility window that floats above others and stays up while the settings are in front.
    auto panel =
        std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint |
                                               Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
    panel->setObjectName(QStringLiteral("permissionDragPanel"));
    panel->setWindowTitle(QStringLiteral("Permission Setup"));
    // m_panel owns the widget; if Qt deleted it on closing as well, it would be deleted twice.
    panel->setAttribute(Qt::WA_DeleteOnClose, false);
    // Keeps the keyboard focus in the settings window the user is working in.
    panel->setAttribute(Qt::WA_ShowWithoutActivating, true);
    panel->setFixedSize(contentSize);

    const QString name = HLVAppIdentity::displayName();
    auto* title = makeLabel(QStringLiteral("Add ") + name, "permissionDragTitle", 19, QFont::DemiBold, 1.0,
                            panel.get());
    auto* instruction = makeLabel(QStringLiteral("Drag the installed app below into ") +
                                      pageName(destination) + QStringLiteral(", then turn it on."),
                                  "permissionDragInstruction", 13, QFont::Normal, 0.6, panel.get());
    limitToTwoLines(instruction);
    auto* tile = new PermissionApplicationDragView(m_bundlePath, destination, panel.get());
    auto* hint = makeLabel(QStringLiteral("You can also click + below that list and choose ") + name +
                               QStringLiteral("."),
                           "permissionDragHint", 11, QFont::Normal, 0.45, panel.get());
    limitToTwoLines(hint);
    auto* done = new QPushButton(QStringLiteral("Done"), panel.get());
    done->setObjectName(QStringLiteral("permissionDragDoneButton"));
    // The button is the context object, so the connection ends when the panel and its children are
    // deleted.
    QObject::connect(done, &QPushButton::clicked, done, [this] { closeButtonPressed(); });

    auto* layout = new QVBoxLayout(panel.get());
    layout->setContentsMargins(22, 20, 22, 16);
    layout->setSpacing(0);
    layout->addWidget(title);
    layout->addSpacing(6);
    layout->addWidget(instruction);
    layout->addSpacing(14);
    layout->addWidget(tile);
    layout->addSpacing(10);
    layout->addWidget(hint);
    // Takes the height left over in the fixed-size panel and so keeps "Done" at the bottom.
    layout->addStretch(1);
    layout->addWidget(done, 0, Qt::AlignRight);
    return panel;
}

// For a usable area of 1920 by 1040 at (0, 0) and a panel of 380 by 244, x is 1920 - 380 - 28 =
// 1512 and y is 1040 - 244 - 44 = 752. Adding the frame's own x and y keeps this right on a second
// screen or beside a panel at the left or top.
QPoint PermissionDragAssistant::panelOrigin(const QRect& visibleFrame, QSize panelSize) {
    return {visibleFrame.x() + visibleFrame.width() - panelSize.width() - rightMargin,
            visibleFrame.y() + visibleFrame.height() - panelSize.height() - bottomMargin};
}

void PermissionDragAssistant::position(QWidget& panel) {
    QScreen* screen = nullptr;
    // activeWindow() is null when another application is in front, as it may be with the system
    // settings open; the primary screen is used then.
    if (QWidget* active = QApplication::activeWindow())
        screen = active->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return; // the window system places it
    panel.move(panelOrigin(screen->availableGeometry(), panel.frameGeometry().size()));
}

} // namespace hlv
