/*
 * Tests how the state of the microphone, keyboard shortcut and automatic paste permissions turns
 * into row texts, buttons and a hint, and how presses travel back as requests. State flows from a
 * PermissionControl into PermissionsTabModel, whose rows are checked as plain values, and into
 * PermissionsPage, whose widgets are looked up by object name. The earlier tests stand a recording
 * fake in for the control and compare its call log with the expected calls. The last two tests put
 * ServicePermissionControl and a PermissionService in its place, with faked collaborators, and the
 * polling test moves time forward by hand through their scheduler.
 */
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVPrototype/Shell/Services/PermissionService.h"
#include "HLVPrototype/Shell/Tabs/Permissions/PermissionControl.h"
#include "HLVPrototype/Shell/Tabs/Permissions/PermissionsPage.h"
#include "HLVPrototype/Shell/Tabs/Permissions/PermissionsTabModel.h"
#include "ShellFakes.h"
#include "TabPicture.h"

#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <cmath>

using namespace hlv;
using namespace hlv::test;

namespace {

using Permission = PermissionsTabModel::Permission;
using Trailing = PermissionsTabModel::Row::Trailing;
using Phase = MicrophonePermissionPhase;

// Hands out whatever the test last wrote into its public fields and records each request by name.
// A request changes no field, so pressing a button never grants anything here; a test that wants a
// grant sets the fields itself.
class FakePermissionControl final : public PermissionControl {
public:
    bool microphoneGranted() const override { return micGranted; }
    MicrophonePermissionPhase microphonePermissionPhase() const override { return phase; }
    bool soundServerMissing() const override { return serverMissing; }
    bool microphoneUnread() const override { return unread; }
    bool inputMonitoringGranted() const override { return listen; }
    bool inputMonitoringRequestInProgress() const override { return listenInProgress; }
    bool accessibilityGranted() const override { return post; }
    bool automaticPasteRequestInProgress() const override { return postInProgress; }
    bool hasPrivacyPages() const override { return pages; }

    void refresh() override { calls << QStringLiteral("refresh"); }
    void requestMicrophone() override { calls << QStringLiteral("requestMicrophone"); }
    void openMicrophoneSettings() override { calls << QStringLiteral("openMicrophoneSettings"); }
    void requestInputMonitoring() override { calls << QStringLiteral("requestInputMonitoring"); }
    void openInputMonitoringSettings() override { calls << QStringLiteral("openInputMonitoringSettings"); }
    void requestAutomaticPaste() override { calls << QStringLiteral("requestAutomaticPaste"); }
    void openAccessibilitySettings() override { calls << QStringLiteral("openAccessibilitySettings"); }
    // Assigning a field notifies nobody. A page that already exists learns of new values through
    // this signal, so set all the fields first and publish once after them.
    void publish() { Q_EMIT changed(); }

    bool micGranted = false;
    Phase phase = Phase::notDetermined;
    bool serverMissing = false;
    bool unread = false;
    bool listen = false;
    bool listenInProgress = false;
    bool post = false;
    bool postInProgress = false;
    bool pages = true;
    // Never cleared, so a comparison covers the whole life of the fake: it checks order and
    // repeats, and also that nothing else was called earlier, for example while a page was being
    // built.
    QStringList calls;
};

// Comes out as "Halvane 3". The hint test expects this exact text inside the sentence, which shows
// that the name is passed through and not fixed in the wording.
const QString displayName = QStringLiteral("Halvane ") + QString::number(3);

} // namespace

