/*
 * Starts real programs and reads /proc, pipes and exit statuses to check what a launched program
 * inherits, how failures are reported and when the program ends. Attached children are held as
 * LaunchedChild objects and can be handed to the shared reaper, while detached ones are known only
 * by process number. The test of an app's death runs this same binary again in a special role,
 * reads the sleeper's number from its output and kills it. Helpers at the top turn pipes and /proc
 * entries into values that can be compared.
 */
#include "HLVPlatform/Process/ChildProcessSweep.h"
#include "HLVPlatform/Process/ChildReaper.h"
#include "HLVPlatform/Process/LaunchedChild.h"
#include "HLVPlatform/Process/ProcessLauncher.h"
#include "ProcessTestSupport.h"
#include "TestSupport/TestHelpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace hlv {
namespace {

using namespace std::chrono_literals;

// Returns at end of file, which comes only once every write end is closed. A caller must close its
// own copy first or this waits forever. A read error ends the loop too and gives what was read so
// far.
QByteArray readToEnd(int fd) {
    QByteArray all;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        all.append(buffer, int(n));
    return all;
}

// readlink adds no terminating zero, so the length it returns bounds the text. A link that cannot
// be read gives an empty result.
QByteArray linkTarget(const QByteArray& path) {
    char target[4096];
    const ssize_t n = ::readlink(path.constData(), target, sizeof target);
    return n > 0 ? QByteArray(target, int(n)) : QByteArray();
}

// The descriptors of `ls -l /proc/self/fd` output: number to what it is.
std::map<int, QByteArray> parseListing(const QByteArray& listing) {
    std::map<int, QByteArray> open;
    for (const QByteArray& line : listing.split('\n')) {
        // Lines without an arrow, such as the total at the top, are skipped.
        const qsizetype arrow = line.indexOf(" -> ");
        if (arrow < 0)
            continue;
        // The number is the word just before the arrow: a line ending in "12:00 40 -> pipe:[7]" is
        // stored as 40 with the target "pipe:[7]".
        const qsizetype space = line.lastIndexOf(' ', arrow - 1);
        open[line.mid(space + 1, arrow - space - 1).toInt()] = line.mid(arrow + 4);
    }
    return open;
}

// Gone, or ended and waiting to be reaped by whoever adopted it.
bool endedWithin(pid_t pid, int limitMs) {
    return test::pumpUntil([pid] { return test::processEnded(pid); }, limitMs);
}

// The kernel keeps one folder per thread there, so the count includes threads made by libraries.
int threadCount() {
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// The program's descriptors are the ones it was given, at their numbers, wherever ours were:
// also when one is already at its number (it must lose close-on-exec) or two swap places.
TEST(ProcessLauncher, GivenDescriptorsReachTheProgramAtTheirNumbersAndNothingElseDoes) {
    enum class Placement { free, atItsNumber, swapped };
    constexpr int kFirst = 40;
    constexpr int kSecond = 41;
    // Both numbers must be unused at the start, since dup3 below would silently close whatever was
    // open there.
    ASSERT_LT(::fcntl(kFirst, F_GETFD), 0);
    ASSERT_LT(::fcntl(kSecond, F_GETFD), 0);
    QTemporaryDir dir;
    const QByteArray leakedPath = QFile::encodeName(dir.filePath(QStringLiteral("leaked")));
    for (const Placement placement : {Placement::free, Placement::atItsNumber, Placement::swapped}) {
        SCOPED_TRACE(static_cast<int>(placement));
        int first[2], second[2], listing[2];
        ASSERT_EQ(::pipe2(first, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(second, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(listing, O_CLOEXEC), 0);
        if (placement != Placement::free) {
            const bool swap = placement == Placement::swapped;
            // In the swapped round the first pipe sits at 41 and the second at 40, while the
            // program wants them the other way round. Copying one straight onto its number would
            // close the other before it had been copied.
            ASSERT_EQ(::dup3(first[1], swap ? kSecond : kFirst, O_CLOEXEC), swap ? kSecond : kFirst);
            ASSERT_EQ(::dup3(second[1], swap ? kFirst : kSecond, O_CLOEXEC), swap ? kFirst : kSecond);
            ::close(first[1]);
            ::close(second[1]);
            // The variables follow the move, so the request and the later closing use the
            // descriptors that are open now.
            first[1] = swap ? kSecond : kFirst;
            second[1] = swap ? kFirst : kSecond;
        }
        // Deliberately without close-on-exec.
        const int leaked = ::open(leakedPath.constData(), O_WRONLY | O_CREAT, 0600);
        // A plain exec would pass this file on; the listing is searched for its name below.
        ASSERT_GE(leaked, 0);

        ProcessLauncher::Request request;
        request.program = QStringLiteral("/bin/bash");
        // The shell writes to the two numbers, then exec replaces it with ls in the same process.
        // The listing therefore shows the descriptors the launched program itself received.
        request.arguments = {
            QStringLiteral("-c"),
            QStringLiteral("echo first >&40; echo second >&41; exec /bin/ls -l /proc/self/fd")};
        // Each pair is the number in the program, then our descriptor. Standard input and error
        // are left out, and the listing must show /dev/null for them.
        request.descriptors = {{kFirst, first[1]}, {kSecond, second[1]}, {STDOUT_FILENO, listing[1]}};
        // Starts at a value that is not success, so the later check for 0 proves that launch wrote
        // it.
        int error = -1;
        const auto child = ProcessLauncher::launch(request, &error);
        // Our write ends have to be closed before reading, or the reads would never reach the end.
        // This also frees 40 and 41 for the next round.
        for (int fd : {first[1], second[1], listing[1], leaked})
            ::close(fd);
        ASSERT_TRUE(child) << std::strerror(error);
        EXPECT_EQ(error, 0);

        EXPECT_EQ(readToEnd(first[0]), "first\n");
        EXPECT_EQ(readToEnd(second[0]), "second\n");
        const QByteArray text = readToEnd(listing[0]);
        for (int fd : {first[0], second[0], listing[0]})
            ::close(fd);
        const auto open = parseListing(text);
        EXPECT_EQ(open.count(STDIN_FILENO) ? open.at(STDIN_FILENO) : QByteArray(), "/dev/null")
            << text.constData();
        EXPECT_EQ(open.count(STDERR_FILENO) ? open.at(STDERR_FILENO) : QByteArray(), "/dev/null")
            << text.constData();
        EXPECT_EQ(open.count(kFirst), 1u) << text.constData();
        EXPECT_EQ(open.count(kSecond), 1u) << text.constData();
        // 0, 1, 2, the two given and the one ls opens for the listing.
        EXPECT_LE(open.size(), 6u) << text.constData();
        for (const auto& [fd, target] : open)
            EXPECT_FALSE(target.endsWith("/leaked")) << text.constData();
        // The exit status is looked at only after the end has been awaited.
        EXPECT_TRUE(child->awaitEnd(10s));
        ASSERT_TRUE(child->exitStatus());
        EXPECT_TRUE(WIFEXITED(*child->exitStatus()) && WEXITSTATUS(*child->exitStatus()) == 0);
    }
}

// The missing file gives ENOENT. The other exists but has no execute bit, which gives EACCES, even
// for root.
TEST(ProcessLauncher, AStartThatFailsSaysWhyAndLeavesNothingRunning) {
    QTemporaryDir dir;
    const QString plain = dir.filePath(QStringLiteral("plain"));
    {
        QFile file(plain);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not a program\n");
    }
    struct Case {
        QString program;
        int error;
    };
    // Taken before any attempt, so that a helper process left over from a failed start would show
    // up as a difference.
    const auto childrenBefore = ChildProcessSweep::liveChildren();
    for (const Case& c : {Case{dir.filePath(QStringLiteral("missing")), ENOENT}, Case{plain, EACCES}}) {
        for (const bool detached : {false, true}) {
            SCOPED_TRACE(c.program.toStdString() + (detached ? " detached" : " attached"));
            ProcessLauncher::Request request;
            request.program = c.program;
            int error = 0;
            if (detached)
                EXPECT_EQ(ProcessLauncher::launchDetached(request, &error), -1);
            else
                EXPECT_FALSE(ProcessLauncher::launch(request, &error));
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(ChildProcessSweep::liveChildren(), childrenBefore);
        }
    }
    // This form returns the reason as text instead of an error number.
    EXPECT_EQ(ProcessLauncher::startDetached(dir.filePath(QStringLiteral("missing")), {}),
              QString::fromLocal8Bit(std::strerror(ENOENT)));
}

TEST(ProcessLauncher, ADetachedProgramIsNoChildOfOursAndRunsInASessionOfItsOwn) {
    ProcessLauncher::Request request;
    request.program = QStringLiteral("/bin/sleep");
    request.arguments = {QStringLiteral("30")};
    // Passes on only our standard error, under the same number. That is why 2 must match ours
    // below while 0 and 1 are /dev/null.
    request.descriptors = {{STDERR_FILENO, STDERR_FILENO}};
    int error = 0;
    const pid_t pid = ProcessLauncher::launchDetached(request, &error);
    ASSERT_GT(pid, 0) << std::strerror(error);
    // The app's quit sweep does not see it, so it cannot end it.
    const auto children = ChildProcessSweep::liveChildren();
    EXPECT_EQ(std::find(children.begin(), children.end(), pid), children.end());
    EXPECT_NE(::getsid(pid), ::getsid(0));
    const QByteArray fds = "/proc/" + QByteArray::number(pid) + "/fd";
    EXPECT_EQ(linkTarget(fds + "/0"), "/dev/null");
    EXPECT_EQ(linkTarget(fds + "/1"), "/dev/null");
    EXPECT_EQ(linkTarget(fds + "/2"), linkTarget("/proc/self/fd/2"));
    // Right after the exec the dynamic loader still holds the libraries it opens; what stays
    // open is what the program was given.
    const auto openCount = [&] {
        return QDir(QString::fromLatin1(fds))
            .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)
            .size();
    };
    // Three are expected to remain: 0, 1 and 2.
    EXPECT_TRUE(test::pumpUntil([&] { return openCount() == 3; }, 5'000)) << openCount() << " open";
    ::kill(pid, SIGKILL);
    // The sleeper is not our child, so it cannot be waited for here; its state is polled instead.
    EXPECT_TRUE(endedWithin(pid, 5'000));
}

// The app of the test below: starts /bin/sleep in the way its environment names, from a thread
// that ends at once, reports the sleeper's process number and waits to be killed.
TEST(ProcessLauncher, DISABLED_appThatStartsAProgramAndWaits) {
    const QByteArray mode = qgetenv("HLV_LAUNCHER_APP");
    // Without the variable the test skips, so running the disabled tests by hand does not hang in
    // the endless wait below.
    if (mode.isEmpty())
        GTEST_SKIP();
    ProcessLauncher::Request request;
    request.program = QStringLiteral("/bin/sleep");
    request.arguments = {QStringLiteral("60")};
    request.lifetime = mode == "endsByItself" ? ProcessLauncher::Lifetime::endsByItself
                                              : ProcessLauncher::Lifetime::endsWithApp;
    // Declared outside the thread, so the child object is still held while the app waits and the
    // program does not end because its owner went away.
    std::shared_ptr<LaunchedChild> child;
    pid_t pid = -1;
    // On Linux a parent-death signal is tied to the thread that created the child, not to the
    // whole process. Starting from a thread that is gone at once shows that the program outlives
    // that thread.
    std::thread([&] {
        if (mode == "detached") {
            pid = ProcessLauncher::launchDetached(request);
        } else {
            child = ProcessLauncher::launch(request);
            pid = child ? child->pid() : -1;
        }
    }).join();
    ASSERT_GT(pid, 0);
    std::printf("program=%d\n", static_cast<int>(pid));
    // Standard output is buffered when it goes to a pipe, and the process never returns from here
    // to flush it.
    std::fflush(stdout);
    for (;;)
        ::pause();
}

TEST(ProcessLauncher, OnlyAProgramThatEndsWithTheAppGoesWhenTheAppIsKilled) {
    struct Case {
        const char* mode;
        bool endsWithApp;
    };
    for (const Case& c : {Case{"endsWithApp", true}, Case{"endsByItself", false}, Case{"detached", false}}) {
        SCOPED_TRACE(c.mode);
        QProcess app;
        // Runs the disabled test above in a process of its own, with the mode handed over in the
        // environment variable.
        test::startAppRole(app, QStringLiteral("HLV_LAUNCHER_APP"), QString::fromLatin1(c.mode),
                           QStringLiteral("ProcessLauncher.DISABLED_appThatStartsAProgramAndWaits"));
        ASSERT_TRUE(app.waitForStarted(10'000));
        QByteArray output;
        const pid_t program = test::reportedProcess(app, "program", output);
        ASSERT_GT(program, 0) << output.constData();
        // Killed without a chance to end anything.
        app.kill();
        ASSERT_TRUE(app.waitForFinished(10'000));
        if (c.endsWithApp) {
            EXPECT_TRUE(endedWithin(program, 5'000));
        } else {
            // Survival cannot be awaited, so the program is given 300 ms in which it must not end.
            EXPECT_FALSE(endedWithin(program, 300));
        }
        // Ends the survivors, which would otherwise sleep on for up to a minute.
        if (!endedWithin(program, 0))
            ::kill(program, SIGKILL);
    }
}

// Children handed over are reaped, those past their grace killed first, all on one thread.
TEST(ProcessLauncher, TheSharedReaperReapsHandedOverChildrenOnOneThread) {
    struct Case {
        bool ignoresTerm;
        // How long the reaper waits before it kills; without a value it only waits for the end.
        std::optional<std::chrono::milliseconds> killAfter;
        int expectedSignal; // 0: it exits by itself
    };
    // The first ignores SIGTERM and falls to SIGKILL after 200 ms. The second ends on SIGTERM long
    // before its 60 seconds are over. The third gets no signal and exits with 0.
    const Case cases[] = {{true, 200ms, SIGKILL}, {false, 60s, SIGTERM}, {false, std::nullopt, 0}};
    std::vector<std::pair<std::shared_ptr<LaunchedChild>, int>> handedOver;
    for (int round = 0; round < 3; ++round) {
        for (const Case& c : cases) {
            struct sigaction ignore {};
            struct sigaction previous {};
            // An ignored signal stays ignored across fork and exec, so setting this in our process
            // for the moment of the launch makes sleep ignore SIGTERM.
            ignore.sa_handler = SIG_IGN;
            if (c.ignoresTerm)
                ::sigaction(SIGTERM, &ignore, &previous);
            ProcessLauncher::Request request;
            request.program = QStringLiteral("/bin/sleep");
            // Those due to be signalled sleep long enough to be still running then; the others
            // finish after 0.2 seconds.
            request.arguments = {c.killAfter ? QStringLiteral("30") : QStringLiteral("0.2")};
            auto child = ProcessLauncher::launch(request);
            if (c.ignoresTerm)
                ::sigaction(SIGTERM, &previous, nullptr);
            // Checked only after the signal handling is back, so leaving the test here does not
            // keep SIGTERM ignored.
            ASSERT_TRUE(child);
            handedOver.emplace_back(child, c.expectedSignal);
        }
    }
    // The reaper's own thread may start with the first hand-over; none more after that.
    const int threadsBefore = threadCount();
    for (size_t i = 0; i < handedOver.size(); ++i) {
        // The children were added case by case in each round, so the remainder finds the case
        // again: index 4 belongs to cases[1].
        const Case& c = cases[i % std::size(cases)];
        if (c.killAfter)
            handedOver[i].first->signal(SIGTERM);
        ChildReaper::shared().adopt(handedOver[i].first, c.killAfter);
    }
    EXPECT_LE(threadCount(), threadsBefore + 1);
    for (const auto& [child, expectedSignal] : handedOver) {
        // The process has to be gone before its status is read; the status then tells a kill, a
        // SIGTERM and a normal exit apart.
        EXPECT_TRUE(test::goneWithin(child->pid(), 10'000));
        const auto status = child->exitStatus();
        ASSERT_TRUE(status);
        if (expectedSignal != 0)
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == expectedSignal) << *status;
        else
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
    // Counted again after all nine have ended, since a thread per child could also have appeared
    // later.
    EXPECT_LE(threadCount(), threadsBefore + 1);
}

} // namespace
} // namespace hlv
