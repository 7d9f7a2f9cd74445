/*
 * Checks how SettingsWindowHost answers presentSettings(). If an openSettingsAction is set, that
 * runs and no page is made; if the application already has a settings window, that one is raised;
 * otherwise the host builds a window around a page from its factory and keeps it for later calls.
 * The search covers windows the host was not given, so a settings window left over from one test
 * could be picked up by another. Tests that check the window title set up an IdentityBundle first,
 * which supplies the name in it.
 */
#include "../Core/IdentityBundle.h"
#include "HLVPrototype/Shell/Windows/SettingsWindowHost.h"
#include "TestSupport/TestHelpers.h"

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QWidget>

#include <gtest/gtest.h>

using namespace hlv;
using namespace hlv::test;

namespace {

// Counts the pages it makes; each page may ask for a minimum width.
struct PageFactory {
    int made = 0;
    int minimumWidth = 0;
    // The returned function holds a pointer to this object, so the object must outlive the host.
    // The tests declare it before the host for that reason. minimumWidth is read when a page is
    // made, not when factory() is called.
    SettingsWindowHost::PageFactory factory() {
        return [this] {
            ++made;
            auto page = std::make_unique<QWidget>();
            page->setObjectName(QStringLiteral("testSettingsPage"));
            page->setMinimumWidth(minimumWidth);
            return page;
        };
    }
};

} // namespace

TEST(SettingsWindowHost, FindsAWindowBySettingsInTitleOrName) {
    // child comes last so that it is destroyed before its parent. In the other order the parent
    // would try to delete an object on the stack.
    QWidget other, titled, named, child(&other);
    other.setWindowTitle(QStringLiteral("Welcome"));
    titled.setWindowTitle(QStringLiteral("Halvane SETTINGS"));
    named.setObjectName(QStringLiteral("mySettingsWindow"));
    child.setWindowTitle(QStringLiteral("settings"));
    // Both later entries match, and the first in the list wins. Case does not matter: SETTINGS in
    // a title and Settings inside an object name are both found.
    EXPECT_EQ(findSettingsWindow({&other, &titled, &named}), &titled);
    EXPECT_EQ(findSettingsWindow({&other, &named}), &named);
    EXPECT_EQ(findSettingsWindow({&other, &child}), nullptr); // not a window
    EXPECT_EQ(findSettingsWindow({&other, nullptr}), nullptr);
    EXPECT_EQ(findSettingsWindow({}), nullptr);
}

