// One instance per user and display, however a launch was started.
#include "AppProcessSupport.h"
#include "TestSupport/PrivateSessionBus.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/prctl.h>

namespace {

using namespace hlv;
using test::AppUnderTest;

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

} // namespace
