#pragma once

#include "HLVPrototype/Shell/Services/PermissionDragDestination.h"

#include <QPixmap>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QMimeData;

namespace hlv {

// The tile of the drag assistant: the application's icon, name and destination; dragging it
// carries the bundle's file URL, offered for copying. One session per gesture: further
// moves are ignored until the session ends or the mouse goes down again.
class PermissionApplicationDragView final : public QWidget {
public:
    static constexpr int tileHeight = 76;
    static constexpr int iconSize = 50;
    static constexpr int dragImageSize = 64;

    // Starts a drag session; `sessionEnded` must run when it is over. The default runs a
    // QDrag offering the copy operation.
    using SessionStarter = std::function<void(std::unique_ptr<QMimeData> data, const QPixmap& image,
                                              QPoint hotSpot, std::function<void()> sessionEnded)>;

    PermissionApplicationDragView(const QString& applicationPath, PermissionDragDestination destination,
                                  QWidget* parent);

    const QString& applicationPath() const { return m_applicationPath; }
    bool isDragging() const { return m_dragging; }
    void setSessionStarter(SessionStarter starter) { m_starter = std::move(starter); }

    // The icon shown for the application.
    static QPixmap applicationIcon(const QString& applicationPath, int size);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void layoutChildren();

    QString m_applicationPath;
    bool m_dragging = false;
    QPixmap m_icon;
    QLabel* m_iconLabel;
    QLabel* m_nameLabel;
    QLabel* m_destinationLabel;
    QLabel* m_handLabel;
    SessionStarter m_starter;
};

} // namespace hlv