TEST(PermissionsTab, MicrophoneRowTable) {
    const QString allowed =
        QString::fromUtf8("Allowed \u00b7 Off between dictations; opens only when you start recording.");
    const struct {
        bool granted;
        Phase phase;
        QString status;
        Trailing trailing;
        bool systemSettings;
        // These two flags default to false, so a case lists them only when it needs them. A case
        // with five values describes a sound server that is present and has answered.
        bool serverMissing = false;
        bool unread = false;
    } cases[] = {
        {false, Phase::notDetermined, "No microphone found", Trailing::button, false},
        // Without a sound server no microphone can be found either: the row says which is missing.
        {false, Phase::notDetermined, "No sound server is running", Trailing::button, false, true},
        // A reading that has not come says so, not that anything is missing.
        {false, Phase::notDetermined, "Not read yet: the sound server has not answered", Trailing::button,
         false, false, true},
        {false, Phase::denied, "Denied on this computer", Trailing::none, true},
        {false, Phase::restricted, "Restricted on this computer", Trailing::none, true},
        {false, Phase::unknown, "Unknown", Trailing::none, true},
        {false, Phase::authorized, "Allowed", Trailing::none, false},
        {true, Phase::authorized, allowed, Trailing::allowedText, false},
        // The button follows the phase, whatever the granted flag says.
        {true, Phase::denied, allowed, Trailing::allowedText, true},
    };
    for (const auto& c : cases) {
        FakePermissionControl control;
        control.micGranted = c.granted;
        control.phase = c.phase;
        control.serverMissing = c.serverMissing;
        control.unread = c.unread;
        PermissionsTabModel model(control, displayName);
        // The row is read before anything is pressed, so the checks below describe the state the
        // case has set up.
        const auto row = model.row(Permission::microphone);
        const std::string label = c.status.toStdString();
        EXPECT_EQ(row.title, "Microphone");
        EXPECT_EQ(row.status, c.status) << label;
        EXPECT_EQ(row.trailing, c.trailing) << label;
        // Only a row with a trailing button has a title for it; the other kinds must leave it
        // empty, not merely hide it.
        EXPECT_EQ(row.buttonTitle, c.trailing == Trailing::button ? "Check Again" : "") << label;
        EXPECT_EQ(row.showsSystemSettings, c.systemSettings) << label;
        // The symbol follows the granted flag alone. Phase authorized without the flag still shows
        // the empty circle, and phase denied with the flag shows the check mark.
        EXPECT_EQ(row.symbol, c.granted ? "checkmark.circle.fill" : "circle") << label;

        // Both actions are tried in every case, including those whose row does not offer them. The
        // model itself has to drop an action that is not on offer: for denied, the press leaves no
        // trace and the log holds just "openMicrophoneSettings".
        model.pressButton(Permission::microphone);
        model.openSystemSettings(Permission::microphone);
        QStringList expected;
        if (c.trailing == Trailing::button)
            expected << "requestMicrophone";
        if (c.systemSettings)
            expected << "openMicrophoneSettings";
        EXPECT_EQ(control.calls, expected) << label;
    }
}

