/*
 * Checks what an UpdatePresentation shows as checks and installs run over the rig's coordinator
 * and scripted backend. The backend either answers at once from `immediate` or holds an operation
 * until the test replies, so a test can stop halfway and look at the status, the flags and the
 * signals. An install goes further than the task that starts it: the test reports the later phases
 * itself through downloadStarted, installDeferred, installStarted and interactiveCycleFinished, in
 * the order a real cycle would. The tests share one fixture type, whose clock stands at t0.
 */
#include "FakeUpdateBackend.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVUpdatePolicy/UpdatePresentation.h"
#include "TestSupport/TestHelpers.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace hlv {

// Lets gtest print a status as its message in a failed comparison. It stands in hlv, outside the
// unnamed namespace, because gtest finds it by argument-dependent lookup in the namespace of the
// type. Two kinds can print alike: checking and checkingBeforeDownload share one text, so a
// mismatch between them shows the same words on both sides.
void PrintTo(const UpdatePresentation::Status& status, std::ostream* out) {
    *out << status.message().toStdString();
}

namespace {

using Status = UpdatePresentation::Status;
using Kind = Status::Kind;
using Channel = UpdateCheckCoordinator::Channel;

// The wall-clock time of the fixture, in seconds. The outcome table counts its last attempts back
// from it, so whether a check is due never depends on the machine's clock.
constexpr double t0 = 1'800'000'000.0;

// Takes over a task that should have ended already and expects it to be ready before awaiting it.
// A task that still waits for a backend reply fails here, so a test must reply, or leave an answer
// in `immediate`, before it calls this. The expectation is not fatal: the await follows either
// way.
void finish(QCoro::Task<void> task) {
    EXPECT_TRUE(task.isReady());
    test::await(std::move(task));
}

TEST(UpdatePresentationStatus, MessagesAreTheFixedTexts) {
    // A bare Kind converts to a Status, while available() and failed() carry a build number or a
    // reason. The largest build is 2^64 - 1, which would come out wrong if the number passed
    // through a signed or a floating-point type. An empty reason must give the same text as
    // Kind::failed with none; a reason that is there takes the place of "Please try again later."
    const std::pair<Status, const char*> cases[] = {
        {Status::available(120), "An update is available (build 120)."},
        {Status::available(18446744073709551615ull), "An update is available (build 18446744073709551615)."},
        {Kind::notChecked, "Updates have not been checked in this session."},
        {Kind::checking, "Checking for updates…"},
        {Kind::verifyingModels, "Verifying local models before download…"},
        {Kind::checkingBeforeDownload, "Checking for updates…"},
        {Kind::upToDate, "Your app is up to date."},
        {Kind::downloading, "Downloading and preparing the update. You can keep dictating."},
        {Kind::waitingForCurrentActivity,
         "Update ready. Installation waits for the current activity to finish, then the app will restart."},
        {Kind::installing, "Installing…"},
        {Kind::updateCycleEnded, "Update action ended. Check again to see the current version status."},
        {Kind::failed, "Could not check for updates. Please try again later."},
        {Status::failed(QString()), "Could not check for updates. Please try again later."},
        {Status::failed(QStringLiteral("The update server answered with status 503.")),
         "Could not check for updates. The update server answered with status 503."},
        {Kind::busy, "Finish the current activity, then check again."},
        {Kind::unsupported, "Updates are managed by the store this copy was installed from."},
    };
    // Compared as UTF-8 bytes, since some of the texts hold "…", which is not ASCII.
    for (const auto& [status, text] : cases)
        EXPECT_EQ(status.message().toUtf8(), QByteArray(text));
    // The build number is part of equality, not just the kind. Otherwise the checks below for
    // build 120 or 121 would pass on any build found.
    EXPECT_EQ(Status::available(120), Status::available(120));
    EXPECT_NE(Status::available(120), Status::available(121));
}

class Presentation : public ::testing::Test, protected test::DirectUpdateCheckRig {
protected:
    // Built after the rig, which is a base class, so the coordinator it refers to exists before it
    // and outlives it. It also reads the stored consent at this point, before a test body can
    // write one.
    UpdatePresentation presentation{coordinator};

