/*
 * Checks how the permission service reads, requests and follows up microphone, input monitoring
 * and paste access, and how a file manager is asked to show the app. The service runs against
 * fakes and a virtual clock: a test sets the fake platform state, starts the service, triggers an
 * operation, advances time and inspects the recorded calls, opened pages, drag panels and alerts.
 * State must be set before start when the constructor's first reading matters, and a later change
 * is noticed only at the next reading. The revealer tests use a real private D-Bus session
 * instead.
 */
#include "../Core/IdentityBundle.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVPrototype/Dictation/Hotkey/HotkeyService.h"
#include "HLVPrototype/Shell/Services/DesktopPermissionPlatform.h"
#include "HLVPrototype/Shell/Services/PermissionService.h"
#include "ShellFakes.h"
#include "TestSupport/PrivateSessionBus.h"
#include "TestSupport/TestHelpers.h"

#include <QCoroTask>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDir>

#include <gtest/gtest.h>

#include <cmath>

using namespace hlv;
using namespace hlv::test;

namespace {

// Common start of the expected page addresses; the tests append an anchor such as
// Privacy_Microphone.
const QString prefix = QStringLiteral("x-apple.systempreferences:com.apple.preference.security?");

// Joins the fakes, a notification counter and the service under test. The service is declared last
// and is therefore destroyed first, while the fakes it was given and the observer token still
// exist. The observer captures this, so a Rig must stay where it was created.
struct Rig : NamedAppPermissionFakes {
    int inputMonitoringNotifications = 0;
    // Registered while the Rig is built, before start creates the service, so a notification sent
    // from the service's constructor is counted as well.
    ObserverToken token = center.addObserver(QString::fromLatin1(hlvInputMonitoringDidChange),
                                             [this](const Notification&) { ++inputMonitoringNotifications; });
    std::unique_ptr<PermissionService> service;

    // Construction is a separate step because the service reads the platform right away; a test
    // first sets the fakes to the state that reading should find.
    PermissionService& start() {
        service = std::make_unique<PermissionService>(collaborators());
        return *service;
    }
    // Whole nanoseconds, so that steps like 1.49 + 0.01 land exactly on 1.5 s.
    void advance(double s) { scheduler.advance(Duration(std::llround(s * 1e9))); }
    // Each refresh reads the microphone once, together with the other two permissions, so counting
    // that one call counts whole refreshes.
    int refreshes() const { return backend.count(QStringLiteral("readMicrophone")); }
};

// A file manager on the test's own session bus: records each item it is asked to show, and
// refuses once `refuse` is set.
class RecordingFileManager final : public QDBusVirtualObject {
public:
    QList<QStringList> shown;
    bool refuse = false;

    QString introspect(const QString&) const override { return {}; }
    // Returning false tells Qt that the message was not handled here, and Qt then answers the
    // caller with an error itself. The interface carries the same name as the service, so one
    // constant serves for both.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != QLatin1String(FileManagerRevealer::service) ||
            message.member() != QLatin1String("ShowItems"))
            return false;
        // value(0) gives an invalid QVariant when the argument is missing, so such a call would be
        // recorded as an empty list and would not crash.
        shown << message.arguments().value(0).toStringList();
        // A refused call is still recorded above. The caller receives an error reply in place of
        // the empty success reply, which lets a test tell "asked and refused" from "not asked".
        connection.send(refuse ? message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                                          QStringLiteral("no window"))
                               : message.createReply());
        return true;
    }
};

} // namespace

// Platform numbers outside 0 to 3 map to the unknown phase, whether too large or negative. Only 3
// counts as granted.
TEST(PermissionService, MicrophonePhaseFollowsThePlatformStatus) {
    const struct {
        int status;
        MicrophonePermissionPhase phase;
    } cases[] = {
        {0, MicrophonePermissionPhase::notDetermined}, {1, MicrophonePermissionPhase::restricted},
        {2, MicrophonePermissionPhase::denied},        {3, MicrophonePermissionPhase::authorized},
        {4, MicrophonePermissionPhase::unknown},       {-1, MicrophonePermissionPhase::unknown},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.backend.microphoneStatus = c.status;
        PermissionService& service = rig.start();
        EXPECT_EQ(service.microphonePermissionPhase(), c.phase) << c.status;
        EXPECT_EQ(service.microphoneGranted(), c.phase == MicrophonePermissionPhase::authorized) << c.status;
    }
}

