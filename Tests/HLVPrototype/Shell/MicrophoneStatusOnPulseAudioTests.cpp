// The microphone's state as the Permissions tab and the setup window tell it, read by a real audio
// helper from a real PulseAudio that is restarted without a source, stopped and started again
// with one while both are open.
#include "HLVPlatform/Audio/AudioCaptureProcess.h"
#include "HLVPlatform/Defaults/UserDefaults.h"
#include "HLVPlatform/Events/OwnPostedKeyEvents.h"
#include "HLVPlatform/Events/RecordingPasteEventPoster.h"
#include "HLVPlatform/Keyboard/XInput2KeyEventTap.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Scheduling/QtScheduler.h"
#include "HLVPrototype/Shell/Kit/IntelCommandTarget.h"
#include "HLVPrototype/Shell/Services/LinuxPermissionBackend.h"
#include "HLVPrototype/Shell/Services/PermissionService.h"
#include "HLVPrototype/Shell/Tabs/Permissions/PermissionControl.h"
#include "HLVPrototype/Shell/Tabs/Permissions/PermissionsPage.h"
#include "HLVPrototype/Shell/Windows/SetupWindow.h"
#include "HLVPrototype/Shell/Windows/SetupWindowPresenter.h"
#include "ShellFakes.h"
#include "TestSupport/PrivatePulseAudio.h"
#include "TestSupport/TestHelpers.h"

#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace hlv;
using namespace hlv::test;

namespace {

// Long enough for a helper to notice its server went, a fresh one to start and connect, and the
// answer to come back.
constexpr int answerMs = 15000;

struct OpenWindows {
    QtScheduler scheduler;
    NotificationCenter center;
    AudioCaptureProcess helper{Bundle(QStringLiteral(HLV_TEST_BUNDLE_DIR)), scheduler, center};
    XInput2KeyEventTap tap{std::make_shared<OwnPostedKeyEvents>(), QByteArrayLiteral(":987")};
    RecordingPasteEventPoster poster;
    // As the app wires it.
    LinuxPermissionBackend backend{tap, poster, [this] { return helper.currentMicrophoneStatus(); }};
    NamedAppPermissionFakes fakes;
    PermissionService service{
        {backend, scheduler, center, fakes.drag, fakes.pages, fakes.revealer, fakes.alerts, fakes.location}};
    ServicePermissionControl control{service};
    PermissionsPage page{control, QStringLiteral("Halvane")};
    FakeSpeechModelState models;
    InMemoryUserDefaults defaults;
    IntelCommandTarget commands{center};
    SetupWindowPresenter setup{service, models, commands, defaults};
    ObserverToken microphoneRequests;

    OpenWindows() {
        // What the application delegate does with the setup window's microphone button.
        microphoneRequests = center.addObserver(intelCommandName(IntelCommand::requestMicrophone),
                                                [this](const Notification&) { control.requestMicrophone(); });
        page.show();
    }
    ~OpenWindows() {
        if (setup.window())
            setup.window()->hide();
    }

    QString tabStatus() {
        return page.findChild<QWidget*>(QStringLiteral("permissionRow_microphone"))
            ->findChild<QLabel*>(QStringLiteral("status"))
            ->text();
    }
    QString setupDetail() {
        return setup.window()->findChild<QLabel*>(QStringLiteral("setupMicrophoneDetailLabel"))->text();
    }
    QPushButton* setupButton() {
        return setup.window()->findChild<QPushButton*>(QStringLiteral("setupMicrophoneButton"));
    }
    void pressRefresh() { page.findChild<QPushButton*>(QStringLiteral("permissionsRefresh"))->click(); }
    // Both say `tab` and `detail`.
    bool tell(const QString& tab, const QString& detail) {
        return pumpUntil([&] { return tabStatus() == tab && setupDetail() == detail; }, answerMs);
    }
};

const QString allowedTab =
    QStringLiteral("Allowed \u00b7 Off between dictations; opens only when you start recording.");
const QString allowedDetail = QStringLiteral("Off between dictations; opens only when you start recording.");

} // namespace

// One Refresh or Check Again is enough to read the server as it is now: restarted without a
// source it has no microphone, stopped there is no server, and with its source back the
// microphone is allowed again.
TEST(MicrophoneStatusOnPulseAudio, RefreshAndCheckAgainTellTheServerAsItIsNow) {
    PrivatePulseAudio pulse;
    ASSERT_TRUE(pulse.ready) << pulse.log().toStdString();
    PulseServerOverride own(pulse.socket());
    OpenWindows open;
    open.setup.showOnboarding();
    ASSERT_TRUE(open.tell(allowedTab, allowedDetail)) << open.tabStatus().toStdString();

    pulse.stop();
    ASSERT_TRUE(pulse.start(/*withMicrophone=*/false)) << pulse.log().toStdString();
    open.pressRefresh();
    EXPECT_TRUE(open.tell(QStringLiteral("No microphone found"),
                          QStringLiteral("No microphone found. Connect one, then check again.")))
        << open.tabStatus().toStdString();

    pulse.stop();
    open.pressRefresh();
    EXPECT_TRUE(open.tell(QStringLiteral("No sound server is running"),
                          QStringLiteral("No sound server is running. Start one, then check again.")))
        << open.tabStatus().toStdString();
    EXPECT_EQ(open.setupButton()->text(), QStringLiteral("Check Again"));

    ASSERT_TRUE(pulse.start()) << pulse.log().toStdString();
    open.setupButton()->click();
    EXPECT_TRUE(open.tell(allowedTab, allowedDetail)) << open.tabStatus().toStdString();
    EXPECT_EQ(open.setupButton()->text(), QStringLiteral("Allowed"));
}