    Presentation() {
        scheduler.setWallClock(std::chrono::time_point_cast<Scheduler::WallTime::duration>(
            UpdateDate(std::chrono::duration<double>(t0))));
    }

    // Brings the presentation to "available" through a manual check, the state from which the
    // install tests start. It adds one to backend.checkCalls and leaves `immediate` set, so later
    // checks also answer at once until a test resets it. A failed ASSERT here leaves this helper,
    // not the test that called it.
    void findBuild(std::uint64_t build) {
        backend.immediate = UpdateCheckResult::available(build);
        finish(presentation.manualCheck());
        ASSERT_EQ(presentation.status(), Status::available(build));
    }
};

// One row of the table: the kind of check, what the coordinator finds in its way, and the status
// that must stand afterwards.
struct OutcomeCase {
    const char* name;
    bool scheduled;
    bool consent;
    // Seconds on the same scale as t0; without a value, the stored last attempt is cleared.
    std::optional<double> lastAttempt;
    bool recording;
    // Either a result or a failure. Rows whose check must be refused still carry available(120),
    // so a backend asked by mistake would show up as a wrong status.
    UpdateCheckOutcome backendAnswer;
    Status expected; // the status before the check is upToDate
};

// Names the row in a failure, where gtest would otherwise dump the bytes of the struct.
void PrintTo(const OutcomeCase& c, std::ostream* out) {
    *out << c.name;
}

class PresentationOutcomeTable : public Presentation, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(PresentationOutcomeTable, MapsTheDispositionToAStatus) {
    const OutcomeCase& c = GetParam();
    backend.immediate = UpdateCheckResult::upToDate();
    // Gives the presentation a status other than notChecked, so a scheduled check that is refused
    // can be seen to put back what stood before.
    finish(presentation.manualCheck()); // the status that stood before
    ASSERT_EQ(presentation.status(), Status(Kind::upToDate));

    preferences.setAutomaticChecksEnabled(c.consent);
    // Set after the first check, so that nothing this check left behind decides whether the next
    // one is due.
    preferences.setLastAttempt(c.lastAttempt
                                   ? std::optional(UpdateDate(std::chrono::duration<double>(*c.lastAttempt)))
                                   : std::nullopt);
    // The recording begins after the first check, which would otherwise end as busy and never
    // reach upToDate.
    std::optional<QUuid> work;
    if (c.recording)
        work = gate.begin(UpdateAdmissionGate::Activity::capture);
    backend.immediate = c.backendAnswer;

