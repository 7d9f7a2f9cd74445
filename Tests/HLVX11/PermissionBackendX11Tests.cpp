#include "HLVPlatform/Events/OwnPostedKeyEvents.h"
#include "HLVPlatform/Events/RecordingPasteEventPoster.h"
#include "HLVPlatform/Events/X11PasteEventPoster.h"
#include "HLVPlatform/Keyboard/XInput2KeyEventTap.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVPlatform/X11/X11Connection.h"
#include "HLVPrototype/Dictation/Hotkey/HotkeyService.h"
#include "HLVPrototype/Shell/Services/LinuxPermissionBackend.h"
#include "HLVPrototype/Shell/Services/PermissionDragDestination.h"
#include "HLVPrototype/Shell/Services/PermissionPlatform.h"
#include "HLVPrototype/Shell/Services/PermissionService.h"

#include <QAudioDevice>
#include <QMediaDevices>

#include <gtest/gtest.h>

using namespace hlv;

namespace {

struct NoDrag final : PermissionDragPresenter {
    std::optional<PermissionDragDestination> destination() const override { return std::nullopt; }
    void show(PermissionDragDestination) override {}
    void close() override {}
};
struct NoPages final : PrivacyPageOpener {
    bool canOpen() const override { return false; }
    void open(const QString&) override {}
};
struct NoRevealer final : FileRevealer {
    void reveal(const QString&) override {}
};
struct NoAlerts final : AlertPresenter {
    int present(const QString&, const QString&, const QStringList&) override { return -1; }
};
struct WritableLocation final : InstallLocation {
    QString bundlePath() const override { return QStringLiteral("/opt/Halvane"); }
    QString temporaryFolder() const override { return QStringLiteral("/tmp"); }
};

} // namespace

// On the test X server both extensions exist, so both keyboard permissions read as granted,
// and the shortcut service hears of it once at start-up.
TEST(LinuxPermissionBackend, ReadsXInput2AndXTestFromTheDisplay) {
    auto connection = X11Connection::open();
    ASSERT_NE(connection, nullptr);
    const auto own = std::make_shared<OwnPostedKeyEvents>();
    XInput2KeyEventTap tap(own, QByteArray());
    X11PasteEventPoster poster(connection, own);
    LinuxPermissionBackend backend(tap, poster);
    EXPECT_TRUE(backend.listenEventAccess());
    EXPECT_TRUE(backend.postEventAccess());
    const bool hasInput = !QMediaDevices::audioInputs().isEmpty();
    EXPECT_EQ(backend.microphoneAuthorizationStatus(), hasInput ? 3 : 0);

    VirtualScheduler scheduler;
    NotificationCenter center;
    int notifications = 0;
    auto token = center.addObserver(QString::fromLatin1(hlvInputMonitoringDidChange),
                                    [&](const Notification&) { ++notifications; });
    NoDrag drag;
    NoPages pages;
    NoRevealer revealer;
    NoAlerts alerts;
    WritableLocation location;
    PermissionService service({backend, scheduler, center, drag, pages, revealer, alerts, location});
    EXPECT_TRUE(service.inputMonitoringGranted());
    EXPECT_TRUE(service.accessibilityGranted());
    EXPECT_EQ(notifications, 1);
}

// A display that cannot be opened gives no listen access; a poster without access none to post.
TEST(LinuxPermissionBackend, MissingFacilitiesReadAsNotGranted) {
    XInput2KeyEventTap tap(std::make_shared<OwnPostedKeyEvents>(), QByteArrayLiteral(":987"));
    RecordingPasteEventPoster poster;
    poster.postEventAccess = false;
    LinuxPermissionBackend backend(tap, poster);
    EXPECT_FALSE(backend.listenEventAccess());
    EXPECT_FALSE(backend.postEventAccess());
}
