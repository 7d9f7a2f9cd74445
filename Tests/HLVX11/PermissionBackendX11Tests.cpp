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

// The audio helper's answer about the input devices, given after a tenth of a second.
struct MicrophoneAnswers {
    VirtualScheduler& scheduler;
    AudioInputStatus answer = AudioInputStatus::ready;
    int reads = 0;
    LinuxPermissionBackend::MicrophoneReader reader() {
        return [this]() -> QCoro::Task<AudioInputStatus> {
            ++reads;
            co_await scheduler.sleep(seconds(0.1));
            co_return answer;
        };
    }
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
    VirtualScheduler scheduler;
    MicrophoneAnswers microphone{scheduler};
    LinuxPermissionBackend backend(tap, poster, microphone.reader());
    EXPECT_TRUE(backend.listenEventAccess());
    EXPECT_TRUE(backend.postEventAccess());
    scheduler.advance(seconds(0.1));
    EXPECT_EQ(backend.microphoneAuthorizationStatus(), 3);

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
    LinuxPermissionBackend backend(tap, poster, {});
    EXPECT_FALSE(backend.listenEventAccess());
    EXPECT_FALSE(backend.postEventAccess());
}

// The microphone row tells what the audio helper last found, and a fresh answer that differs
// reaches the permission service at once: a sound server that came back without a source is
// "no microphone", not the "allowed" of before.
TEST(LinuxPermissionBackend, TheMicrophoneIsWhatTheHelperLastFound) {
    XInput2KeyEventTap tap(std::make_shared<OwnPostedKeyEvents>(), QByteArrayLiteral(":987"));
    RecordingPasteEventPoster poster;
    VirtualScheduler scheduler;
    MicrophoneAnswers microphone{scheduler};
    LinuxPermissionBackend backend(tap, poster, microphone.reader());
    NotificationCenter center;
    NoDrag drag;
    NoPages pages;
    NoRevealer revealer;
    NoAlerts alerts;
    WritableLocation location;
    PermissionService service({backend, scheduler, center, drag, pages, revealer, alerts, location});
    scheduler.advance(seconds(0.2));
    ASSERT_TRUE(service.microphoneGranted());

    struct Case {
        AudioInputStatus answer;
        bool granted;
        bool serverMissing = false;
        bool unread = false;
    };
    // A helper that could not be asked tells nothing new; no sound server is told apart from no
    // microphone; a server that did not answer in time leaves the microphone unread, not allowed.
    const Case cases[] = {{AudioInputStatus::noMicrophone, false},
                          {AudioInputStatus::failed, false},
                          {AudioInputStatus::noSoundServer, false, true},
                          {AudioInputStatus::failed, false, true},
                          {AudioInputStatus::noMicrophone, false},
                          {AudioInputStatus::ready, true},
                          {AudioInputStatus::failed, true},
                          {AudioInputStatus::timedOut, false, false, true},
                          {AudioInputStatus::failed, false, false, true},
                          {AudioInputStatus::noSoundServer, false, true},
                          {AudioInputStatus::ready, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.answer));
        microphone.answer = c.answer;
        const int reads = microphone.reads;
        // Any reading asks the helper again, here the settings window's refresh: at once, or
        // once the reading under way is answered, whose answer may predate the refresh.
        service.refresh();
        scheduler.advance(seconds(0.3));
        EXPECT_GT(microphone.reads, reads);
        EXPECT_EQ(service.microphoneGranted(), c.granted);
        EXPECT_EQ(service.microphonePermissionPhase(), c.granted ? MicrophonePermissionPhase::authorized
                                                                 : MicrophonePermissionPhase::notDetermined);
        EXPECT_EQ(service.soundServerMissing(), c.serverMissing);
        EXPECT_EQ(service.microphoneUnread(), c.unread);
    }
    // Asking for the microphone reads it afresh before the service looks again.
    microphone.answer = AudioInputStatus::noMicrophone;
    scheduler.advance(seconds(0.2));
    service.refresh();
    scheduler.advance(seconds(0.2));
    ASSERT_FALSE(service.microphoneGranted());
    microphone.answer = AudioInputStatus::ready;
    auto request = service.requestMicrophone();
    scheduler.advance(seconds(0.2));
    EXPECT_TRUE(service.microphoneGranted());

    // A fresh reading is done once the answer is in, and the service has published it then.
    microphone.answer = AudioInputStatus::noSoundServer;
    bool done = false;
    const auto readAfresh = [&]() -> QCoro::Task<void> {
        co_await service.refreshMicrophone();
        done = true;
    };
    auto reading = readAfresh();
    scheduler.advance(seconds(0.09));
    EXPECT_FALSE(done);
    EXPECT_TRUE(service.microphoneGranted());
    scheduler.advance(seconds(0.01));
    EXPECT_TRUE(done);
    EXPECT_FALSE(service.microphoneGranted());
    EXPECT_TRUE(service.soundServerMissing());
}