TEST(PermissionService, ReadsAllThreeAtConstructionInOrder) {
    Rig rig;
    rig.backend.listen = true;
    PermissionService& service = rig.start();
    // The order is part of the expectation: microphone, listen, post. Later tests compare against
    // the same three names after each refresh.
    EXPECT_EQ(rig.backend.calls, QStringList({"readMicrophone", "readListen", "readPost"}));
    EXPECT_TRUE(service.inputMonitoringGranted());
    EXPECT_FALSE(service.accessibilityGranted());
    EXPECT_FALSE(service.inputMonitoringRequestInProgress());
    EXPECT_FALSE(service.automaticPasteRequestInProgress());
}

// The shortcut service hears of input monitoring once per grant, the first one included.
TEST(PermissionService, InputMonitoringNotificationOncePerGrant) {
    // What counts is a change from missing to granted, with "missing" as the state before the
    // first reading. In the last case the start gives one notification, and each of the two
    // returns after a loss gives another, 3 in total. Repeated true readings add nothing.
    const struct {
        bool listenAtStart;
        std::vector<bool> later;
        int expected;
    } cases[] = {
        {true, {}, 1},
        {true, {true, true}, 1},
        {false, {}, 0},
        {false, {false, true, true}, 1},
        {true, {false, true, false, true}, 3},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.backend.listen = c.listenAtStart;
        PermissionService& service = rig.start();
        for (bool listen : c.later) {
            rig.backend.listen = listen;
            service.refresh();
        }
        EXPECT_EQ(rig.inputMonitoringNotifications, c.expected);
    }
}

TEST(PermissionService, ChangedSignalOnlyWhenAPublishedFieldChanges) {
    Rig rig;
    PermissionService& service = rig.start();
    int changes = 0;
    QObject::connect(&service, &PermissionService::changed, [&] { ++changes; });
    service.refresh();
    EXPECT_EQ(changes, 0);
    rig.backend.post = true;
    service.refresh();
    // At least one signal is required, not exactly one, so a refresh may emit more than once when
    // it publishes a change.
    EXPECT_GE(changes, 1);
    EXPECT_TRUE(service.accessibilityGranted());
}

TEST(PermissionService, RequestsAskThenReadThenFollowUp) {
    Rig rig;
    PermissionService& service = rig.start();
    // Drops the constructor's three readings so that the comparison below sees only what the
    // request did.
    rig.backend.calls.clear();
    service.requestInputMonitoring();
    // The request comes before the readings, so an answer that the system gives at once is already
    // visible in them.
    EXPECT_EQ(rig.backend.calls, QStringList({"requestListen", "readMicrophone", "readListen", "readPost"}));
    EXPECT_TRUE(service.inputMonitoringRequestInProgress());
    EXPECT_FALSE(service.automaticPasteRequestInProgress());

    rig.backend.calls.clear();
    service.requestAutomaticPaste();
    EXPECT_EQ(rig.backend.calls, QStringList({"requestPost", "readMicrophone", "readListen", "readPost"}));
    EXPECT_TRUE(service.automaticPasteRequestInProgress());
    EXPECT_TRUE(rig.pages.opened.isEmpty()); // the pages open only after the delay
}

TEST(PermissionService, MicrophoneRequestByPhase) {
    // Never asked: the system is asked and the answer read back.
    {
        Rig rig;
        // The answer the fake gives when asked, here authorized. It differs from the current
        // status, so the phase can become granted only if the service reads again after asking.
        rig.backend.microphoneAnswer = 3;
        PermissionService& service = rig.start();
        rig.backend.calls.clear();
        await(service.requestMicrophone());
        EXPECT_EQ(rig.backend.calls,
                  QStringList({"requestMicrophone", "readMicrophone", "readListen", "readPost"}));
        EXPECT_TRUE(service.microphoneGranted());
        EXPECT_TRUE(rig.pages.opened.isEmpty());
    }
    // Refused in any way: the microphone page, nothing read again, no drag assistant.
    for (int status : {1, 2, 7}) {
        Rig rig;
        rig.backend.microphoneStatus = status;
        PermissionService& service = rig.start();
        rig.backend.calls.clear();
        await(service.requestMicrophone());
        EXPECT_TRUE(rig.backend.calls.isEmpty()) << status;
        EXPECT_EQ(rig.pages.opened, QStringList({prefix + "Privacy_Microphone"}));
        // Five seconds is well past the 1.95 s at which a follow-up for the other permissions
        // would show its panel.
        rig.advance(5);
        EXPECT_TRUE(rig.drag.shows.empty());
    }
    // Already allowed: nothing at all.
    {
        Rig rig;
        rig.backend.microphoneStatus = 3;
        PermissionService& service = rig.start();
        rig.backend.calls.clear();
        await(service.requestMicrophone());
        EXPECT_TRUE(rig.backend.calls.isEmpty());
        EXPECT_TRUE(rig.pages.opened.isEmpty());
    }
}

