#pragma once

#include "HLVPrototype/Shell/Services/PermissionDragDestination.h"

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <memory>

class QWidget;

namespace hlv {

class PermissionApplicationDragView;

// The small floating panel shown while the user is on the input-monitoring or accessibility
// settings page: it says which list to put the application into and offers a tile to drag
// there. It closes on "Done" or when the permission service sees the permission granted.
// Main thread only.
class PermissionDragAssistant final : public PermissionDragPresenter {
public:
    static constexpr QSize contentSize{380, 244};
    // Distance of the panel from the right and bottom edges of the usable screen area.
    static constexpr int rightMargin = 28;
    static constexpr int bottomMargin = 44;

    // `bundlePath`: the application bundle whose file URL the tile carries; empty when the
    // build runs without a bundle, which shows no panel.
    explicit PermissionDragAssistant(QString bundlePath);
    ~PermissionDragAssistant() override;

    std::optional<PermissionDragDestination> destination() const override { return m_destination; }
    void show(PermissionDragDestination destination) override;
    void close() override;
    // The action of "Done".
    void closeButtonPressed() { close(); }

    QWidget* panel() const { return m_panel.get(); }
    PermissionApplicationDragView* tile() const;

    // The panel's top-left corner in the lower right of a screen's usable area (Qt
    // coordinates: origin top left, y down).
    static QPoint panelOrigin(const QRect& visibleFrame, QSize panelSize);

private:
    std::unique_ptr<QWidget> buildPanel(PermissionDragDestination destination);
    void position(QWidget& panel);

    QString m_bundlePath;
    std::unique_ptr<QWidget> m_panel;
    std::optional<PermissionDragDestination> m_destination;
};

} // namespace hlv