// Being granted outranks a request in progress: with both set, the text is the allowed one. The
// waiting text needs a request in progress and no grant, and the missing text needs neither.
TEST(PermissionsTab, KeyboardAndPasteRowTable) {
    const struct {
        bool granted;
        bool inProgress;
        const char* keyboard;
        const char* paste;
    } cases[] = {
        {true, false, "Allowed for the configured push-to-talk shortcut.",
         "Allowed for ordinary editable fields."},
        {true, true, "Allowed for the configured push-to-talk shortcut.",
         "Allowed for ordinary editable fields."},
        {false, true, "Waiting for XInput2 on this X server. The status updates automatically.",
         "Waiting for XTEST on this X server. The status updates automatically."},
        {false, false,
         "Missing: this X server offers no XInput2 extension, which the shortcut needs outside the app.",
         "Missing: this X server offers no XTEST extension, which automatic paste needs to press the paste "
         "keys. Text is copied for you to paste instead."},
    };
    for (const auto& c : cases) {
        FakePermissionControl control;
        control.listen = control.post = c.granted;
        control.listenInProgress = control.postInProgress = c.inProgress;
        PermissionsTabModel model(control, displayName);
        for (const Permission permission : {Permission::keyboardShortcut, Permission::automaticPaste}) {
            const auto row = model.row(permission);
            const bool keyboard = permission == Permission::keyboardShortcut;
            EXPECT_EQ(row.title, keyboard ? "Keyboard shortcut" : "Automatic paste");
            EXPECT_EQ(row.status, keyboard ? c.keyboard : c.paste);
            // A request in progress does not take the button away. The waiting row still offers
            // "Allow", and pressing it asks the control again.
            EXPECT_EQ(row.trailing, c.granted ? Trailing::allowedText : Trailing::button);
            EXPECT_EQ(row.buttonTitle, c.granted ? "" : "Allow");
            // Unlike the microphone row, these two offer the system settings even when the
            // permission is granted, as long as the control has privacy pages, which the fake has
            // by default.
            EXPECT_TRUE(row.showsSystemSettings);
            model.pressButton(permission);
            model.openSystemSettings(permission);
        }
        // The expected log follows the loop above, keyboard row first and press before settings. A
        // missing permission gives four calls; a granted one gives only the two settings calls,
        // because its press is ignored.
        QStringList expected;
        if (!c.granted)
            expected << "requestInputMonitoring";
        expected << "openInputMonitoringSettings";
        if (!c.granted)
            expected << "requestAutomaticPaste";
        expected << "openAccessibilitySettings";
        EXPECT_EQ(control.calls, expected);
    }
}

// The microphone stays ungranted in all four cases, so the last one also shows that a missing
// microphone does not bring up the hint.
TEST(PermissionsTab, HintWhileEitherKeyboardPermissionIsMissing) {
    const struct {
        bool listen;
        bool post;
        bool shows;
    } cases[] = {{false, false, true}, {true, false, true}, {false, true, true}, {true, true, false}};
    for (const auto& c : cases) {
        FakePermissionControl control;
        control.listen = c.listen;
        control.post = c.post;
        PermissionsTabModel model(control, displayName);
        EXPECT_EQ(model.showsHint(), c.shows);
        EXPECT_EQ(model.hint(), QString::fromUtf8("Don\u2019t see ") + displayName +
                                    " in the privacy settings? Click +, choose " + displayName +
                                    ", then turn it on.");
        // The same model is asked again with no publish() in between, so it must read the control
        // at the time of the call and not keep a copy from construction.
        control.pages = false;
        EXPECT_FALSE(model.showsHint());
    }
}

TEST(PermissionsTab, PageFollowsTheServiceAndItsButtonsCallIt) {
    FakePermissionControl control;
    PermissionsPage page(control, displayName);
    page.resize(640, 560);
    // Part names such as "request" repeat in every row, so the row's frame is found first and the
    // part is searched for inside it.
    auto rowPart = [&](const char* row, const char* part) {
        auto* frame = page.findChild<QWidget*>(QStringLiteral("permissionRow_") + QLatin1String(row));
        EXPECT_NE(frame, nullptr) << row;
        return frame->findChild<QWidget*>(QLatin1String(part));
    };
    // The page is never shown, so isVisible() would be false for everything. isVisibleTo(&page)
    // tells whether the widget would appear if the page were shown.
    EXPECT_TRUE(rowPart("microphone", "request")->isVisibleTo(&page));
    EXPECT_FALSE(rowPart("microphone", "systemSettings")->isVisibleTo(&page));
    EXPECT_TRUE(page.findChild<QLabel*>(QStringLiteral("permissionsHint"))->isVisibleTo(&page));

    // click() does nothing on a disabled button, so the log below also proves that these buttons
    // are enabled.
    static_cast<QPushButton*>(rowPart("microphone", "request"))->click();
    static_cast<QPushButton*>(rowPart("keyboardShortcut", "request"))->click();
    static_cast<QPushButton*>(rowPart("automaticPaste", "systemSettings"))->click();
    page.findChild<QPushButton*>(QStringLiteral("permissionsRefresh"))->click();
    EXPECT_EQ(control.calls, QStringList({"requestMicrophone", "requestInputMonitoring",
                                          "openAccessibilitySettings", "refresh"}));

    control.micGranted = true;
    control.phase = Phase::authorized;
    control.listen = control.post = true;
    control.publish();
    for (const char* row : {"microphone", "keyboardShortcut", "automaticPaste"}) {
        EXPECT_TRUE(rowPart(row, "allowed")->isVisibleTo(&page)) << row;
        EXPECT_FALSE(rowPart(row, "request")->isVisibleTo(&page)) << row;
    }
    // An authorized microphone has nothing left to change in the settings, while the other two
    // rows keep their settings button after the grant.
    EXPECT_FALSE(rowPart("microphone", "systemSettings")->isVisibleTo(&page));
    EXPECT_TRUE(rowPart("keyboardShortcut", "systemSettings")->isVisibleTo(&page));
    EXPECT_TRUE(rowPart("automaticPaste", "systemSettings")->isVisibleTo(&page));
    EXPECT_FALSE(page.findChild<QLabel*>(QStringLiteral("permissionsHint"))->isVisibleTo(&page));
}

