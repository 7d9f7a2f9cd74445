/*
 * Drives an UpdateSettingsSection with a fake backend and checks the texts, visibility and enabled
 * state of its child widgets. Clicks and calls on the presentation pass through the coordinator to
 * the backend; a test answers through the backend's pending replies or `onFinish`, then reads the
 * widgets again. The fixture's section and presentation share the coordinator, backend and
 * defaults store that come from the rig. An update ends in two places, `backend.onFinish()` for
 * the coordinator and `interactiveCycleFinished()` for the presentation, and a test that checks
 * again after an update reports both first.
 */
#include "HLVInstall/BundleSwap.h"
#include "HLVPlatform/Defaults/UserDefaults.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVPrototype/Shell/Tabs/General/UpdateSettingsSection.h"
#include "HLVUpdatePolicy/UpdatePresentation.h"
#include "HLVUpdater/FakeUpdateBackend.h"
#include "TestSupport/TestHelpers.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace hlv {
namespace {

using Channel = UpdateCheckCoordinator::Channel;

// The rig is a base class, so its coordinator exists before `presentation` binds to it and
// outlives every member here. Protected inheritance still lets the TEST_F bodies, which derive
// from Section, use the rig's members by name.
class Section : public ::testing::Test, protected test::DirectUpdateCheckRig {
protected:
    void SetUp() override {
        edition = QStringLiteral("complete");
        // The lambda reads `edition` each time it is called, so a test can change the member later
        // and the section sees the new value when it next asks. `edition` is set first in case the
        // constructor asks already.
        section = std::make_unique<UpdateSettingsSection>(presentation, QStringLiteral("1.4.2"), [this] {
            return QVariantMap{{"HLVEdition", edition}};
        });
        section->resize(520, section->sizeHint().height());
    }

    // Finds a child by type and object name; a wrong type gives null just as a wrong name does.
    // The failure is recorded with the name before returning, because callers use the pointer
    // straight away.
    template <class T> T* part(const char* name) {
        auto* found = section->findChild<T*>(QString::fromLatin1(name));
        EXPECT_TRUE(found) << name;
        return found;
    }
    // The section itself is never shown, so isVisible() would be false for every child.
    // isVisibleTo() tells whether the widget would appear if the section did.
    bool shown(QWidget* widget) { return widget->isVisibleTo(section.get()); }

    void snapshot(const QString& state) {
        const QString folder = QStringLiteral(HLV_BINARY_DIR "/screenshots");
        QDir().mkpath(folder);
        // Rows that appear or vanish change the size hint, so the height is taken again for each
        // picture; the width stays 520.
        section->resize(520, section->sizeHint().height());
        EXPECT_TRUE(section->grab().save(folder + QStringLiteral("/update-section-") + state +
                                         QStringLiteral(".png")));
    }

    // Takes over a task that must already be complete: the fake's answers resume it at once, so
    // one still waiting here is an error and is not awaited. The ASSERT leaves only this helper;
    // the calling test goes on.
    void finish(QCoro::Task<void> task) {
        ASSERT_TRUE(task.isReady());
        test::await(std::move(task));
    }

