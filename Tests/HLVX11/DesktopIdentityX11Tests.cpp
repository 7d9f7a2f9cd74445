// The desktop identity on a real X server, inside this process: what the desktop reads of an
// alert the app shows without a title of its own.
#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPrototype/Shell/Kit/DesktopIdentity.h"
#include "TestSupport/TestHelpers.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QWidget>

#include <gtest/gtest.h>

// After Qt and gtest: Xlib defines None, Bool and others as macros.
#include "WindowProperties.h"

#include <algorithm>

using namespace hlv;

TEST(DesktopIdentityX11, AnUntitledAlertCarriesTheDisplayNameAndTheIcon) {
    Bundle::setMainForTesting(QStringLiteral(HLV_BINARY_DIR "/bundle/Halvane"));
    const QString savedName = QCoreApplication::applicationName();
    DesktopIdentity::apply(Bundle::main());
    {
        QMessageBox alert;
        alert.setText(QStringLiteral("Something happened."));
        alert.show();
        Display* display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        const Window window = alert.winId();
        EXPECT_TRUE(test::pumpUntil([&] { return !test::windowTitle(display, window).isEmpty(); }, 10'000));
        EXPECT_EQ(test::windowTitle(display, window), QStringLiteral("Halvane"));
        const auto icons = test::windowIconSizes(display, window);
        EXPECT_TRUE(
            std::any_of(icons.begin(), icons.end(), [](const auto& size) { return size.first >= 32; }));
        XCloseDisplay(display);
    }
    QGuiApplication::setWindowIcon({});
    QCoreApplication::setApplicationName(savedName);
    Bundle::setMainForTesting(std::nullopt);
}

// A window's title reaches the desktop as the window sets it: the app's name is not added again
// after a title that names it already, nor after any other.
TEST(DesktopIdentityX11, TitlesReachTheDesktopAsSet) {
    Bundle::setMainForTesting(QStringLiteral(HLV_BINARY_DIR "/bundle/Halvane"));
    const QString savedName = QCoreApplication::applicationName();
    DesktopIdentity::apply(Bundle::main());
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    for (const QString& title :
         {test::builtAtRunTime(QStringLiteral("Halvane Settings")), QStringLiteral("Record a shortcut")}) {
        QWidget window;
        window.setWindowTitle(title);
        window.show();
        const Window id = window.winId();
        EXPECT_TRUE(test::pumpUntil([&] { return !test::windowTitle(display, id).isEmpty(); }, 10'000));
        EXPECT_EQ(test::windowTitle(display, id), title);
    }
    XCloseDisplay(display);
    QGuiApplication::setWindowIcon({});
    QCoreApplication::setApplicationName(savedName);
    Bundle::setMainForTesting(std::nullopt);
}