// This desktop has no privacy pages: no row offers them, no hint points at them, the rows say
// what is missing, and the introduction promises nothing that is not so here.
TEST(PermissionsTab, WithoutPrivacyPagesTheRowsSayWhatIsMissing) {
    FakePermissionControl control;
    control.pages = false;
    // With privacy pages this phase does offer the system settings, as the microphone table shows,
    // so their absence below comes from the pages flag and not from the phase.
    control.phase = Phase::unknown;
    PermissionsPage page(control, displayName);
    page.resize(640, 560);
    PermissionsTabModel model(control, displayName);
    for (const Permission permission :
         {Permission::microphone, Permission::keyboardShortcut, Permission::automaticPaste}) {
        EXPECT_FALSE(model.row(permission).showsSystemSettings);
        model.openSystemSettings(permission);
    }
    EXPECT_TRUE(control.calls.isEmpty());
    for (const char* row : {"microphone", "keyboardShortcut", "automaticPaste"}) {
        auto* frame = page.findChild<QWidget*>(QStringLiteral("permissionRow_") + QLatin1String(row));
        EXPECT_FALSE(frame->findChild<QWidget*>(QStringLiteral("systemSettings"))->isVisibleTo(&page)) << row;
    }
    EXPECT_FALSE(page.findChild<QLabel*>(QStringLiteral("permissionsHint"))->isVisibleTo(&page));
    // The sentence starts with plain "Halvane" although the page was given "Halvane 3".
    EXPECT_EQ(page.findChild<QLabel*>(QStringLiteral("permissionsIntroduction"))->text(),
              "Halvane checks permissions locally. The microphone stays off until you start dictation and "
              "closes when you stop.");
    EXPECT_EQ(model.row(Permission::automaticPaste).status,
              "Missing: this X server offers no XTEST extension, which automatic paste needs to press the "
              "paste keys. Text is copied for you to paste instead.");
    // Nothing to click would add the extensions: no "Allow", and pressing does nothing.
    for (const Permission permission : {Permission::keyboardShortcut, Permission::automaticPaste}) {
        // The same missing state gives an "Allow" button when the control has privacy pages.
        EXPECT_EQ(model.row(permission).trailing, Trailing::none);
        EXPECT_EQ(model.row(permission).buttonTitle, "");
        model.pressButton(permission);
    }
    EXPECT_TRUE(control.calls.isEmpty());
    for (const char* row : {"keyboardShortcut", "automaticPaste"}) {
        auto* frame = page.findChild<QWidget*>(QStringLiteral("permissionRow_") + QLatin1String(row));
        EXPECT_FALSE(frame->findChild<QWidget*>(QStringLiteral("request"))->isVisibleTo(&page)) << row;
    }
    control.phase = Phase::notDetermined;
    control.publish();
    saveTabPicture(page, QStringLiteral("permissions"));
    // The phase is still notDetermined and no server is reported missing, so without this flag the
    // row would say "No microphone found". The unread state has to win over that.
    control.unread = true;
    control.publish();
    EXPECT_EQ(model.row(Permission::microphone).status, "Not read yet: the sound server has not answered");
    saveTabPicture(page, QStringLiteral("permissions-microphone-not-read-yet"));
    control.unread = false;

    control.micGranted = true;
    control.phase = Phase::authorized;
    control.listen = control.post = true;
    control.publish();
    saveTabPicture(page, QStringLiteral("permissions-granted"));
}

