/*
 * Draws the tile and turns a mouse drag on it into a drag session that carries the application's
 * path as a file URL. The constructor creates the child labels and places them by hand, and a
 * resize places them again. A press clears m_dragging; the next move sets it, packs the data and
 * the image and passes them to m_starter. The callback handed along clears the flag when the
 * session ends, so both the press and the callback make the tile ready for another drag.
 */
#include "HLVPrototype/Shell/Tabs/Permissions/PermissionApplicationDragView.h"

#include "HLVPrototype/Core/HLVAppIdentity.h"

#include <QApplication>
#include <QDrag>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QUrl>
#include <algorithm>

namespace hlv {

namespace {
constexpr int cornerRadius = 12;
constexpr int handSize = 24;

QColor secondaryTextColour(const QPalette& palette) {
    QColor colour = palette.color(QPalette::WindowText);
    colour.setAlphaF(0.55f);
    return colour;
}

// The QDrag is created on the heap because Qt deletes it itself after the drag, and setMimeData
// takes over the data, hence the release(). exec() returns when the drop or the cancel has
// happened, so sessionEnded runs after the whole session. By then the source widget may be gone,
// and nothing after exec() touches it.
void runDrag(QWidget* source, std::unique_ptr<QMimeData> data, const QPixmap& image, QPoint hotSpot,
             const std::function<void()>& sessionEnded) {
    auto* drag = new QDrag(source);
    drag->setMimeData(data.release());
    drag->setPixmap(image);
    drag->setHotSpot(hotSpot);
    drag->exec(Qt::CopyAction, Qt::CopyAction);
    sessionEnded();
}
} // namespace

// The icon is asked for at twice its shown size, 100 pixels for the 50 pixel label, so that the
// label and the 64 pixel drag image are both scaled from the same larger pixmap.
PermissionApplicationDragView::PermissionApplicationDragView(const QString& applicationPath,
                                                             PermissionDragDestination destination,
                                                             QWidget* parent)
    : QWidget(parent), m_applicationPath(applicationPath),
      m_icon(applicationIcon(applicationPath, iconSize * 2)) {
    setObjectName(QStringLiteral("permissionDragTile"));
    setFixedHeight(tileHeight);
    const QString name = HLVAppIdentity::displayName();

    m_iconLabel = new QLabel(this);
    m_iconLabel->setObjectName(QStringLiteral("permissionDragTileIcon"));
    m_iconLabel->setPixmap(m_icon.scaled(iconSize, iconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    m_iconLabel->setAlignment(Qt::AlignCenter);

    m_nameLabel = new QLabel(name, this);
    m_nameLabel->setObjectName(QStringLiteral("permissionDragTileName"));
    QFont nameFont = font();
    nameFont.setPixelSize(14);
    nameFont.setWeight(QFont::DemiBold);
    m_nameLabel->setFont(nameFont);

    m_destinationLabel = new QLabel(QStringLiteral("Drag to ") + pageName(destination), this);
    m_destinationLabel->setObjectName(QStringLiteral("permissionDragTileDestination"));
    QFont destinationFont = font();
    destinationFont.setPixelSize(12);
    m_destinationLabel->setFont(destinationFont);
    QPalette secondary = m_destinationLabel->palette();
    secondary.setColor(QPalette::WindowText, secondaryTextColour(palette()));
    m_destinationLabel->setPalette(secondary);

    // The desktop has no symbol for a dragging hand: the place stays empty, as for a
    // missing symbol.
    m_handLabel = new QLabel(this);
    m_handLabel->setObjectName(QStringLiteral("permissionDragTileHand"));
    m_handLabel->setAccessibleName(QStringLiteral("Drag"));
    m_handLabel->setAlignment(Qt::AlignCenter);
    m_handLabel->setPalette(secondary);

    setAccessibleName(QStringLiteral("Drag ") + name + QStringLiteral(" to ") + pageName(destination));
    setAccessibleDescription(accessibleName());
    setCursor(Qt::OpenHandCursor);
    // The default starter; setSessionStarter can replace it later. Capturing this is fine here
    // because the function is a member of the same widget.
    m_starter = [this](std::unique_ptr<QMimeData> data, const QPixmap& image, QPoint hotSpot,
                       std::function<void()> ended) {
        runDrag(this, std::move(data), image, hotSpot, ended);
    };
    // Needs the labels created above, since it reads their size hints and sets their geometry.
    layoutChildren();
}

// Tries the running application's window icon first, then the theme's generic executable icon, and
// asks the file system's icon provider for the path last. The pixmap can come out smaller than the
// requested size, as QIcon does not enlarge what it has.
QPixmap PermissionApplicationDragView::applicationIcon(const QString& applicationPath, int size) {
    QIcon icon = QApplication::windowIcon();
    if (icon.isNull())
        icon = QIcon::fromTheme(QStringLiteral("application-x-executable"));
    if (icon.isNull())
        icon = QFileIconProvider().icon(QFileInfo(applicationPath));
    return icon.pixmap(size, size);
}

void PermissionApplicationDragView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutChildren();
}

// Works from both edges inwards: icon at the left, hand at the right, the texts in what remains.
// For a width of 336 the hand starts at 336 - 16 - 24 = 296, the text at 12 + 50 + 12 = 74, and
// the text is 296 - 8 - 74 = 214 wide. The fixed height of 76 puts the centre at 38, so the name
// ends at 36 and the destination starts at 40.
void PermissionApplicationDragView::layoutChildren() {
    const int centreY = tileHeight / 2;
    m_iconLabel->setGeometry(12, centreY - iconSize / 2, iconSize, iconSize);
    const int handLeft = width() - 16 - handSize;
    m_handLabel->setGeometry(handLeft, centreY - handSize / 2, handSize, handSize);
    const int textLeft = 12 + iconSize + 12;
    // Below a width of 122 the difference is negative; the labels then get a width of 0.
    const int textWidth = std::max(0, handLeft - 8 - textLeft);
    const int nameHeight = m_nameLabel->sizeHint().height();
    m_nameLabel->setGeometry(textLeft, centreY - 2 - nameHeight, textWidth, nameHeight);
    m_destinationLabel->setGeometry(textLeft, centreY + 2, textWidth,
                                    m_destinationLabel->sizeHint().height());
}

void PermissionApplicationDragView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-pixel inset puts the one-pixel outline on whole pixels inside the widget; on the
    // bare edge half of it would be cut off.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius, cornerRadius);
    painter.fillPath(path, palette().color(QPalette::Base));
    painter.setPen(QPen(palette().color(QPalette::Mid), 1));
    painter.drawPath(path);
}

void PermissionApplicationDragView::mousePressEvent(QMouseEvent* event) {
    m_dragging = false;
    event->accept();
}

void PermissionApplicationDragView::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
    if (m_dragging)
        return;
    // Set before the starter runs: the drag has its own event loop, and a move delivered during it
    // must not start a second session.
    m_dragging = true;
    auto data = std::make_unique<QMimeData>();
    data->setUrls({QUrl::fromLocalFile(m_applicationPath)});
    const QPixmap image =
        m_icon.scaled(dragImageSize, dragImageSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // The image is a square centred on the pointer.
    const QPoint hotSpot(dragImageSize / 2, dragImageSize / 2);
    // The tile can be deleted while the session runs, for example when the panel closes; the
    // guarded pointer is null then and the callback does nothing.
    QPointer<PermissionApplicationDragView> self(this);
    m_starter(std::move(data), image, hotSpot, [self] {
        if (self)
            self->m_dragging = false;
    });
}

} // namespace hlv