TEST(SettingsWindowHost, BuildsTheHostedWindowOnceAndRaisesItAgain) {
    IdentityBundle bundle(IdentityBundle::namedInfo());
    PageFactory pages;
    SettingsWindowHost host(pages.factory());
    host.presentSettings();
    QWidget* window = host.hostedSettingsWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(pages.made, 1);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Halvane 7 Settings"));
    EXPECT_EQ(window->size(), QSize(760, 580));
    EXPECT_EQ(window->minimumSize(), QSize(700, 520));
    EXPECT_NE(window->findChild<QWidget*>(QStringLiteral("testSettingsPage")), nullptr);
    // The check is skipped when there is no screen. One pixel of tolerance allows for the halving
    // of odd sizes in whole numbers.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QPoint centre = screen->availableGeometry().center();
        EXPECT_LE(std::abs(window->frameGeometry().center().x() - centre.x()), 1);
        EXPECT_LE(std::abs(window->frameGeometry().center().y() - centre.y()), 1);
    }

    window->close(); // only hidden
    EXPECT_FALSE(window->isVisible());
    host.presentSettings();
    // The same pointer and an unchanged page count show that closing did not delete the window, so
    // whatever the page holds survives until it is presented again.
    EXPECT_EQ(host.hostedSettingsWindow(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(pages.made, 1);
}

TEST(SettingsWindowHost, AMinimisedSettingsWindowComesBackWhereTheUserLeftIt) {
    IdentityBundle bundle(IdentityBundle::namedInfo());
    // Runs once with the window the host builds and once with a window it finds, since both must
    // be restored in the same way.
    for (const bool hosted : {true, false}) {
        SCOPED_TRACE(hosted);
        PageFactory pages;
        SettingsWindowHost host(pages.factory());
        // Another settings window the host finds and raises instead.
        std::unique_ptr<QWidget> other;
        if (!hosted) {
            other = std::make_unique<QWidget>();
            other->setWindowTitle(QStringLiteral("Halvane settings"));
        }
        host.presentSettings();
        QWidget* window = hosted ? host.hostedSettingsWindow() : other.get();
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(window->isVisible());
        const QPoint placed(37, 41);
        // Moved away from the centre before minimising, so a host that centred the window again on
        // the second call would fail the position check.
        window->move(placed);
        window->showMinimized();
        ASSERT_TRUE(window->isMinimized());

        host.presentSettings();
        EXPECT_FALSE(window->isMinimized());
        EXPECT_FALSE(window->windowState() & Qt::WindowMinimized);
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(window->pos(), placed);
        window->close();
    }
}

TEST(SettingsWindowHost, NeverNarrowerThanThePage) {
    IdentityBundle bundle(IdentityBundle::namedInfo());
    PageFactory pages;
    // Wider than both the usual minimum of 700 and the usual width of 760, so the page's demand
    // has to raise the two of them.
    pages.minimumWidth = 900;
    SettingsWindowHost host(pages.factory());
    host.presentSettings();
    ASSERT_NE(host.hostedSettingsWindow(), nullptr);
    EXPECT_GE(host.hostedSettingsWindow()->minimumWidth(), 900);
    EXPECT_GE(host.hostedSettingsWindow()->width(), 900);
    host.hostedSettingsWindow()->close();
}

TEST(SettingsWindowHost, WithoutAPageFactoryNothingHappens) {
    // The braces matter: with parentheses this line would declare a function named host instead of
    // creating an object.
    SettingsWindowHost host{SettingsWindowHost::PageFactory()};
    // Comparing the number of top-level widgets also catches a window that was created but not
    // reported by hostedSettingsWindow().
    const auto before = QApplication::topLevelWidgets().size();
    host.presentSettings();
    EXPECT_EQ(host.hostedSettingsWindow(), nullptr);
    EXPECT_EQ(QApplication::topLevelWidgets().size(), before);
}

TEST(SettingsWindowHost, AnExistingSettingsWindowIsRaisedInstead) {
    PageFactory pages;
    SettingsWindowHost host(pages.factory());
    QWidget existing;
    existing.setWindowTitle(QStringLiteral("Preferences and settings"));
    host.presentSettings();
    // The window had not been shown before, so raising it includes making it visible.
    EXPECT_TRUE(existing.isVisible());
    EXPECT_EQ(host.hostedSettingsWindow(), nullptr);
    EXPECT_EQ(pages.made, 0);
}

TEST(SettingsWindowHost, TheOpenSettingsActionRunsFirst) {
    PageFactory pages;
    SettingsWindowHost host(pages.factory());
    int runs = 0;
    // Setting the action is enough to keep the host from calling its page factory, as the two
    // checks after the count confirm.
    host.openSettingsAction = [&] { ++runs; };
    host.presentSettings();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(pages.made, 0);
    EXPECT_EQ(host.hostedSettingsWindow(), nullptr);
}

TEST(SettingsWindowHost, PlaceholderPageNamesTheSettings) {
    IdentityBundle bundle(IdentityBundle::namedInfo());
    // Passes the host's own placeholder function as the factory. Its title label must carry the
    // same text as a hosted window's title.
    SettingsWindowHost host(&SettingsWindowHost::makePlaceholderPage);
    host.presentSettings();
    ASSERT_NE(host.hostedSettingsWindow(), nullptr);
    auto* title = host.hostedSettingsWindow()->findChild<QLabel*>(QStringLiteral("settingsPlaceholderTitle"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), QStringLiteral("Halvane 7 Settings"));
    host.hostedSettingsWindow()->close();
}
