// One instance per user and display, however a launch was started.
// Before Xlib (through AppProcessSupport.h), whose None would break them.
#include <QJsonDocument>
#include <QJsonObject>

#include "AppProcessSupport.h"
#include "HLVInstall/AppStart.h"
#include "TestSupport/BundleFileList.h"
#include "TestSupport/PrivateSessionBus.h"
#include "TestSupport/TestHelpers.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

using namespace hlv;
using test::AppUnderTest;
using test::makeCopyOfTheApp;

// Starts `program` under watch, as an update's installer or launcher starts a new version, with
// `environment` (the watcher's own, which the app inherits).
app_start::Launch launchAsWatcher(const QProcessEnvironment& environment, const QString& program) {
    test::ScopedEnvironment watcher(environment);
    return app_start::launch(QFile::encodeName(program).toStdString(), {}, true, std::chrono::seconds(60));
}

// A launch from su or another shell may have no XDG_RUNTIME_DIR, or another one, and another
// TMPDIR: it still finds the instance the user runs on this display, which raises its window.
TEST(AppInstanceTest, LaunchesThatDisagreeOnTheRuntimeFolderFindTheOneRunningInstance) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    test::PrivateSessionBus bus;
    const QString busFailure = bus.start();
    ASSERT_TRUE(busFailure.isEmpty()) << busFailure.toStdString();
    AppUnderTest user(bus.address());
    QProcess first;
    QByteArray firstOutput;
    user.start(first);
    ASSERT_TRUE(AppUnderTest::waitForOutput(first, firstOutput, "event=show_window"))
        << firstOutput.toStdString();

    QTemporaryDir elsewhere;
    struct Launch {
        const char* name;
        std::function<void(QProcessEnvironment&)> change;
    };
    const std::vector<Launch> launches{
        {"no XDG_RUNTIME_DIR", [](QProcessEnvironment& e) { e.remove(QStringLiteral("XDG_RUNTIME_DIR")); }},
        {"another XDG_RUNTIME_DIR and TMPDIR",
         [&](QProcessEnvironment& e) {
             e.insert(QStringLiteral("XDG_RUNTIME_DIR"), elsewhere.path());
             e.insert(QStringLiteral("TMPDIR"), elsewhere.path());
         }},
    };
    for (const Launch& launch : launches) {
        SCOPED_TRACE(launch.name);
        QProcessEnvironment environment = user.environment();
        launch.change(environment);
        QProcess second;
        second.setProcessEnvironment(environment);
        second.setProcessChannelMode(QProcess::MergedChannels);
        second.start(QStringLiteral(HLV_APP_EXECUTABLE), {});
        const bool ended = second.waitForFinished(30'000);
        if (!ended) {
            second.kill();
            second.waitForFinished(10'000);
        }
        const QByteArray secondOutput = second.readAll();
        ASSERT_TRUE(ended) << "a second instance runs: " << secondOutput.toStdString();
        EXPECT_EQ(second.exitCode(), 0) << secondOutput.toStdString();
        EXPECT_TRUE(secondOutput.contains("event=raised_running_instance")) << secondOutput.toStdString();
        EXPECT_FALSE(secondOutput.contains("event=launch")) << secondOutput.toStdString();
    }
    EXPECT_EQ(first.state(), QProcess::Running);

    first.terminate();
    ASSERT_TRUE(first.waitForFinished(60'000));
    EXPECT_EQ(first.exitCode(), 0);
    test::failForEachChildLeft({bus.pid()});
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A start under watch (the trial of a new version) meets an instance already running on this
// display: it hands over only when that instance runs this very program. Another copy of the app
// (a bundle elsewhere) learns nothing of the trial, and the started version runs on to be tried.
TEST(AppInstanceTest, AWatchedStartHandsOverOnlyToAnInstanceOfTheSameProgram) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    test::PrivateSessionBus bus;
    const QString busFailure = bus.start();
    ASSERT_TRUE(busFailure.isEmpty()) << busFailure.toStdString();
    AppUnderTest user(bus.address());
    QProcess first;
    QByteArray firstOutput;
    user.start(first);
    ASSERT_TRUE(AppUnderTest::waitForOutput(first, firstOutput, "event=show_window"))
        << firstOutput.toStdString();

    // Another copy of the same release, in a bundle of its own.
    QTemporaryDir elsewhere;
    const QString copy = elsewhere.filePath(QStringLiteral("Halvane"));
    ASSERT_TRUE(makeCopyOfTheApp(copy, "200"));

    auto watcherEnvironment = std::make_unique<test::ScopedEnvironment>(user.environment());
    const struct {
        const char* name;
        QString program;
        app_start::Start result;
    } cases[] = {
        {"the same program", QStringLiteral(HLV_APP_EXECUTABLE), app_start::Start::handedOver},
        {"another copy", copy + QStringLiteral("/bin/HLVPrototype"), app_start::Start::reported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const app_start::Launch launch =
            app_start::launch(QFile::encodeName(c.program).toStdString(), {}, true, std::chrono::seconds(60));
        EXPECT_EQ(launch.result, c.result) << launch.detail;
        if (c.result == app_start::Start::handedOver) {
            EXPECT_EQ(launch.pid, first.processId());
        }
        if (launch.result == app_start::Start::reported) {
            // It runs on: the trial watches it through its settling time.
            EXPECT_FALSE(app_start::awaitExit(launch.pid, std::chrono::seconds(2)));
            app_start::stop(launch.pid);
        }
    }
    watcherEnvironment.reset();
    AppUnderTest::waitForOutput(first, firstOutput, "event=raise_requested", 10'000);
    EXPECT_EQ(firstOutput.count("event=raise_requested"), 1)
        << "only the start of the same program asked it: " << firstOutput.toStdString();
    EXPECT_EQ(first.state(), QProcess::Running);

    first.terminate();
    ASSERT_TRUE(first.waitForFinished(60'000));
    EXPECT_EQ(first.exitCode(), 0);
    test::failForEachChildLeft({bus.pid()});
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A new version on trial runs beside another copy of the app (a bundle elsewhere) that holds this
// display's instance. Once that copy quits, the trial version takes the instance: the user's next
// start raises it instead of running the app a second time.
TEST(AppInstanceTest, ATrialBesideAnotherCopyTakesTheInstanceOnceThatCopyQuits) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    test::PrivateSessionBus bus;
    const QString busFailure = bus.start();
    ASSERT_TRUE(busFailure.isEmpty()) << busFailure.toStdString();
    AppUnderTest user(bus.address());

    // The other copy: the same release in a bundle of its own, started by the user.
    QTemporaryDir elsewhere;
    const QString copy = elsewhere.filePath(QStringLiteral("Halvane"));
    ASSERT_TRUE(makeCopyOfTheApp(copy, "100"));
    QProcess other;
    other.setProcessEnvironment(user.environment());
    other.setProcessChannelMode(QProcess::MergedChannels);
    other.start(copy + QStringLiteral("/bin/HLVPrototype"), {});
    QByteArray otherOutput;
    ASSERT_TRUE(AppUnderTest::waitForOutput(other, otherOutput, "event=show_window"))
        << otherOutput.toStdString();

    // The trial of this bundle's new version, started as a watcher starts it.
    const app_start::Launch trial = launchAsWatcher(user.environment(), QStringLiteral(HLV_APP_EXECUTABLE));
    ASSERT_EQ(trial.result, app_start::Start::reported) << trial.detail;

    other.terminate();
    ASSERT_TRUE(other.waitForFinished(60'000)) << otherOutput.toStdString();
    EXPECT_EQ(other.exitCode(), 0);
    // The instance's lock file names its holder.
    const auto lockHolder = [] {
        QFile lock(AppUnderTest::instanceFolder() + QStringLiteral("/instance.lock"));
        return lock.open(QIODevice::ReadOnly) ? lock.readAll().trimmed() : QByteArray();
    };
    EXPECT_TRUE(test::pumpUntil([&] { return lockHolder() == QByteArray::number(trial.pid); }, 10'000))
        << "the instance is held by " << lockHolder().toStdString();

    QProcess again;
    user.start(again);
    const bool ended = again.waitForFinished(30'000);
    if (!ended) {
        again.kill();
        again.waitForFinished(10'000);
    }
    const QByteArray againOutput = again.readAll();
    EXPECT_TRUE(ended) << "a second app runs: " << againOutput.toStdString();
    EXPECT_TRUE(againOutput.contains("event=raised_running_instance")) << againOutput.toStdString();
    EXPECT_FALSE(app_start::awaitExit(trial.pid, std::chrono::milliseconds(0)))
        << "the trial version runs on";

    ::close(trial.channel);
    app_start::stop(trial.pid);
    test::failForEachChildLeft({bus.pid()});
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The app started under watch answers its watcher once its event loop runs; stopped (as a hung
// app is), it does not. A watched start that meets a stopped instance hands nothing over and says
// so, and a start that only asks the instance leaves its window as it is, unless it asks it to
// raise it.
TEST(AppInstanceTest, OnlyAnAppWhoseEventLoopRunsAnswersItsWatcher) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    test::PrivateSessionBus bus;
    const QString busFailure = bus.start();
    ASSERT_TRUE(busFailure.isEmpty()) << busFailure.toStdString();
    AppUnderTest user(bus.address());
    const std::string app = HLV_APP_EXECUTABLE;
    {
        test::ScopedEnvironment environment(user.environment());
        const app_start::Launch watched = app_start::launch(app, {}, true, std::chrono::seconds(60));
        ASSERT_EQ(watched.result, app_start::Start::reported) << watched.detail;
        using start_handshake::Answer;
        EXPECT_EQ(start_handshake::askWorks(watched.channel, std::chrono::seconds(10)), Answer::works);
        ASSERT_EQ(::kill(watched.pid, SIGSTOP), 0);
        EXPECT_EQ(start_handshake::askWorks(watched.channel, std::chrono::seconds(2)), Answer::none)
            << "a stopped app answers";
        ASSERT_EQ(::kill(watched.pid, SIGCONT), 0);
        EXPECT_EQ(start_handshake::askWorks(watched.channel, std::chrono::seconds(10)), Answer::works);
        ::close(watched.channel);
        app_start::stop(watched.pid);
    }

    QProcess first;
    QByteArray firstOutput;
    user.start(first);
    ASSERT_TRUE(AppUnderTest::waitForOutput(first, firstOutput, "event=show_window"))
        << firstOutput.toStdString();
    {
        test::ScopedEnvironment environment(user.environment());
        const app_start::Launch asked =
            app_start::launch(app, {}, true, std::chrono::seconds(60), app_start::Ask::whetherItAnswers);
        EXPECT_EQ(asked.result, app_start::Start::handedOver) << asked.detail;
        EXPECT_EQ(asked.pid, first.processId());
        AppUnderTest::waitForOutput(first, firstOutput, "event=raise_requested", 1'000);
        EXPECT_FALSE(firstOutput.contains("event=raise_requested"))
            << "a start that only asks raises nothing";
        // A launcher's start that reaches the instance asks it for its window, and nothing more.
        const app_start::Launch raising =
            app_start::launch(app, {}, true, std::chrono::seconds(60), app_start::Ask::toRaise);
        EXPECT_EQ(raising.result, app_start::Start::handedOver) << raising.detail;
        EXPECT_EQ(raising.pid, first.processId());
        EXPECT_TRUE(AppUnderTest::waitForOutput(first, firstOutput, "event=raise_requested"))
            << firstOutput.toStdString();

        ASSERT_EQ(::kill(first.processId(), SIGSTOP), 0);
        const app_start::Launch meeting = app_start::launch(app, {}, true, std::chrono::seconds(60));
        EXPECT_EQ(meeting.result, app_start::Start::unanswered) << "a hung instance is handed nothing";
        EXPECT_EQ(meeting.pid, first.processId());
        ASSERT_EQ(::kill(first.processId(), SIGCONT), 0);
    }
    EXPECT_EQ(first.state(), QProcess::Running);

    first.terminate();
    ASSERT_TRUE(first.waitForFinished(60'000));
    EXPECT_EQ(first.exitCode(), 0);
    test::failForEachChildLeft({bus.pid()});
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

} // namespace