TEST(PermissionService, OpenMicrophoneSettingsOpensOnlyThePage) {
    Rig rig;
    PermissionService& service = rig.start();
    rig.backend.calls.clear();
    service.openMicrophoneSettings();
    rig.advance(5);
    EXPECT_EQ(rig.pages.opened, QStringList({prefix + "Privacy_Microphone"}));
    EXPECT_TRUE(rig.backend.calls.isEmpty());
    EXPECT_TRUE(rig.drag.shows.empty());
}

// From a removable medium every request shows the same alert and changes nothing.
TEST(PermissionService, DiskImageRefusesEveryRequestWithTheMoveAlert) {
    const std::function<void(PermissionService&)> operations[] = {
        [](PermissionService& s) { await(s.requestMicrophone()); },
        [](PermissionService& s) { s.openMicrophoneSettings(); },
        [](PermissionService& s) { s.requestInputMonitoring(); },
        [](PermissionService& s) { s.openInputMonitoringSettings(); },
        [](PermissionService& s) { s.requestAutomaticPaste(); },
        [](PermissionService& s) { s.openAccessibilitySettings(); },
    };
    int index = 0;
    // Each operation runs once per alert button: answer 0 is "Show in Files" and reveals the
    // bundle, answer 1 is "Cancel" and reveals nothing.
    for (const auto& operation : operations) {
        for (int answer : {0, 1}) {
            Rig rig;
            rig.location.path = QStringLiteral("/media/user/Halvane");
            // The microphone request gets status 0, the phase in which it would otherwise ask the
            // system; the other operations run with a denied microphone.
            rig.backend.microphoneStatus = index == 0 ? 0 : 2;
            rig.alerts.answer = answer;
            PermissionService& service = rig.start();
            rig.backend.calls.clear();
            operation(service);
            // A follow-up takes 31.5 s, so after 40 s one started by mistake would have left calls
            // or opened pages behind.
            rig.advance(40);
            ASSERT_EQ(rig.alerts.alerts.size(), 1u) << index;
            const auto& alert = rig.alerts.alerts[0];
            EXPECT_EQ(alert.message, QStringLiteral("Move Halvane 7 to a folder on this computer first"));
            EXPECT_EQ(
                alert.informativeText,
                QStringLiteral("The app is running from a temporary or removable place that can go away "
                               "at any time. Copy the app to a folder on this computer, launch that "
                               "installed copy, then allow access."));
            EXPECT_EQ(alert.buttons, QStringList({"Show in Files", "Cancel"}));
            EXPECT_TRUE(rig.backend.calls.isEmpty()) << index;
            EXPECT_TRUE(rig.pages.opened.isEmpty()) << index;
            EXPECT_FALSE(service.inputMonitoringRequestInProgress());
            EXPECT_FALSE(service.automaticPasteRequestInProgress());
            EXPECT_EQ(rig.revealer.revealed,
                      answer == 0 ? QStringList({"/media/user/Halvane"}) : QStringList())
                << index;
        }
        ++index;
    }
}