    std::vector<Status> seen;
    // Connected after the first check, so the first entry in `seen` belongs to the check under
    // test. That entry must be "checking" in refused rows too, before the final status replaces
    // it.
    QObject::connect(&presentation, &UpdatePresentation::statusChanged,
                     [&] { seen.push_back(presentation.status()); });
    finish(c.scheduled ? presentation.scheduledCheck() : presentation.manualCheck());
    EXPECT_EQ(presentation.status(), c.expected) << presentation.statusMessage().toStdString();
    EXPECT_FALSE(presentation.isChecking());
    // Fatal, because front() on an empty vector is undefined.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), Status(Kind::checking)) << "\"Checking for updates…\" stands while it runs";
}

// Manual rows run without consent, as consent binds scheduled checks alone. With the clock at t0,
// an attempt 10 seconds ago is not due, while one 86,400 seconds (a day) ago is. A recording makes
// a manual check say busy, but a scheduled one silently returns to upToDate. A backend failure
// shows as failed for both kinds. The row names become test names, so they must be unique and hold
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, PresentationOutcomeTable,
    ::testing::Values(OutcomeCase{"manualFindsBuild", false, false, std::nullopt, false,
                                  UpdateCheckResult::available(120), Status::available(120)},
                      OutcomeCase{"manualUpToDate", false, false, std::nullopt, false,
                                  UpdateCheckResult::upToDate(), Kind::upToDate},
                      OutcomeCase{"manualFails", false, false, std::nullopt, false,
                                  UpdateBackendFailure::timedOut, Kind::failed},
                      OutcomeCase{"manualUnavailable", false, false, std::nullopt, false,
                                  UpdateBackendFailure::unavailable, Kind::failed},
                      OutcomeCase{"manualWhileRecording", false, true, std::nullopt, true,
                                  UpdateCheckResult::available(120), Kind::busy},
                      OutcomeCase{"scheduledWhileRecording", true, true, std::nullopt, true,
                                  UpdateCheckResult::available(120), Kind::upToDate},
                      OutcomeCase{"scheduledWithoutConsent", true, false, std::nullopt, false,
                                  UpdateCheckResult::available(120), Kind::upToDate},
                      OutcomeCase{"scheduledNotDue", true, true, t0 - 10, false,
                                  UpdateCheckResult::available(120), Kind::upToDate},
                      OutcomeCase{"scheduledDueFindsBuild", true, true, t0 - 86'400, false,
                                  UpdateCheckResult::available(7), Status::available(7)},
                      OutcomeCase{"scheduledFails", true, true, std::nullopt, false,
                                  UpdateBackendFailure::busy, Kind::failed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Presentation, NotifiesOnlyOnChange) {
    QSignalSpy consent(&presentation, &UpdatePresentation::automaticChecksEnabledChanged);
    QSignalSpy checking(&presentation, &UpdatePresentation::isCheckingChanged);
    QSignalSpy status(&presentation, &UpdatePresentation::statusChanged);

    // The second call sets the value that already stands and must not signal, which leaves the
    // count at 1.
    presentation.setAutomaticChecksEnabled(true);
    presentation.setAutomaticChecksEnabled(true);
    EXPECT_EQ(consent.count(), 1);
    EXPECT_TRUE(presentation.automaticChecksEnabled());
    EXPECT_EQ(defaults.boolValue(UpdatePreferences::consentKey), true) << "stored at once";
    presentation.setAutomaticChecksEnabled(false);
    EXPECT_EQ(defaults.boolValue(UpdatePreferences::consentKey), false);
    EXPECT_EQ(consent.count(), 2);

    // notChecked → checking → notChecked (a scheduled check without consent)
    finish(presentation.scheduledCheck());
    EXPECT_EQ(status.count(), 2);
    EXPECT_EQ(checking.count(), 2);
    // Adds one change to the two from the scheduled check: the first call moves the status to
    // waiting, and the second finds it there, so the count is 3 and not 4.
    presentation.installDeferred();
    presentation.installDeferred();
    EXPECT_EQ(status.count(), 3);
}

// Consent is copied into the presentation when it is made. A preference written directly
// afterwards reaches `later`, made after the write, but not the fixture's own presentation.
TEST_F(Presentation, TheStoredConsentIsReadAtCreation) {
    preferences.setAutomaticChecksEnabled(true);
    UpdatePresentation later(coordinator);
    EXPECT_TRUE(later.automaticChecksEnabled());
    EXPECT_FALSE(presentation.automaticChecksEnabled()) << "read once, when made";
    EXPECT_EQ(later.status(), Status(Kind::notChecked));
    EXPECT_TRUE(later.isSupported());
}

TEST_F(Presentation, AnAppStoreBuildShowsUnsupportedAndIgnoresTheSwitch) {
    // Shares the rig's preferences, gate and backend, and differs from the rig's coordinator in
    // its channel. A stored consent key or a counted backend call would therefore show that the
    // switch or the check got through.
    UpdateCheckCoordinator store(Channel::appStore, preferences, gate, backend, scheduler);
    UpdatePresentation unsupported(store);
    EXPECT_FALSE(unsupported.isSupported());
    EXPECT_EQ(unsupported.status(), Status(Kind::unsupported));
    unsupported.setAutomaticChecksEnabled(true);
    EXPECT_FALSE(unsupported.automaticChecksEnabled());
    EXPECT_FALSE(defaults.contains(UpdatePreferences::consentKey));
    finish(unsupported.manualCheck());
    EXPECT_EQ(backend.checkCalls, 0);
}

TEST_F(Presentation, TheInstallMovesThroughCheckingDownloadingWaitingAndEnded) {
    findBuild(120);
    // The task ends once the backend has accepted the start, not once the update is installed.
    // From here the phases move on by the reports the test makes.
    finish(presentation.installAvailable());
    EXPECT_EQ(presentation.status(), Status(Kind::checkingBeforeDownload)) << "the feed is read once more";
    EXPECT_EQ(presentation.statusMessage(), QStringLiteral("Checking for updates…"));
    EXPECT_TRUE(presentation.updateCycleActive());
    EXPECT_TRUE(presentation.canCancel());

    // No check while the update cycle stands.
    for (const Kind kind : {Kind::checkingBeforeDownload, Kind::downloading}) {
        // The first pass finds the status installAvailable left; the second moves on to
        // downloading before it tries the same checks. The order of the two kinds therefore has to
        // follow the order of the cycle.
        if (kind == Kind::downloading)
            presentation.downloadStarted();
        ASSERT_EQ(presentation.status(), Status(kind));
        finish(presentation.manualCheck());
        finish(presentation.scheduledCheck());
        // The one call is the check findBuild made. Both refused checks must also leave the status
        // alone, without passing through to the backend.
        EXPECT_EQ(backend.checkCalls, 1);
        EXPECT_EQ(presentation.status(), Status(kind));
    }

    presentation.installDeferred();
    EXPECT_EQ(presentation.status(), Status(Kind::waitingForCurrentActivity));
    EXPECT_TRUE(presentation.updateCycleActive());
    presentation.installStarted();
    EXPECT_EQ(presentation.status(), Status(Kind::installing));
    EXPECT_TRUE(presentation.updateCycleActive()) << "no check while the installer takes over";
    finish(presentation.manualCheck());
    EXPECT_EQ(backend.checkCalls, 1);
    presentation.interactiveCycleFinished();
    EXPECT_EQ(presentation.status(), Status(Kind::updateCycleEnded));
    EXPECT_FALSE(presentation.updateCycleActive());
}

// The end of a cycle can overtake the return of the call that started it. If the returning start
// then wrote checkingBeforeDownload over the ended status, no further end would come, and
// updateCycleActive() would block checks for good.
TEST_F(Presentation, ACycleThatEndsWhileTheStartIsAwaitedKeepsItsEndedStatus) {
    findBuild(120);
    backend.holdStart = true;
    auto install = presentation.installAvailable();
    EXPECT_EQ(presentation.status(), Status(Kind::verifyingModels));
    EXPECT_TRUE(presentation.isChecking());
    presentation.interactiveCycleFinished(); // the backend reports the end before the start returns
    // An empty reply means that the start succeeded, so the later status cannot be put down to a
    // failure.
    backend.pendingStart.reply(std::nullopt);
    finish(std::move(install));
    EXPECT_EQ(presentation.status(), Status(Kind::updateCycleEnded));
    EXPECT_FALSE(presentation.updateCycleActive()) << "\"Check for Updates…\" is usable again";
    EXPECT_FALSE(presentation.isChecking());
}

TEST_F(Presentation, OverlappingOperationsAreIgnored) {
    findBuild(120);
    // Clears the answer findBuild left, so the next check stays pending until pendingCheck is
    // replied to.
    backend.immediate.reset();
    auto check = presentation.manualCheck();
    EXPECT_FALSE(check.isReady());
    finish(presentation.installAvailable()); // while a check runs: nothing
    EXPECT_EQ(backend.startCalls, 0);
    EXPECT_EQ(presentation.status(), Status(Kind::checking));
    backend.pendingCheck.reply(UpdateCheckResult::available(121));
    finish(std::move(check));
    EXPECT_EQ(presentation.status(), Status::available(121));
}

TEST_F(Presentation, ARefusedInstallEndsFailedOrBusy) {
    findBuild(120);
    // A busy answer from the backend still shows as failed. Kind::busy is kept for the
    // coordinator's own refusal, which the second half brings about by asking for an install while
    // the first one has not ended.
    backend.startFailure = UpdateBackendFailure::busy;
    finish(presentation.installAvailable());
    EXPECT_EQ(presentation.status(), Status(Kind::failed)) << "any refusal but busy";

    backend.startFailure.reset();
    // That the check finds the build again also shows that a failed install leaves checks free.
    findBuild(120);
    finish(presentation.installAvailable());
    ASSERT_EQ(presentation.status(), Status(Kind::checkingBeforeDownload));
    finish(presentation.installAvailable()); // the coordinator's interactive update still runs
    EXPECT_EQ(presentation.status(), Status(Kind::busy));
}

// The flag must hold without a gap across the phases of an install. The four changes counted at
// the end are on and off for the check, then on and off for the whole install, so a flicker
// between two phases would raise the count.
TEST_F(Presentation, CancelIsOfferedFromTheStartOfACheckUntilTheUpdateEnds) {
    QSignalSpy changes(&presentation, &UpdatePresentation::canCancelChanged);
    EXPECT_FALSE(presentation.canCancel());
    presentation.cancel(); // nothing runs: nothing to cancel
    EXPECT_EQ(backend.cancelCalls, 0);

    auto check = presentation.manualCheck();
    EXPECT_TRUE(presentation.canCancel()) << "from the moment the check starts";
    backend.pendingCheck.reply(UpdateCheckResult::available(120));
    finish(std::move(check));
    EXPECT_FALSE(presentation.canCancel());

    backend.holdStart = true;
    auto install = presentation.installAvailable();
    EXPECT_TRUE(presentation.canCancel()) << "while the local models are verified";
    backend.pendingStart.reply(std::nullopt);
    finish(std::move(install));
    ASSERT_EQ(presentation.status(), Status(Kind::checkingBeforeDownload));
    EXPECT_TRUE(presentation.canCancel());
    presentation.downloadStarted();
    ASSERT_EQ(presentation.status(), Status(Kind::downloading));
    EXPECT_TRUE(presentation.canCancel());
    presentation.installDeferred();
    EXPECT_TRUE(presentation.canCancel()) << "while the install waits for the current activity";
    presentation.installStarted();
    ASSERT_EQ(presentation.status(), Status(Kind::installing));
    EXPECT_TRUE(presentation.canCancel()) << "while the installer takes over: Cancel withdraws the install";
    presentation.interactiveCycleFinished();
    EXPECT_FALSE(presentation.canCancel());
    EXPECT_EQ(changes.count(), 4);
}

TEST_F(Presentation, ACancelledStepEndsAndLeavesTheChecksFree) {
    // Steps differ in who ends them after cancel(): a check ends by itself, a held start ends when
    // the backend replies, and a running cycle ends when its end is reported.
    struct Case {
        const char* name;
        // Starts the step and cancels it; returns the operation still awaited, if any.
        std::function<std::optional<QCoro::Task<void>>()> cancelMidway;
        Status after;
    };
    const Case cases[] = {
        {"a manual check: what stood before comes back",
         [this]() -> std::optional<QCoro::Task<void>> {
             findBuild(120);
             // Without an answer ready, the check is still running when it is cancelled. No reply
             // is sent later, yet finish() expects the returned task to be ready, so cancel()
             // itself has to end the check.
             backend.immediate.reset();
             auto check = presentation.manualCheck();
             presentation.cancel();
             return check;
         },
         Status::available(120)},
        {"the verification of the local models before the download",
         [this]() -> std::optional<QCoro::Task<void>> {
             findBuild(120);
             backend.holdStart = true;
             auto install = presentation.installAvailable();
             presentation.cancel();
             EXPECT_FALSE(presentation.canCancel()) << "asked once";
             // The start is still awaited here, and its cancelled reply must read as an ended
             // update, not as a failed one.
             backend.pendingStart.reply(UpdateBackendFailure::cancelled);
             return install;
         },
         Status(Kind::updateCycleEnded)},
        {"the download: the backend reports the aborted cycle's end",
         [this]() -> std::optional<QCoro::Task<void>> {
             findBuild(120);
             finish(presentation.installAvailable());
             presentation.downloadStarted();
             presentation.cancel();
             EXPECT_EQ(presentation.status(), Status(Kind::downloading)) << "until the cycle has ended";
             // The end is reported twice over, through the backend's callback and to the
             // presentation, before the loop tries a new check.
             backend.onFinish();
             presentation.interactiveCycleFinished();
             return std::nullopt;
         },
         Status(Kind::updateCycleEnded)},
        {"the install handed to the installer: the install is withdrawn",
         [this]() -> std::optional<QCoro::Task<void>> {
             findBuild(120);
             finish(presentation.installAvailable());
             presentation.downloadStarted();
             presentation.installStarted();
             EXPECT_EQ(presentation.statusMessage(), QStringLiteral("Installing…"))
                 << "nothing about dictating while recordings wait for the install";
             presentation.cancel();
             EXPECT_EQ(presentation.status(), Status(Kind::installing)) << "until the cycle has ended";
             backend.onFinish();
             presentation.interactiveCycleFinished();
             return std::nullopt;
         },
         Status(Kind::updateCycleEnded)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so what a case leaves behind is put back first. The
        // verification case leaves holdStart on, which would keep the next case's install from
        // finishing at once.
        backend.cancelCalls = 0;
        backend.holdStart = false;
        if (auto pending = c.cancelMidway())
            finish(std::move(*pending));
        EXPECT_EQ(backend.cancelCalls, 1);
        EXPECT_EQ(presentation.status(), c.after);
        EXPECT_FALSE(presentation.isChecking());
        EXPECT_FALSE(presentation.canCancel());
        EXPECT_FALSE(presentation.updateCycleActive()) << "\"Check for Updates…\" is usable again";
        // Flags alone could be right while a check is still refused, so a real check has to reach
        // a new status. Its upToDate also differs from every `after` value in the table.
        backend.immediate = UpdateCheckResult::upToDate();
        finish(presentation.manualCheck());
        EXPECT_EQ(presentation.status(), Status(Kind::upToDate)) << "a new check runs";
    }
}

TEST_F(Presentation, AFailedCheckSaysWhyWhenTheBackendKnows) {
    const struct {
        const char* name;
        QString reason;
        const char* message;
    } cases[] = {
        {"a cause", QStringLiteral("The update feed's signature does not verify."),
         "Could not check for updates. The update feed's signature does not verify."},
        {"no cause known", QString(), "Could not check for updates. Please try again later."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both rows fail in the same way and differ only in the reason. The second runs on the
        // same presentation after the first, so it also shows that an earlier reason is not kept.
        backend.reason = c.reason;
        backend.immediate = UpdateBackendFailure::unavailable;
        finish(presentation.manualCheck());
        EXPECT_EQ(presentation.status().kind(), Kind::failed);
        EXPECT_EQ(presentation.statusMessage().toStdString(), c.message);
    }
}

TEST_F(Presentation, ADownloadReportedAfterTheUpdateEndedChangesNothing) {
    findBuild(120);
    finish(presentation.installAvailable());
    backend.onFinish();
    presentation.interactiveCycleFinished(QStringLiteral("The update feed cannot be read."));
    // Reports that come late must not revive an ended cycle. If they did, the status would move to
    // installing and updateCycleActive() would stay true, with no further end to clear it.
    presentation.downloadStarted();
    presentation.installStarted();
    EXPECT_EQ(presentation.statusMessage(), QStringLiteral("The update feed cannot be read."));
    EXPECT_FALSE(presentation.updateCycleActive());
}

TEST_F(Presentation, AnUpdateThatFailsSaysWhy) {
    findBuild(120);
    finish(presentation.installAvailable());
    const QString reason = QStringLiteral("The update server answered with status %1.").arg(404);
    backend.onFinish();
    presentation.interactiveCycleFinished(reason);
    // The reason stands alone as the message here, without the "Could not check for updates." that
    // a failed check puts before it.
    EXPECT_EQ(presentation.statusMessage(), reason);
    EXPECT_FALSE(presentation.updateCycleActive());
    EXPECT_FALSE(presentation.canCancel());
    backend.immediate = UpdateCheckResult::available(120);
    finish(presentation.manualCheck());
    EXPECT_EQ(presentation.status(), Status::available(120)) << "checked again";
}

} // namespace
} // namespace hlv
