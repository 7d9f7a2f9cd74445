#include "HLVPlatform/Desktop/DesktopIntegration.h"

#include "HLVPlatform/Events/X11PasteEventPoster.h"
#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Pasteboard/InMemoryPasteboard.h"
#include "HLVPlatform/Pasteboard/X11Pasteboard.h"
#include "HLVPlatform/Workspace/X11Workspace.h"
#include "HLVPlatform/X11/X11Connection.h"

#include <QGuiApplication>

#include <unistd.h>

namespace hlv {

namespace {

class UnsupportedWorkspace final : public Workspace {
public:
    std::optional<RunningApplication> frontmostApplication() override { return std::nullopt; }
    qint64 ownProcessIdentifier() const override { return static_cast<qint64>(::getpid()); }
    bool isTerminated(const RunningApplication&) override { return true; }
    void activate(const RunningApplication&) override {}
};

class UnsupportedPasteEventPoster final : public PasteEventPoster {
public:
    bool hasPostEventAccess() override { return false; }
    bool isSecureEventInputEnabled() override { return false; }
    bool canCreatePasteEvents() override { return false; }
    bool postPaste(const RunningApplication&) override { return false; }
};

} // namespace

DesktopIntegration DesktopIntegration::create(QClipboard* clipboard) {
    DesktopIntegration desktop;
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        desktop.connection = X11Connection::open();
    if (desktop.connection && clipboard) {
        desktop.pasteboard = std::make_unique<X11Pasteboard>(desktop.connection, clipboard);
        desktop.workspace = std::make_unique<X11Workspace>(desktop.connection);
        desktop.pasteEventPoster = std::make_unique<X11PasteEventPoster>(desktop.connection);
        return desktop;
    }
    desktop.connection.reset();
    Log::warning("desktop",
                 QStringLiteral("desktop_supported=false platform=%1").arg(QGuiApplication::platformName()));
    desktop.pasteboard = std::make_unique<InMemoryPasteboard>();
    desktop.workspace = std::make_unique<UnsupportedWorkspace>();
    desktop.pasteEventPoster = std::make_unique<UnsupportedPasteEventPoster>();
    return desktop;
}

} // namespace hlv
