#include "HLVPlatform/Desktop/DesktopIntegration.h"

#include "HLVPlatform/Events/X11LoneModifierMask.h"
#include "HLVPlatform/Events/X11PasteEventPoster.h"
#include "HLVPlatform/Keyboard/XInput2KeyEventTap.h"
#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Pasteboard/InMemoryPasteboard.h"
#include "HLVPlatform/Pasteboard/X11Pasteboard.h"
#include "HLVPlatform/Workspace/X11WindowPing.h"
#include "HLVPlatform/Workspace/X11Workspace.h"
#include "HLVPlatform/X11/X11Connection.h"

#include <QGuiApplication>

#include <X11/Xlib.h>

#include <unistd.h>

namespace hlv {

namespace {

// With no front application to offer, it reports whichever application it is asked about as
// terminated, so nothing waits for one or tries to paste into it. The process id is still the real
// one.
class UnsupportedWorkspace final : public Workspace {
public:
    std::optional<RunningApplication> frontmostApplication() override { return std::nullopt; }
    qint64 ownProcessIdentifier() const override { return static_cast<qint64>(::getpid()); }
    bool isTerminated(const RunningApplication&) override { return true; }
    void activate(const RunningApplication&) override {}
    QString windowTitle(const RunningApplication&) override { return {}; }
};

// Each query and postPaste itself answer false, so a caller that skips the access checks still
// learns that no paste was posted.
class UnsupportedPasteEventPoster final : public PasteEventPoster {
public:
    bool hasPostEventAccess() override { return false; }
    bool isSecureEventInputEnabled() override { return false; }
    bool canCreatePasteEvents() override { return false; }
    bool postPaste(const RunningApplication&) override { return false; }
};

// create drops the handler and returns false, and exists stays false afterwards, so enable and
// remove have nothing to act on.
class UnsupportedKeyEventTap final : public KeyEventTap {
public:
    bool hasListenAccess() override { return false; }
    bool create(Handler) override { return false; }
    bool exists() const override { return false; }
    void enable() override {}
    void remove() override {}
};

} // namespace

DesktopIntegration DesktopIntegration::create(QClipboard* clipboard) {
    DesktopIntegration desktop;
    // Made before the choice below, so it is set in both outcomes and the poster, the tap and the
    // modifier mask can be handed the same object.
    desktop.ownKeyEvents = std::make_shared<OwnPostedKeyEvents>();
    // On any other Qt platform no X display is even tried, and the connection stays null.
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        desktop.connection = X11Connection::open();
    if (desktop.connection && clipboard) {
        desktop.pasteboard = std::make_unique<X11Pasteboard>(desktop.connection, clipboard);
        desktop.primarySelection =
            std::make_unique<X11Pasteboard>(desktop.connection, clipboard, QClipboard::Selection);
        desktop.workspace = std::make_unique<X11Workspace>(desktop.connection);
        desktop.pasteEventPoster =
            std::make_unique<X11PasteEventPoster>(desktop.connection, desktop.ownKeyEvents);
        // The tap reads on a connection of its own, to the same display.
        desktop.keyEventTap = std::make_unique<XInput2KeyEventTap>(
            desktop.ownKeyEvents, QByteArray(DisplayString(desktop.connection->display())));
        desktop.loneModifierMask =
            std::make_unique<X11LoneModifierMask>(desktop.connection, desktop.ownKeyEvents);
        desktop.windowPing = std::make_unique<X11WindowPing>(desktop.connection);
        return desktop;
    }
    desktop.connection.reset();
    Log::warning("desktop",
                 QStringLiteral("desktop_supported=false platform=%1").arg(QGuiApplication::platformName()));
    desktop.pasteboard = std::make_unique<InMemoryPasteboard>();
    desktop.primarySelection = std::make_unique<InMemoryPasteboard>();
    desktop.workspace = std::make_unique<UnsupportedWorkspace>();
    desktop.pasteEventPoster = std::make_unique<UnsupportedPasteEventPoster>();
    desktop.keyEventTap = std::make_unique<UnsupportedKeyEventTap>();
    // loneModifierMask and windowPing are left null here.
    return desktop;
}

} // namespace hlv
