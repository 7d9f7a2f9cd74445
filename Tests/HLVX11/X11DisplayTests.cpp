#include <QGuiApplication>

#include <gtest/gtest.h>

// After gtest: Xlib defines None, which gtest uses as a name.
#include <X11/Xlib.h>

// The fixture's X server is there and Qt runs on it.
TEST(X11Display, TestServerIsReachable) {
    EXPECT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XCloseDisplay(display);
}