// Temporary or removable places count; a normal install does, read-only or not.
TEST(PermissionService, DiskImageRule) {
    // A path counts when it lies below one of the removable roots or below the temporary folder,
    // compared by whole components after cleaning. So /mediafiles does not match /media, /media
    // itself is not below /media, and /media/../Halvane becomes /Halvane. An empty temporary
    // folder or "/" must be ignored, as it would otherwise contain each absolute path.
    const struct {
        const char* path;
        const char* temporary;
        bool expected;
    } cases[] = {
        {"/media/user/Halvane", "/tmp", true},
        {"/run/media/user/disk/Halvane", "/tmp", true},
        {"/tmp/.mount_HalvaneX1/usr", "/tmp", true},            // an AppImage's mount
        {"/var/tmp/user/Halvane", "/var/tmp/user", true},       // TMPDIR elsewhere
        {"/var/tmp/user/../../../media/u/H", "/nowhere", true}, // cleaned first
        {"/opt/Halvane", "/tmp", false},
        {"/usr/lib/halvane", "/tmp", false},
        {"/nix/store/abc-halvane/lib", "/tmp", false},
        {"/home/u/Applications/Halvane", "/tmp", false},
        {"/mediafiles/Halvane", "/tmp", false},
        {"/tmpfiles/Halvane", "/tmp", false},
        {"/media", "/tmp", false},
        {"/media/../Halvane", "/tmp", false},
        {"/opt/Halvane", "", false},
        {"/opt/Halvane", "/", false},
        {"", "/tmp", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PermissionService::isRunningFromDiskImage(QString::fromLatin1(c.path),
                                                            QString::fromLatin1(c.temporary)),
                  c.expected)
            << c.path << " " << c.temporary;

    // The location is asked again at each call and not stored at construction: changing the path,
    // and later the temporary folder to /opt, changes the answer of the same service.
    Rig rig;
    rig.location.path = QStringLiteral("/run/media/disk/Halvane");
    EXPECT_TRUE(rig.start().isRunningFromDiskImage());
    rig.location.path = QStringLiteral("/opt/Halvane");
    EXPECT_FALSE(rig.service->isRunningFromDiskImage());
    rig.location.temporary = QStringLiteral("/opt");
    EXPECT_TRUE(rig.service->isRunningFromDiskImage());
}

TEST(PermissionService, TheAppsTemporaryFolderIsTheProcesssOwn) {
    // Ties the real install location to QDir::tempPath(), which follows the process environment;
    // the other tests use a fake location with a temporary folder of their choice.
    EXPECT_EQ(BundleInstallLocation(QStringLiteral("/opt/Halvane")).temporaryFolder(), QDir::tempPath());
}

TEST(PermissionService, RevealSelectsTheBundle) {
    Rig rig;
    rig.location.path = QStringLiteral("/home/u/Applications/Halvane");
    rig.start().revealCurrentApplication();
    EXPECT_EQ(rig.revealer.revealed, QStringList({"/home/u/Applications/Halvane"}));
}

// Ungranted: the page after 1.5 s, the panel 0.45 s later, 60 readings 0.5 s apart, then the
// flag is cleared and nothing more runs.
TEST(PermissionService, InputMonitoringFollowUpTimeline) {
    // Times are measured from the request: page at 1.5 s, panel at 1.95 s, polling from 2.0 s to
    // 31.5 s. Polling is counted from the page, not from the panel, so the last reading falls at
    // 1.5 + 60 × 0.5 = 31.5 s.
    Rig rig;
    PermissionService& service = rig.start();
    service.requestInputMonitoring();
    // Taken after the request, so the constructor's reading and the request's own reading are
    // already included and the differences below belong to the follow-up alone.
    const int before = rig.refreshes();
    rig.advance(1.49);
    EXPECT_TRUE(rig.pages.opened.isEmpty());
    EXPECT_EQ(rig.refreshes(), before);
    rig.advance(0.01);
    EXPECT_EQ(rig.pages.opened, QStringList({prefix + "Privacy_ListenEvent"}));
    // The follow-up reads once before it opens the page, to learn whether access was granted in
    // the meantime.
    EXPECT_EQ(rig.refreshes(), before + 1);
    rig.advance(0.44);
    EXPECT_TRUE(rig.drag.shows.empty());
    rig.advance(0.01);
    ASSERT_EQ(rig.drag.shows.size(), 1u);
    EXPECT_EQ(rig.drag.shows[0], PermissionDragDestination::inputMonitoring);
    EXPECT_EQ(rig.refreshes(), before + 2); // the panel's own reading

    // Moves from 1.95 s to 31.49 s. The readings at 2.0, 2.5 and so on up to 31.0 s make 59; the
    // sixtieth is due 0.01 s later and also clears the flag.
    rig.advance(31.5 - 1.95 - 0.01);
    EXPECT_TRUE(service.inputMonitoringRequestInProgress());
    EXPECT_EQ(rig.refreshes(), before + 2 + 59);
    rig.advance(0.01);
    EXPECT_EQ(rig.refreshes(), before + 2 + 60);
    EXPECT_FALSE(service.inputMonitoringRequestInProgress());
    rig.advance(60);
    EXPECT_EQ(rig.refreshes(), before + 2 + 60);
    // An empty queue shows that the follow-up ended and is not merely idle with a timer left
    // behind.
    EXPECT_EQ(rig.scheduler.pendingCount(), 0u);
    // Input monitoring's visit to its page is not tracked.
    EXPECT_FALSE(await(service.refreshAfterSystemSettings()));
}

TEST(PermissionService, GrantStopsTheInputMonitoringFollowUpAtItsNextReading) {
    Rig rig;
    PermissionService& service = rig.start();
    service.requestInputMonitoring();
    rig.advance(5);
    rig.drag.shown = PermissionDragDestination::inputMonitoring;
    rig.backend.listen = true;
    // The platform has changed but nobody has read it yet, so the service still reports the
    // request as running.
    EXPECT_TRUE(service.inputMonitoringRequestInProgress());
    const int before = rig.refreshes();
    rig.advance(0.5); // the reading at 5.5 s
    EXPECT_EQ(rig.refreshes(), before + 1);
    EXPECT_FALSE(service.inputMonitoringRequestInProgress());
    EXPECT_EQ(rig.inputMonitoringNotifications, 1);
    // The same reading sends the notification, clears the flag and closes the panel; no separate
    // call from the user interface is needed.
    EXPECT_EQ(rig.drag.closes, 1);
    rig.advance(60);
    EXPECT_EQ(rig.refreshes(), before + 1);
}

TEST(PermissionService, AutomaticPasteGrantClearsTheFlagAndCancelsTheFollowUp) {
    Rig rig;
    PermissionService& service = rig.start();
    service.requestAutomaticPaste();
    rig.advance(1.5);
    EXPECT_EQ(rig.pages.opened, QStringList({prefix + "Privacy_Accessibility"}));
    rig.advance(0.45);
    ASSERT_EQ(rig.drag.shows,
              std::vector<PermissionDragDestination>{PermissionDragDestination::accessibility});
    rig.advance(3);
    rig.backend.post = true;
    // At 4.95 s, between two polling steps. A refresh from outside has the same effect as the
    // follow-up's own reading: it sees the grant, clears the flag and cancels the readings still
    // to come.
    service.refresh(); // e.g. the menu opening
    EXPECT_FALSE(service.automaticPasteRequestInProgress());
    EXPECT_EQ(rig.drag.closes, 1);
    const int before = rig.refreshes();
    rig.advance(60);
    EXPECT_EQ(rig.refreshes(), before);
}

// Granted already when the follow-up looks: no page, and the flag clears at once.
TEST(PermissionService, FollowUpFindingTheGrantOpensNothing) {
    Rig rig;
    PermissionService& service = rig.start();
    service.requestInputMonitoring();
    // Set without a refresh, so the service can find the grant only through the reading the
    // follow-up makes at 1.5 s.
    rig.backend.listen = true;
    rig.advance(1.5);
    EXPECT_TRUE(rig.pages.opened.isEmpty());
    EXPECT_FALSE(service.inputMonitoringRequestInProgress());
    rig.advance(1);
    EXPECT_TRUE(rig.drag.shows.empty());
}

// A second request replaces the follow-up; the first one never clears the new flag.
TEST(PermissionService, ReplacedFollowUpLeavesTheNewFlagAlone) {
    for (bool automaticPaste : {false, true}) {
        Rig rig;
        PermissionService& service = rig.start();
        auto request = [&] {
            automaticPaste ? service.requestAutomaticPaste() : service.requestInputMonitoring();
        };
        auto inProgress = [&] {
            return automaticPaste ? service.automaticPasteRequestInProgress()
                                  : service.inputMonitoringRequestInProgress();
        };
        request();
        rig.advance(20);
        // The second request is made at 20 s, so its follow-up ends at 20 + 31.5 = 51.5 s. The
        // flag must survive 31.5 s, where the first would have cleared it, and is still set at
        // 51.49 s. A follow-up that is replaced must therefore be cancelled, or check that it is
        // still the current one before touching the flag.
        request();
        rig.advance(0.01);
        EXPECT_TRUE(inProgress());
        rig.advance(31.5 - 20.01); // when the first one would have ended
        EXPECT_TRUE(inProgress());
        rig.advance(51.49 - 31.5);
        EXPECT_TRUE(inProgress());
        rig.advance(0.01);
        EXPECT_FALSE(inProgress());
        // Only the second follow-up's pages: one at 1.5 s of each request.
        EXPECT_EQ(rig.pages.opened.size(), 2);
    }
}

// "Open … Settings" opens the page after the delay even when granted, and its flag clears
// when the polling ends, so "Waiting for …" cannot stay on screen.
TEST(PermissionService, OpenSettingsOperationsRunTheFollowUp) {
    const struct {
        bool automaticPaste;
        bool granted;
        const char* anchor;
    } cases[] = {
        {false, false, "Privacy_ListenEvent"},
        {false, true, "Privacy_ListenEvent"},
        {true, false, "Privacy_Accessibility"},
        {true, true, "Privacy_Accessibility"},
    };
    for (const auto& c : cases) {
        Rig rig;
        (c.automaticPaste ? rig.backend.post : rig.backend.listen) = c.granted;
        PermissionService& service = rig.start();
        rig.backend.calls.clear();
        c.automaticPaste ? service.openAccessibilitySettings() : service.openInputMonitoringSettings();
        // Access is asked for even when it is already granted. On some desktops an app appears in
        // the list only after it has asked.
        EXPECT_EQ(rig.backend.calls.first(), c.automaticPaste ? "requestPost" : "requestListen");
        auto inProgress = [&] {
            return c.automaticPaste ? service.automaticPasteRequestInProgress()
                                    : service.inputMonitoringRequestInProgress();
        };
        // In the granted cases the flag is set too, so an existing grant does not suppress it at
        // the moment of the call.
        EXPECT_TRUE(inProgress()) << c.anchor << c.granted;
        rig.advance(1.49);
        EXPECT_TRUE(rig.pages.opened.isEmpty());
        rig.advance(0.01);
        EXPECT_EQ(rig.pages.opened, QStringList({prefix + c.anchor}));
        rig.advance(0.45);
        // The page opens in all four cases, but the panel appears only if access is still missing
        // at 1.95 s.
        EXPECT_EQ(rig.drag.shows.size(), c.granted ? 0u : 1u);
        // Brings the time to 1.5 + 0.45 + 30 = 31.95 s, just past the last reading at 31.5 s.
        rig.advance(30);
        EXPECT_FALSE(inProgress()) << c.anchor << c.granted;
        EXPECT_EQ(rig.scheduler.pendingCount(), 0u);
    }
}

TEST(PermissionService, DragAssistantOnlyWhileStillMissingAndClosedOnItsOwnGrant) {
    // Granted between the page and the panel: no panel.
    {
        Rig rig;
        PermissionService& service = rig.start();
        service.requestAutomaticPaste();
        rig.advance(1.5);
        // The grant falls between 1.5 s and 1.95 s. The reading made just before the panel is
        // shown catches it; without that reading the panel would ask for access the user already
        // has.
        rig.backend.post = true;
        rig.advance(0.45);
        EXPECT_TRUE(rig.drag.shows.empty());
    }
    // A grant of the other permission leaves the panel; its own grant closes it.
    {
        Rig rig;
        PermissionService& service = rig.start();
        service.requestAutomaticPaste();
        rig.advance(1.95);
        ASSERT_EQ(rig.drag.shown, PermissionDragDestination::accessibility);
        // The panel on screen is for accessibility, so a grant of input monitoring must not close
        // it. Closing depends on the destination shown, not on whether some permission was gained.
        rig.backend.listen = true;
        service.refresh();
        EXPECT_EQ(rig.drag.shown, PermissionDragDestination::accessibility);
        EXPECT_EQ(rig.drag.closes, 0);
        rig.backend.post = true;
        service.refresh();
        EXPECT_FALSE(rig.drag.shown.has_value());
        EXPECT_EQ(rig.drag.closes, 1);
    }
}

TEST(PermissionService, RefreshAfterSystemSettings) {
    // No pending visit: one reading, false.
    {
        Rig rig;
        PermissionService& service = rig.start();
        rig.backend.calls.clear();
        // Awaited without advancing the virtual clock, so with no visit pending the answer must
        // come without the 0.3 s delay.
        EXPECT_FALSE(await(service.refreshAfterSystemSettings()));
        EXPECT_EQ(rig.backend.calls, QStringList({"readMicrophone", "readListen", "readPost"}));
    }
    // A tracked visit: after 0.3 s post-event access is asked for again, then read.
    for (bool grantedMeanwhile : {false, true}) {
        Rig rig;
        PermissionService& service = rig.start();
        service.requestAutomaticPaste();
        rig.advance(1.5); // the accessibility page opens, tracked
        rig.backend.post = grantedMeanwhile;
        rig.backend.calls.clear();
        // A QCoro task starts running when it is called and is suspended here in its delay. The
        // clock has to be advanced before the await, because waiting for the task does not move
        // virtual time. The delay ends at 1.8 s, ahead of the follow-up's next reading at 1.95 s,
        // so the recorded calls come from this task alone.
        QCoro::Task<bool> task = service.refreshAfterSystemSettings();
        rig.advance(0.29);
        EXPECT_TRUE(rig.backend.calls.isEmpty());
        rig.advance(0.01);
        EXPECT_EQ(rig.backend.calls.first(), "requestPost");
        // True means that the user visited the page and access is still missing; a grant found by
        // the reading gives false.
        EXPECT_EQ(await(std::move(task)), !grantedMeanwhile);
        // The visit is consumed.
        EXPECT_FALSE(await(service.refreshAfterSystemSettings()));
    }
}

// Where the desktop has no privacy pages (X11) the follow-ups still read the state, but no page
// opens, no drag panel appears and coming back to the app offers no relaunch.
TEST(PermissionService, WithoutPrivacyPagesNothingOpensAndNothingWaitsForAVisit) {
    const std::function<void(PermissionService&)> operations[] = {
        [](PermissionService& s) { s.requestInputMonitoring(); },
        [](PermissionService& s) { s.openInputMonitoringSettings(); },
        [](PermissionService& s) { s.requestAutomaticPaste(); },
        [](PermissionService& s) { s.openAccessibilitySettings(); },
        [](PermissionService& s) { s.openMicrophoneSettings(); },
    };
    int index = 0;
    for (const auto& operation : operations) {
        Rig rig;
        rig.pages.pages = false;
        PermissionService& service = rig.start();
        EXPECT_FALSE(service.hasPrivacyPages());
        // The operations below include readings of their own, so the count is taken before them
        // and compared with a margin of two.
        const int before = rig.refreshes();
        operation(service);
        rig.advance(5);
        EXPECT_TRUE(rig.pages.opened.isEmpty()) << index;
        EXPECT_TRUE(rig.drag.shows.empty()) << index;
        EXPECT_FALSE(await(service.refreshAfterSystemSettings())) << index;
        // The first four operations start a follow-up. Opening the microphone settings, at index
        // 4, does not, so no polling is expected there.
        if (index < 4) {
            EXPECT_GT(rig.refreshes(), before + 2) << index; // the follow-up still polls
        }
        // 45 s in total, past the end of a follow-up, so the flags have to be clear even though no
        // page was opened.
        rig.advance(40);
        EXPECT_FALSE(service.inputMonitoringRequestInProgress());
        EXPECT_FALSE(service.automaticPasteRequestInProgress());
        ++index;
    }
}

TEST(PermissionService, GoneServiceLeavesItsTimersSilent) {
    Rig rig;
    PermissionService& service = rig.start();
    service.requestInputMonitoring();
    service.requestAutomaticPaste();
    rig.advance(1.5);
    // When the service goes away, two follow-ups are waiting for their panels and this task is in
    // its 0.3 s delay. Each must notice on waking that the service is gone and not touch it.
    QCoro::Task<bool> task = service.refreshAfterSystemSettings();
    rig.service.reset();
    // From here on the service reference is dangling, so only the fakes are used. Calls are
    // cleared after the reset so that whatever appears later must come from a leftover timer.
    rig.backend.calls.clear();
    rig.advance(60);
    EXPECT_TRUE(rig.backend.calls.isEmpty());
    EXPECT_TRUE(rig.drag.shows.empty());
    // The task outlives its service and still has to finish; it answers false, as if no visit had
    // been pending.
    EXPECT_FALSE(await(std::move(task)));
}

// "Show in Files" asks the file manager to select the item; with none on the bus, or when it
// refuses, the folder that holds the item opens instead, and only then.
TEST(FileManagerRevealer, SelectsTheItemInTheFileManagerOrOpensItsFolder) {
    // The bus belongs to this test, so a file manager on the developer's desktop can neither
    // answer the calls nor open windows.
    PrivateSessionBus bus;
    const QString problem = bus.start();
    ASSERT_TRUE(problem.isEmpty()) << problem.toStdString();
    QDBusConnection client = QDBusConnection::connectToBus(bus.address(), QStringLiteral("revealer"));
    ASSERT_TRUE(client.isConnected());
    QList<QUrl> opened;
    // The second argument replaces the real way of opening a folder; it only records what the
    // fallback would have opened.
    FileManagerRevealer revealer(client, [&opened](const QUrl& folder) { opened << folder; });

    // An empty path must do nothing. If it opened something, the list compared below would hold
    // more than the one folder.
    revealer.reveal(QString());
    revealer.reveal(QStringLiteral("/opt/Halvane Apps/Halvane"));
    // The reply arrives through the event loop, so the test has to pump events until the failed
    // call has led to the fallback.
    ASSERT_TRUE(pumpUntil([&] { return !opened.isEmpty(); }));
    EXPECT_EQ(opened, QList<QUrl>({QUrl::fromLocalFile(QStringLiteral("/opt/Halvane Apps"))}));

    QDBusConnection server = QDBusConnection::connectToBus(bus.address(), QStringLiteral("file-manager"));
    RecordingFileManager manager;
    // The object is registered before the service name is taken, so a call that reaches the name
    // finds an object to handle it.
    ASSERT_TRUE(server.registerVirtualObject(QString::fromLatin1(FileManagerRevealer::objectPath), &manager));
    ASSERT_TRUE(server.registerService(QString::fromLatin1(FileManagerRevealer::service)));
    opened.clear();
    revealer.reveal(QStringLiteral("/opt/Halvane Apps/Halvane"));
    ASSERT_TRUE(pumpUntil([&] { return manager.shown.size() == 1; }));
    // The item travels as a file URL, so the space in the folder name arrives as %20.
    EXPECT_EQ(manager.shown[0], QStringList({"file:///opt/Halvane%20Apps/Halvane"}));
    // Replies come in order: once the refused second call has opened its folder, the answered
    // first one has long been handled, without opening anything.
    manager.refuse = true;
    revealer.reveal(QStringLiteral("/home/u/models/parakeet"));
    ASSERT_TRUE(pumpUntil([&] { return !opened.isEmpty(); }));
    EXPECT_EQ(opened, QList<QUrl>({QUrl::fromLocalFile(QStringLiteral("/home/u/models"))}));
    EXPECT_EQ(manager.shown.size(), 2);

    // Qt keeps named connections in a global table, so letting the local variables go out of scope
    // would not close them.
    QDBusConnection::disconnectFromBus(QStringLiteral("revealer"));
    QDBusConnection::disconnectFromBus(QStringLiteral("file-manager"));
}

// Without any program to open a folder, "Show in Files" says where the folder is.
TEST(FileManagerRevealer, WithoutAFileManagerTheAlertNamesTheFolder) {
    ScriptedAlertPresenter alerts;
    QList<QUrl> tried;
    const QUrl folder = QUrl::fromLocalFile(QStringLiteral("/tmp/.mount_Halvane/usr"));
    FileManagerRevealer::openFolderOrSayWhere(
        folder,
        [&tried](const QUrl& url) {
            tried << url;
            return true;
        },
        alerts);
    EXPECT_TRUE(alerts.alerts.empty());
    FileManagerRevealer::openFolderOrSayWhere(
        folder,
        [&tried](const QUrl& url) {
            tried << url;
            return false;
        },
        alerts);
    EXPECT_EQ(tried, QList<QUrl>({folder, folder}));
    ASSERT_EQ(alerts.alerts.size(), 1u);
    EXPECT_EQ(alerts.alerts[0].message, "No file manager could open the folder");
    EXPECT_EQ(alerts.alerts[0].informativeText, "Open it another way: /tmp/.mount_Halvane/usr");
    EXPECT_EQ(alerts.alerts[0].buttons, QStringList{"OK"});
}
