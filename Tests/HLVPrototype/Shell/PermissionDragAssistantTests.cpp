/*
 * Exercises the floating permission panel: where it sits, what it says, when it is created, kept,
 * replaced or dropped, and how its tile turns mouse movement into a drag. A test builds a
 * temporary bundle, hands its root to the assistant and calls show with a destination; panel, tile
 * and destination then expose the resulting state. No system drag is run, because a replaced
 * session starter records what would have been dragged. The last test renders both panels to image
 * files and checks that their parts do not overlap.
 */
#include "../Core/IdentityBundle.h"
#include "HLVPrototype/Shell/Tabs/Permissions/PermissionApplicationDragView.h"
#include "HLVPrototype/Shell/Tabs/Permissions/PermissionDragAssistant.h"
#include "TestSupport/TestHelpers.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QUrl>

#include <gtest/gtest.h>

using namespace hlv;
using namespace hlv::test;

namespace {

// Returns a marker text instead of dereferencing null, so a label that was renamed or removed
// fails the comparison with a readable message and does not crash the test run.
QString labelText(QWidget* panel, const char* name) {
    auto* label = panel->findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<missing>");
}

// What the replaced session starter saw for one drag. The test keeps the end callback and calls it
// itself, which lets it decide when the tile learns that the drag is over.
struct Session {
    QList<QUrl> urls;
    QSize imageSize;
    QPoint hotSpot;
    std::function<void()> end;
};

// Delivers the event synchronously, so its effects can be checked on the next line. The
// held-buttons argument is empty for a release and the left button otherwise; a move without a
// held button would look like hovering. sendEvent does not take ownership, so the event may live
// on the stack.
void sendMouse(QWidget* widget, QEvent::Type type, QPoint at) {
    QMouseEvent event(type, QPointF(at), widget->mapToGlobal(QPointF(at)), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

} // namespace

// The panel keeps 28 pixels from the right edge and 44 from the bottom of the visible rectangle.
// The rectangle's own origin has to be added: with the area starting at y = 32, the second case
// gives x = 1440 - 380 - 28 = 1032 and y = 32 + 868 - 270 - 44 = 586. The third case does the same
// for a screen that begins at x = 1920.
TEST(PermissionDragAssistant, PanelSitsInTheLowerRightOfTheUsableArea) {
    const struct {
        QRect visible;
        QSize size;
        QPoint origin;
    } cases[] = {
        {QRect(0, 0, 1920, 1080), QSize(380, 244), QPoint(1920 - 380 - 28, 1080 - 244 - 44)},
        {QRect(0, 32, 1440, 868), QSize(380, 270), QPoint(1440 - 380 - 28, 32 + 868 - 270 - 44)},
        {QRect(1920, 0, 1280, 1024), QSize(380, 244), QPoint(1920 + 1280 - 380 - 28, 1024 - 244 - 44)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PermissionDragAssistant::panelOrigin(c.visible, c.size), c.origin);
}

TEST(PermissionDragAssistant, ShowsThePanelForItsDestinationWithItsTexts) {
    IdentityBundle bundle(IdentityBundle::namedInfo());
    PermissionDragAssistant assistant(bundle.root());
    assistant.show(PermissionDragDestination::inputMonitoring);
    QWidget* panel = assistant.panel();
    // The assertion ends the test here on null, since the lines below dereference the panel.
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(assistant.destination(), PermissionDragDestination::inputMonitoring);
    EXPECT_EQ(panel->windowTitle(), QStringLiteral("Permission Setup"));
    EXPECT_EQ(panel->size(), QSize(380, 244));
    EXPECT_TRUE(panel->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(labelText(panel, "permissionDragTitle"), QStringLiteral("Add Halvane 7"));
    EXPECT_EQ(labelText(panel, "permissionDragInstruction"),
              QStringLiteral("Drag the installed app below into Input Monitoring, then turn it on."));
    EXPECT_EQ(labelText(panel, "permissionDragHint"),
              QStringLiteral("You can also click + below that list and choose Halvane 7."));
    EXPECT_EQ(labelText(panel, "permissionDragTileName"), QStringLiteral("Halvane 7"));
    EXPECT_EQ(labelText(panel, "permissionDragTileDestination"), QStringLiteral("Drag to Input Monitoring"));
    ASSERT_NE(assistant.tile(), nullptr);
    EXPECT_EQ(assistant.tile()->accessibleName(), QStringLiteral("Drag Halvane 7 to Input Monitoring"));
    EXPECT_EQ(assistant.tile()->height(), 76);
    EXPECT_NE(panel->findChild<QPushButton*>(QStringLiteral("permissionDragDoneButton")), nullptr);
}

TEST(PermissionDragAssistant, SameDestinationKeepsThePanelOtherDestinationReplacesIt) {
    IdentityBundle bundle(IdentityBundle::namedInfo());
    PermissionDragAssistant assistant(bundle.root());
    assistant.show(PermissionDragDestination::accessibility);
    QWidget* first = assistant.panel();
    // Showing the destination that is already visible must leave the same widget in place, so the
    // pointer comparison is valid: the first panel has not been destroyed.
    assistant.show(PermissionDragDestination::accessibility);
    EXPECT_EQ(assistant.panel(), first);
    EXPECT_TRUE(first->isVisible());

    assistant.show(PermissionDragDestination::inputMonitoring);
    EXPECT_NE(assistant.panel(), nullptr);
    EXPECT_EQ(assistant.destination(), PermissionDragDestination::inputMonitoring);
    EXPECT_EQ(labelText(assistant.panel(), "permissionDragTileDestination"),
              QStringLiteral("Drag to Input Monitoring"));
    // Counts visible panels only, so an old panel that is hidden but not yet deleted does not add
    // to the total.
    int panels = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        panels += w->isVisible() && w->objectName() == QStringLiteral("permissionDragPanel");
    EXPECT_EQ(panels, 1); // the accessibility panel is closed
}

// The window's own close button only hides it; the next show builds a fresh panel.
TEST(PermissionDragAssistant, PanelClosedByTheWindowIsRebuiltOnTheNextShow) {
    IdentityBundle bundle(IdentityBundle::namedInfo());
    PermissionDragAssistant assistant(bundle.root());
    assistant.show(PermissionDragDestination::accessibility);
    QWidget* first = assistant.panel();
    first->close();
    // Closing through the window leaves the destination set, so the next show cannot decide from
    // the destination alone that a panel is still on screen; it has to look at the panel's
    // visibility too.
    EXPECT_EQ(assistant.destination(), PermissionDragDestination::accessibility);
    assistant.show(PermissionDragDestination::accessibility);
    // Only presence and visibility are checked. The old pointer is not compared or used after the
    // second show, because that panel may be gone and its address reused.
    ASSERT_NE(assistant.panel(), nullptr);
    EXPECT_TRUE(assistant.panel()->isVisible());
}

TEST(PermissionDragAssistant, DoneClosesAndForgets) {
    IdentityBundle bundle(IdentityBundle::namedInfo());
    PermissionDragAssistant assistant(bundle.root());
    assistant.show(PermissionDragDestination::accessibility);
    // click() runs the connected slots before it returns, so the panel and destination can be
    // checked straight away without pumping events.
    assistant.panel()->findChild<QPushButton*>(QStringLiteral("permissionDragDoneButton"))->click();
    EXPECT_EQ(assistant.panel(), nullptr);
    EXPECT_FALSE(assistant.destination().has_value());
    assistant.close(); // nothing left to close
}

TEST(PermissionDragAssistant, UnbundledBuildShowsNothing) {
    // A null bundle path means there is no app to drag. show then leaves both the panel and the
    // destination unset, as if it had not been called.
    PermissionDragAssistant assistant{QString()};
    assistant.show(PermissionDragDestination::inputMonitoring);
    EXPECT_EQ(assistant.panel(), nullptr);
    EXPECT_FALSE(assistant.destination().has_value());
}

// One session per gesture, carrying the bundle as a file URL with a 64-point image centred
// on the pointer.
TEST(PermissionDragAssistant, TileStartsOneDragSessionPerGesture) {
    IdentityBundle bundle(IdentityBundle::namedInfo());
    PermissionDragAssistant assistant(bundle.root());
    assistant.show(PermissionDragDestination::accessibility);
    PermissionApplicationDragView* tile = assistant.tile();
    ASSERT_NE(tile, nullptr);
    std::vector<Session> sessions;
    tile->setSessionStarter([&](std::unique_ptr<QMimeData> data, const QPixmap& image, QPoint hotSpot,
                                std::function<void()> end) {
        // The URLs and the image size are copied out here because the mime data is destroyed when
        // this lambda returns.
        sessions.push_back({data->urls(), image.size(), hotSpot, std::move(end)});
    });
    // The first move is already 10 pixels from the press; the two that follow belong to the same
    // gesture and must not start further sessions while the first one is running.
    sendMouse(tile, QEvent::MouseButtonPress, QPoint(30, 30));
    sendMouse(tile, QEvent::MouseMove, QPoint(40, 30));
    sendMouse(tile, QEvent::MouseMove, QPoint(60, 35));
    sendMouse(tile, QEvent::MouseMove, QPoint(90, 40));
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].urls, QList<QUrl>({QUrl::fromLocalFile(bundle.root())}));
    EXPECT_TRUE(sessions[0].urls[0].isLocalFile());
    EXPECT_EQ(sessions[0].imageSize, QSize(64, 64));
    EXPECT_EQ(sessions[0].hotSpot, QPoint(32, 32));
    EXPECT_TRUE(tile->isDragging());

    sessions[0].end();
    EXPECT_FALSE(tile->isDragging());
    // Once the end has been reported, another move starts a second session even without a new
    // press. The button still counts as held, and the pointer is 65 pixels from where it went
    // down.
    sendMouse(tile, QEvent::MouseMove, QPoint(95, 40));
    EXPECT_EQ(sessions.size(), 2u);
    // A new press starts a new gesture even while the old session has not reported its end.
    sendMouse(tile, QEvent::MouseButtonPress, QPoint(30, 30));
    // The second session's end is not called, yet the press resets the tile, and this single
    // 10-pixel move is enough to start the third.
    sendMouse(tile, QEvent::MouseMove, QPoint(40, 30));
    EXPECT_EQ(sessions.size(), 3u);
}

// Pictures of both panels for a person to look at.
TEST(PermissionDragAssistant, WritesAScreenshotPerDestination) {
    IdentityBundle bundle(IdentityBundle::namedInfo());
    const QString folder = QStringLiteral(HLV_BINARY_DIR) + "/screenshots";
    ASSERT_TRUE(QDir().mkpath(folder));
    const std::pair<const char*, PermissionDragDestination> destinations[] = {
        {"accessibility", PermissionDragDestination::accessibility},
        {"input-monitoring", PermissionDragDestination::inputMonitoring},
    };
    for (const auto& [name, destination] : destinations) {
        PermissionDragAssistant assistant(bundle.root());
        assistant.show(destination);
        QWidget* panel = assistant.panel();
        ASSERT_NE(panel, nullptr);
        constexpr int scale = 2;
        // Twice the panel's size in each direction, so a 380 by 244 panel becomes a 760 by 488
        // image. The painter is scaled by the same factor to fill it.
        QImage image(panel->size() * scale, QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds uninitialised pixels, so it is filled before anything is drawn.
        image.fill(panel->palette().color(QPalette::Window));
        {
            // The inner scope ends the painter before the image is saved; a painter must not
            // outlive its work on the image.
            QPainter painter(&image);
            painter.scale(scale, scale);
            panel->render(&painter, QPoint(), QRegion(),
                          QWidget::DrawChildren | QWidget::DrawWindowBackground);
        }
        const QString path = folder + "/drag-panel-" + name + ".png";
        ASSERT_TRUE(image.save(path)) << path.toStdString();
        // Nothing spills out of the panel: the hint ends above the button, which fits.
        auto* hint = panel->findChild<QLabel*>(QStringLiteral("permissionDragHint"));
        auto* done = panel->findChild<QPushButton*>(QStringLiteral("permissionDragDoneButton"));
        // Geometry is relative to the parent widget, so these comparisons need the hint, the
        // button and the tile to share one coordinate origin. QRect::bottom() is top + height - 1,
        // the last row inside the widget.
        EXPECT_LE(hint->geometry().bottom(), done->geometry().top());
        EXPECT_LE(done->geometry().bottom(), panel->height());
        EXPECT_GE(done->geometry().top(), assistant.tile()->geometry().bottom());
    }
}