// On the real service: "The status updates automatically." shows only while the service polls,
// after "Allow" and after "Privacy Settings…" alike.
TEST(PermissionsTab, WaitingTextOnlyWhileTheServicePolls) {
    for (const bool viaSystemSettings : {false, true}) {
        // Each pass gets its own fakes, service and page, so the grant at the end of the first
        // pass cannot leak into the second. They are declared in order of dependence and so
        // destroyed in reverse, the page first and the fakes last.
        PermissionServiceFakes fakes;
        PermissionService service(fakes.collaborators());
        ServicePermissionControl control(service);
        PermissionsPage page(control, displayName);
        auto* frame = page.findChild<QWidget*>(QStringLiteral("permissionRow_keyboardShortcut"));
        // The label is fetched once and read through every change below, so the page must update
        // its widgets in place and not rebuild the row.
        auto* status = frame->findChild<QLabel*>(QStringLiteral("status"));
        auto* button = frame->findChild<QPushButton*>(viaSystemSettings ? QStringLiteral("systemSettings")
                                                                        : QStringLiteral("request"));
        button->click();
        EXPECT_EQ(status->text(), "Waiting for XInput2 on this X server. The status updates automatically.");
        fakes.scheduler.advance(seconds(10));
        EXPECT_TRUE(status->text().startsWith("Waiting"));
        // 50 seconds after the click the service has given up. The empty scheduler shows that
        // polling really ended, and the text must drop its promise of automatic updates at the
        // same time.
        fakes.scheduler.advance(seconds(40));
        EXPECT_EQ(fakes.scheduler.pendingCount(), 0u);
        EXPECT_EQ(
            status->text(),
            "Missing: this X server offers no XInput2 extension, which the shortcut needs outside the app.")
            << viaSystemSettings;

        // A grant while polling shows at the next reading.
        button->click();
        // The second click starts a new round of polling after the first has run out. The grant
        // arrives 5 seconds in and must be noticed within the next half second, without another
        // click.
        fakes.scheduler.advance(seconds(5));
        fakes.backend.listen = true;
        fakes.scheduler.advance(seconds(0.5));
        EXPECT_EQ(status->text(), "Allowed for the configured push-to-talk shortcut.");
        EXPECT_FALSE(service.inputMonitoringRequestInProgress());
    }
}

TEST(PermissionsTab, ContinueAsksForTheMicrophoneThroughTheService) {
    PermissionServiceFakes fakes;
    fakes.backend.microphoneAnswer = 3;
    PermissionService service(fakes.collaborators());
    ServicePermissionControl control(service);
    PermissionsPage page(control, displayName);
    auto* frame = page.findChild<QWidget*>(QStringLiteral("permissionRow_microphone"));
    frame->findChild<QPushButton*>(QStringLiteral("request"))->click();
    // One click must reach the backend exactly once. The scheduler is not advanced in this test,
    // so the new status has to be in place as soon as click() returns.
    EXPECT_EQ(fakes.backend.count(QStringLiteral("requestMicrophone")), 1);
    EXPECT_EQ(
        frame->findChild<QLabel*>(QStringLiteral("status"))->text(),
        QString::fromUtf8("Allowed \u00b7 Off between dictations; opens only when you start recording."));
    EXPECT_TRUE(frame->findChild<QWidget*>(QStringLiteral("allowed"))->isVisibleTo(&page));
}