    // Declared before `section`, which is built on it: members are destroyed in reverse order, so
    // the section goes first.
    UpdatePresentation presentation{coordinator};
    QVariant edition;
    std::unique_ptr<UpdateSettingsSection> section;
};

TEST_F(Section, ShowsTheFixedTextsAndTheStatus) {
    EXPECT_EQ(part<QLabel>("title")->text(), "Updates");
    EXPECT_EQ(part<QLabel>("installedVersion")->text(), "Installed version: 1.4.2");
    EXPECT_EQ(part<QCheckBox>("automaticChecks")->text(), "Automatically check for updates");
    EXPECT_EQ(
        part<QLabel>("privacyNote")->text(),
        "Off by default. When enabled, checks at most once a day. Checking contacts our update hosting; your "
        "recordings and dictated text are never sent. Downloads and installation require your approval.");
    // Visible because SetUp reports the edition "complete".
    EXPECT_TRUE(shown(part<QLabel>("compactNote")));
    EXPECT_EQ(part<QPushButton>("checkForUpdates")->text(), "Check for Updates…");
    EXPECT_FALSE(shown(part<QPushButton>("downloadAndInstall")));
    EXPECT_EQ(part<QLabel>("statusMessage")->text(), "Updates have not been checked in this session.");
    // The accessible name repeats the visible status, so a screen reader announces the same text.
    EXPECT_EQ(part<QLabel>("statusMessage")->accessibleName(),
              "Updates have not been checked in this session.");
    snapshot("not-checked");
}

// One section goes through a whole update here. Each step starts from the state the step before
// left, so the steps cannot be reordered or run alone.
TEST_F(Section, ButtonsFollowTheStatus) {
    auto* check = part<QPushButton>("checkForUpdates");
    auto* install = part<QPushButton>("downloadAndInstall");

    auto running = presentation.manualCheck(); // the backend has not answered yet
    EXPECT_FALSE(check->isEnabled());
    EXPECT_FALSE(shown(install));
    EXPECT_EQ(part<QLabel>("statusMessage")->text(), "Checking for updates…");
    snapshot("checking");

    // The reply resumes the waiting check, and its build number, 120, comes out in the status text
    // below.
    backend.pendingCheck.reply(UpdateCheckResult::available(120));
    finish(std::move(running));
    EXPECT_TRUE(check->isEnabled());
    EXPECT_TRUE(shown(install));
    EXPECT_TRUE(install->isEnabled());
    EXPECT_EQ(part<QLabel>("statusMessage")->text(), "An update is available (build 120).");
    snapshot("available");

    // Holds the backend's answer to the start, so the state between the click and the accepted
    // start can be looked at. Without it there would be no pending start to reply to below.
    backend.holdStart = true;
    install->click(); // verifying models while the start is awaited
    EXPECT_FALSE(check->isEnabled());
    EXPECT_FALSE(install->isEnabled());
    EXPECT_EQ(part<QLabel>("statusMessage")->text(), "Verifying local models before download…");
    // An empty reply carries no failure, so the start counts as accepted. The status returns to
    // the checking text until downloadStarted() reports the download.
    backend.pendingStart.reply(std::nullopt);
    EXPECT_FALSE(check->isEnabled()) << "the update reads the feed";
    EXPECT_FALSE(shown(install));
    EXPECT_EQ(part<QLabel>("statusMessage")->text(), "Checking for updates…");
    snapshot("checking-before-download");
    presentation.downloadStarted();
    EXPECT_FALSE(check->isEnabled()) << "downloading";
    EXPECT_FALSE(shown(install));
    EXPECT_EQ(part<QLabel>("statusMessage")->text(),
              "Downloading and preparing the update. You can keep dictating.");
    snapshot("downloading");

    // A deferred install is still a running update: neither a new check nor a second install is
    // offered while it waits.
    presentation.installDeferred();
    EXPECT_FALSE(check->isEnabled());
    EXPECT_FALSE(shown(install));
    snapshot("waiting-for-activity");

    presentation.installStarted();
    EXPECT_FALSE(check->isEnabled());
    EXPECT_FALSE(shown(install));
    EXPECT_EQ(part<QLabel>("statusMessage")->text(), "Installing…");
    snapshot("installing");

    // Called without a text, so the section shows its general closing sentence and allows a new
    // check.
    presentation.interactiveCycleFinished();
    EXPECT_TRUE(check->isEnabled());
    EXPECT_EQ(part<QLabel>("statusMessage")->text(),
              "Update action ended. Check again to see the current version status.");
    snapshot("cycle-ended");

    backend.onFinish(); // the coordinator's update has ended too
    // With `immediate` set the backend answers within the call, so the click below returns with
    // the check already over and no reply is needed. The text in `reason` follows "Could not check
    // for updates." in the status.
    backend.immediate = UpdateBackendFailure::unavailable;
    backend.reason = QStringLiteral("The update server answered with status 503.");
    check->click();
    EXPECT_TRUE(check->isEnabled());
    EXPECT_FALSE(shown(install));
    EXPECT_EQ(part<QLabel>("statusMessage")->text(),
              "Could not check for updates. The update server answered with status 503.");
    snapshot("check-failed");
}

TEST_F(Section, CancelShowsWhileACheckOrAnUpdateRunsAndStopsIt) {
    auto* check = part<QPushButton>("checkForUpdates");
    auto* cancel = part<QPushButton>("cancelUpdate");
    EXPECT_EQ(cancel->text(), "Cancel");
    EXPECT_FALSE(shown(cancel)) << "nothing to cancel";

    auto running = presentation.manualCheck();
    EXPECT_TRUE(shown(cancel)) << "from the moment the check starts";
    snapshot("checking-cancel");
    // Cancelling completes the waiting check without any reply from the backend, which is why
    // finish() finds the task ready. The status then goes back to what it said before the check.
    cancel->click();
    finish(std::move(running));
    EXPECT_EQ(backend.cancelCalls, 1);
    EXPECT_FALSE(shown(cancel));
    EXPECT_TRUE(check->isEnabled());
    EXPECT_EQ(part<QLabel>("statusMessage")->text(), "Updates have not been checked in this session.");

    // Nothing in this test resets this, and the later checks rely on it: each finds build 120
    // without a reply.
    backend.immediate = UpdateCheckResult::available(120);
    finish(presentation.manualCheck());
    EXPECT_FALSE(shown(cancel));
    // The task ends once the start is accepted, not when the update is over, so Cancel is still
    // shown after it.
    finish(presentation.installAvailable());
    EXPECT_TRUE(shown(cancel)) << "while downloading";
    snapshot("downloading-cancel");
    cancel->click();
    // The count runs on through the test: 1 for the check, 2 for this download, 3 for the install
    // below.
    EXPECT_EQ(backend.cancelCalls, 2);
    // Cancel hides on the click, before the backend has reported the end, so it cannot be asked
    // for twice.
    EXPECT_FALSE(shown(cancel)) << "asked once";
    backend.onFinish(); // the backend reports the aborted cycle's end
    presentation.interactiveCycleFinished();
    EXPECT_TRUE(check->isEnabled());
    EXPECT_FALSE(shown(cancel));

    // Handed to the installer: the section says so, and its Cancel withdraws the install.
    finish(presentation.manualCheck());
    finish(presentation.installAvailable());
    presentation.downloadStarted();
    presentation.installStarted();
    EXPECT_EQ(part<QLabel>("statusMessage")->text(), "Installing…");
    EXPECT_TRUE(shown(cancel)) << "while the installer takes over";
    snapshot("installing-cancel");
    cancel->click();
    EXPECT_EQ(backend.cancelCalls, 3);
    EXPECT_FALSE(shown(cancel)) << "asked once";
    backend.onFinish();
    presentation.interactiveCycleFinished();
    EXPECT_EQ(part<QLabel>("statusMessage")->text(),
              "Update action ended. Check again to see the current version status.");
    EXPECT_TRUE(check->isEnabled());

    finish(presentation.manualCheck());
    finish(presentation.installAvailable());
    // A text given here takes the place of the general closing sentence. The backend's own end is
    // not reported because no further check follows.
    presentation.interactiveCycleFinished(QStringLiteral("The update server answered with status 502."));
    EXPECT_EQ(part<QLabel>("statusMessage")->text(), "The update server answered with status 502.");
    EXPECT_TRUE(check->isEnabled());
    snapshot("cycle-failed");
}

// The stored value is read right after each click: there is no save step and no event loop in
// between.
TEST_F(Section, TheSwitchStoresTheConsentAtOnce) {
    auto* toggle = part<QCheckBox>("automaticChecks");
    EXPECT_FALSE(toggle->isChecked());
    toggle->click();
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_EQ(defaults.boolValue(UpdatePreferences::consentKey), true);
    EXPECT_TRUE(presentation.automaticChecksEnabled());
    snapshot("consent-on");
    toggle->click();
    EXPECT_EQ(defaults.boolValue(UpdatePreferences::consentKey), false);
}

TEST_F(Section, TheCompactNoteNeedsTheCompleteEdition) {
    // The match is exact. Another word, a missing value, a bool and even "Complete" with a capital
    // all leave the note hidden.
    const QVariant editions[] = {QStringLiteral("lite"), QVariant(), QStringLiteral("development"), true,
                                 QStringLiteral("Complete")};
    for (const QVariant& value : editions) {
        edition = value;
        presentation.installDeferred(); // any change redraws
        presentation.interactiveCycleFinished();
        // The invalid QVariant turns into an empty string, so a failure for that value prints an
        // empty message.
        EXPECT_FALSE(shown(part<QLabel>("compactNote"))) << value.toString().toStdString();
    }
    edition = QStringLiteral("lite");
    snapshot("lite");
}

TEST_F(Section, TheReasonOfAFailedInstallIsShownAtTheNextLaunchOnly) {
    EXPECT_FALSE(shown(part<QLabel>("lastInstallFailure")));
    // What the installer leaves beside the bundle, as the next launch takes it.
    QTemporaryDir dir;
    // The swap functions take the path as bytes in the file system's encoding. The bundle itself
    // is never created; only its path is needed to place the record.
    const std::string bundle = QFile::encodeName(dir.filePath(QStringLiteral("Halvane"))).toStdString();
    bundle_swap::writeFailure(bundle, "the new version ended as it started");
    const auto reason = bundle_swap::takeFailure(bundle);
    // Has to stop the test on failure, as the value is dereferenced below.
    ASSERT_TRUE(reason);
    // Taking the record also removes it, so a second call finds nothing.
    EXPECT_EQ(bundle_swap::takeFailure(bundle), std::nullopt) << "a later launch shows it no more";
    // The reason is a bare clause without a full stop. The section puts "The last update was not
    // installed: " before it and adds the sentence about the version in use.
    section->setLastInstallFailure(QString::fromStdString(*reason));
    auto* label = part<QLabel>("lastInstallFailure");
    EXPECT_TRUE(shown(label));
    EXPECT_EQ(label->text(), "The last update was not installed: the new version ended as it started. The "
                             "previous version is still in use.");
    EXPECT_EQ(label->accessibleName(), label->text());
    snapshot("install-failed");
}

// After a refused second install the app that runs is the other install's version: the section
// never claims the previous one is still in use then. A journal nothing can read is explained in
// the same place.
TEST_F(Section, WhatTheLastInstallLeftSaysWhichVersionRuns) {
    // All cases run on the same section, so the second also checks that a notice replaces the
    // failure text left in the label by the first.
    const struct {
        const char* screenshot;
        std::function<void()> show;
        const char* text;
    } cases[] = {
        {"install-replaced-meanwhile",
         [&] {
             // keepsPreviousVersion() decides from the reason alone which closing sentence
             // follows. For this reason it is the one about the other install's version.
             const std::string reason = bundle_swap::replacedMeanwhileReason;
             section->setLastInstallFailure(QString::fromStdString(reason),
                                            bundle_swap::keepsPreviousVersion(reason));
         },
         "The last update was not installed: another install replaced the app meanwhile. The version that "
         "install put in place is in use."},
        {"journal-unreadable",
         [&] {
             // A notice is shown word for word, without the opening used for failures. The journal
             // lies beside the bundle: /home/u/.local/Halvane gives
             // /home/u/.local/.Halvane.update-journal.
             section->setInstallNotice(
                 QString::fromStdString(bundle_swap::unreadableJournalNotice("/home/u/.local/Halvane")));
         },
         "An earlier update left its journal /home/u/.local/.Halvane.update-journal in a state that cannot "
         "be read, so it could be neither finished nor undone. Once this version has run for a few seconds "
         "the journal is set aside and updates work again. Should this version not start: Install the app "
         "again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.screenshot);
        c.show();
        auto* label = part<QLabel>("lastInstallFailure");
        EXPECT_TRUE(shown(label));
        EXPECT_EQ(label->text(), QString::fromUtf8(c.text));
        EXPECT_EQ(label->accessibleName(), label->text());
        snapshot(c.screenshot);
    }
    // An empty notice hides the label again.
    section->setInstallNotice(QString());
    EXPECT_FALSE(shown(part<QLabel>("lastInstallFailure")));
}

TEST_F(Section, ACopyThatCannotUpdateItselfSaysWhyAndOffersNoInstall) {
    const QString why =
        QStringLiteral("This copy of Halvane cannot update itself: its folder /home/u/.local holds "
                       "more than the app (“share” is not part of it). Move the app's folder to a "
                       "place of its own, then update.");
    EXPECT_FALSE(shown(part<QLabel>("installRefusal")));
    // The same reply makes the install button appear in ButtonsFollowTheStatus. Here the refusal
    // keeps it hidden, while the status still names the available build.
    section->setInstallRefusal(why);
    auto running = presentation.manualCheck();
    backend.pendingCheck.reply(UpdateCheckResult::available(120));
    finish(std::move(running));
    EXPECT_EQ(part<QLabel>("statusMessage")->text(), "An update is available (build 120).");
    EXPECT_FALSE(shown(part<QPushButton>("downloadAndInstall")));
    EXPECT_TRUE(shown(part<QLabel>("installRefusal")));
    EXPECT_EQ(part<QLabel>("installRefusal")->text(), why);
    snapshot("install-refused");
}

// Does without the fixture because the coordinator needs the appStore channel. The objects are
// declared in the order they refer to one another, so each outlives those built on it.
TEST(UpdateSettingsSectionEmpty, AnUnsupportedPresentationShowsNothing) {
    InMemoryUserDefaults defaults;
    UpdatePreferences preferences(defaults);
    UpdateAdmissionGate gate;
    test::FakeUpdateBackend backend;
    VirtualScheduler scheduler;
    UpdateCheckCoordinator store(Channel::appStore, preferences, gate, backend, scheduler);
    UpdatePresentation presentation(store);
    UpdateSettingsSection section(presentation, QStringLiteral("1.0"), [] { return QVariantMap(); });
    // Goes through every descendant, nested ones too, so a widget added later is covered without
    // being named here.
    for (QWidget* child : section.findChildren<QWidget*>(Qt::FindChildrenRecursively))
        EXPECT_FALSE(child->isVisibleTo(&section)) << child->objectName().toStdString();
}

TEST(UpdateSettingsSectionVersion, ReadsTheShortVersionOrADash) {
    EXPECT_EQ(UpdateSettingsSection::installedVersion({{"CFBundleShortVersionString", "2.0.1"}}), "2.0.1");
    EXPECT_EQ(UpdateSettingsSection::installedVersion({}), "—");
    // A QVariant holding the number 2 would convert to "2"; the dash shows that only a value
    // stored as a string counts.
    EXPECT_EQ(UpdateSettingsSection::installedVersion({{"CFBundleShortVersionString", 2}}), "—");
}

} // namespace
} // namespace hlv
