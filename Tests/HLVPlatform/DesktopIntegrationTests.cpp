/*
 * Checks the services built for a Qt platform other than xcb: listening and pasting must report no
 * access and fail when tried, while the pasteboard still stores and returns data.
 */
#include "HLVPlatform/Desktop/DesktopIntegration.h"

#include <QClipboard>
#include <QGuiApplication>

#include <gtest/gtest.h>

using namespace hlv;

namespace {

// Off X11 nothing claims it can paste or listen: every delivery becomes a copy.
TEST(DesktopIntegration, OffX11NothingCanBePasted) {
    // An assertion rather than an expectation, because on xcb the refusals below need not hold and
    // the test must stop.
    ASSERT_NE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    auto desktop = DesktopIntegration::create(QGuiApplication::clipboard());
    EXPECT_FALSE(desktop.isSupported());
    EXPECT_EQ(desktop.workspace->frontmostApplication(), std::nullopt);
    EXPECT_FALSE(desktop.pasteEventPoster->hasPostEventAccess());
    EXPECT_FALSE(desktop.pasteEventPoster->canCreatePasteEvents());
    EXPECT_FALSE(desktop.pasteEventPoster->postPaste(RunningApplication{42, QStringLiteral("x"), 1}));
    EXPECT_FALSE(desktop.keyEventTap->hasListenAccess());
    EXPECT_FALSE(desktop.keyEventTap->create([](const KeyboardEvent&) {}));
    // The pasteboard must keep working here, since a copy is what remains when pasting is refused.
    desktop.pasteboard->clearContents();
    desktop.pasteboard->writeItems({PasteboardItem{{{QStringLiteral("text/plain"), "kept"}}}});
    EXPECT_EQ(desktop.pasteboard->dataForType(QStringLiteral("text/plain")), QByteArray("kept"));
}

} // namespace
