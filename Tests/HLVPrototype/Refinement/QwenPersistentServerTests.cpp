/*
 * Drives the server's whole life against a fake environment: start, launch, health polling, ready,
 * failure, shutdown and restart. A test calls startIfNeeded, waits for the launch in real time,
 * then moves a virtual clock forward so that thirty seconds of polling pass quickly. Most checks
 * then compare three things: the reported status and diagnostic, the files left in the private
 * folder, and whether the launched processes are gone. Further tests cover the key file and the
 * removal of leftover files directly, using real file locks, sockets and file times.
 */
#include "HLVPrototype/Refinement/QwenAPIKeyFile.h"
#include "HLVPrototype/Refinement/QwenPersistentServer.h"
#include "HLVPrototype/Refinement/QwenRuntimeFiles.h"

#include "QwenTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace hlv;
using namespace hlv::test;

namespace {

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask 07777 keeps
// the setuid, setgid and sticky bits, so comparing with 0600 also requires those to be clear. A
// missing path gives 0, which fails every comparison made here.
mode_t modeOf(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

class QwenPersistentServerTest : public ::testing::Test {
protected:
    // Declared before the server because members are initialised in this order and the server's
    // initialiser passes env on.
    std::shared_ptr<FakeQwenServerEnvironment> env = std::make_shared<FakeQwenServerEnvironment>();
    std::shared_ptr<QwenPersistentServer> server = QwenPersistentServer::create(SmartLocalModel::qwen06, env);

    void TearDown() override {
        // Shutdown comes first, so every test, even one that stopped early on a failed assertion,
        // ends with its processes told to stop before they are checked. A launch can be recorded
        // without a process, as in the LaunchFails case, hence the null test below.
        server->shutdown();
        for (const auto& launch : env->launches())
            if (launch.process) {
                EXPECT_TRUE(processGone(launch.process->pid()));
            }
    }

    // Drives the readiness poll in virtual time until `done` holds: each pending tick is run
    // once its check on the startup queue has come back.
    bool stepUntil(const std::function<bool()>& done, Duration limit = std::chrono::seconds(40)) {
        // The limit counts virtual time. Forty seconds is longer than the thirty-second readiness
        // deadline, so a start that times out still reaches its failed state within one call.
        const Duration end = env->virtualScheduler.elapsed() + limit;
        return pumpUntil([&] {
            if (done())
                return true;
            // The clock moves only when a tick is waiting. While a health check is still out
            // nothing is pending, and advancing then would use up the readiness deadline without a
            // check being made. Once the limit is reached the clock stands still and pumpUntil
            // gives up by itself.
            if (env->virtualScheduler.pendingCount() > 0 && env->virtualScheduler.elapsed() < end)
                env->virtualScheduler.advance(QwenPersistentServer::kReadinessPollInterval);
            return false;
        });
    }
    bool waitForLaunches(std::size_t count) {
        // Waiting for a pending tick as well means the start has got past the launch and scheduled
        // its poll. The clock is not advanced here, so the caller sees the state before the first
        // health check.
        return pumpUntil(
            [&] { return env->launches().size() >= count && env->virtualScheduler.pendingCount() > 0; });
    }
    QStringList privateFiles() const {
        // Sockets are not regular files, so QDir lists them only with the System filter; without
        // it a leftover socket would go unnoticed.
        return QDir(env->directory()).entryList(QDir::Files | QDir::System | QDir::Hidden);
    }
    bool startFinished() {
        // Does not touch the virtual clock, so it suits starts that end before any polling. A
        // start waiting for its next tick would stay in preparing here.
        return pumpUntil([&] { return server->preparationStatus() != QwenPreparationStatus::preparing; });
    }
};

TEST_F(QwenPersistentServerTest, NeverStartedIsIdle) {
    EXPECT_EQ(server->preparationStatus(), QwenPreparationStatus::idle);
    EXPECT_EQ(server->diagnostic(), QStringLiteral("idle"));
    EXPECT_FALSE(server->isReadyForRequests());
    // A request made without a start returns nothing at once; no process or clock step is needed
    // for that answer.
    EXPECT_EQ(server->refine(QStringLiteral("hello")), std::nullopt);
}

TEST_F(QwenPersistentServerTest, StartsWithTheExactCommandLineAndAKeyFileThatGoesOnceHealthy) {
    server->startIfNeeded();
    EXPECT_EQ(server->preparationStatus(), QwenPreparationStatus::preparing);
    ASSERT_TRUE(waitForLaunches(1));
    EXPECT_EQ(server->diagnostic(), QStringLiteral("process running on private local socket"));

    const auto launch = env->launches().at(0);
    EXPECT_EQ(launch.program, env->serverProgram());
    const QStringList& args = launch.arguments;
    // Asserted before indexing, because a shorter list would make args[3] and args[5] invalid. The
    // full comparison below then confirms that those positions do hold the socket and key file
    // paths.
    ASSERT_EQ(args.size(), 20);
    const QString socket = args[3];
    const QString keyFile = args[5];
    EXPECT_EQ(args, qwenServerArguments(env->modelPath(SmartLocalModel::qwen06), socket, keyFile));
    // Both live in the private folder, with the short names the socket address needs.
    EXPECT_EQ(QFileInfo(socket).path(), env->directory());
    EXPECT_TRUE(QFileInfo(socket).fileName().contains(QRegularExpression("^hlv-q-[0-9A-F]{8}\\.sock$")));
    EXPECT_TRUE(QFileInfo(keyFile).fileName().startsWith("hlv-qwen-key-"));
    EXPECT_EQ(modeOf(env->directory()), 0700u);

    // Before the first health check the key file is there: the key and one line feed, owner only.
    QFile file(keyFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();
    // The key is two UUIDs in a row: each has 32 hex digits and 4 hyphens, so 2 * 36 = 72
    // characters, plus the line feed makes 73.
    ASSERT_EQ(content.size(), 73);
    EXPECT_TRUE(content.endsWith('\n'));
    EXPECT_EQ(modeOf(keyFile), 0600u);
    // The line feed belongs to the file, not to the key, so it is cut off before the key is
    // matched and later compared with the request header.
    const QByteArray key = content.chopped(1);
    EXPECT_TRUE(QRegularExpression("^([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}){2}$")
                    .match(QString::fromLatin1(key))
                    .hasMatch());

    ASSERT_TRUE(stepUntil([&] { return server->preparationStatus() == QwenPreparationStatus::ready; }));
    EXPECT_EQ(server->diagnostic(), QStringLiteral("ready"));
    EXPECT_TRUE(server->isReadyForRequests());
    EXPECT_FALSE(QFile::exists(keyFile));
    EXPECT_EQ(server->apiKeyFilePath(), std::nullopt);
    EXPECT_EQ(modeOf(socket), static_cast<mode_t>(0600));
    // The health check carried that key.
    const auto requests = launch.http->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(requests.back().startsWith("GET /health HTTP/1.1\r\n"));
    // The line breaks on both sides make this match the entire header line, so a key with extra
    // characters after it would not pass.
    EXPECT_TRUE(requests.back().contains("\r\nAuthorization: Bearer " + key + "\r\n"));
    // Comparing the full listing, not just the key file's absence, also catches any other file a
    // successful start might leave.
    EXPECT_EQ(privateFiles(), QStringList{QFileInfo(socket).fileName()});
}

TEST_F(QwenPersistentServerTest, TwoQuickStartsLaunchOneProcess) {
    server->startIfNeeded();
    server->startIfNeeded();
    ASSERT_TRUE(stepUntil([&] { return server->preparationStatus() == QwenPreparationStatus::ready; }));
    server->startIfNeeded();
    // Gives a stray timer a second of virtual time to fire. The wait below is expected to run out
    // without seeing a second launch, which is why its result must be false.
    env->virtualScheduler.advance(std::chrono::seconds(1));
    EXPECT_FALSE(pumpUntil([&] { return env->launches().size() > 1; }, kOnePass));
    EXPECT_EQ(env->launches().size(), 1u);
}

TEST_F(QwenPersistentServerTest, ProcessKilledAfterReadyReadsFailedAndTheNextStartLaunchesAgain) {
    server->startIfNeeded();
    ASSERT_TRUE(stepUntil([&] { return server->preparationStatus() == QwenPreparationStatus::ready; }));
    const auto first = env->launches().at(0).process;
    ::kill(first->pid(), SIGKILL);
    // kill returns before the exit has been noticed, so this waits for it. The virtual clock is
    // not moved before the status is read: a dead process has to show as failed without a further
    // poll tick.
    ASSERT_TRUE(pumpUntil([&] { return !first->isRunning(); }));
    EXPECT_EQ(server->preparationStatus(), QwenPreparationStatus::failed);
    EXPECT_FALSE(server->isReadyForRequests());

    server->startIfNeeded();
    ASSERT_TRUE(stepUntil([&] { return server->preparationStatus() == QwenPreparationStatus::ready; }));
    ASSERT_EQ(env->launches().size(), 2u);
    // Each start picks new socket and key file names, so the second start cannot collide with
    // files of the first.
    EXPECT_NE(env->launches()[1].arguments[3], env->launches()[0].arguments[3]);
    EXPECT_NE(env->launches()[1].arguments[5], env->launches()[0].arguments[5]);
}

TEST_F(QwenPersistentServerTest, HealthNeverReadyEndsAfterThirtySecondsAndCleansUp) {
    env->answer = [](const QByteArray&) {
        return ScriptedUnixServer::raw(
            "HTTP/1.1 503 Service Unavailable\r\n\r\n{\"error\":\"Loading model\"}");
    };
    server->startIfNeeded();
    ASSERT_TRUE(waitForLaunches(1));
    const auto launch = env->launches().at(0);
    // Taken before the first tick, since waiting for the launch does not move the clock. At 100 ms
    // a step, 29900 ms is 299 steps, one short of the deadline.
    const auto start = env->virtualScheduler.elapsed();
    // Still loading just before the deadline.
    ASSERT_TRUE(stepUntil(
        [&] { return env->virtualScheduler.elapsed() - start >= std::chrono::milliseconds(29900); }));
    EXPECT_EQ(server->preparationStatus(), QwenPreparationStatus::preparing);
    EXPECT_TRUE(QFile::exists(launch.arguments[5]));

    ASSERT_TRUE(stepUntil([&] { return server->preparationStatus() == QwenPreparationStatus::failed; }));
    const auto elapsed = env->virtualScheduler.elapsed() - start;
    EXPECT_GE(elapsed, QwenPersistentServer::kReadinessDeadline);
    // The deadline is noticed on a tick, not at the exact moment it passes, so the end may come up
    // to two poll intervals late.
    EXPECT_LE(elapsed, QwenPersistentServer::kReadinessDeadline + std::chrono::milliseconds(200));
    EXPECT_EQ(server->diagnostic(), QStringLiteral("health timeout"));
    EXPECT_TRUE(processGone(launch.process->pid()));
    EXPECT_FALSE(QFile::exists(launch.arguments[5]));
    EXPECT_FALSE(QFile::exists(launch.arguments[3]));
    EXPECT_EQ(server->socketPath(), std::nullopt);
    EXPECT_EQ(server->process(), nullptr);
    // About one check per 100 ms.
    EXPECT_GE(launch.http->requests().size(), 290u);
    // Thirty seconds at 100 ms gives about 300 checks. A count well above that would mean that
    // polls overlap or go on after the failure.
    EXPECT_LE(launch.http->requests().size(), 302u);
}

TEST_F(QwenPersistentServerTest, SlowHealthAnswerIsNotYetAndALaterOneSucceeds) {
    std::atomic<int> calls = 0;
    env->answer = [&](const QByteArray&) {
        // The first two checks get no answer within their 0.3 s time-out.
        if (calls++ < 2)
            return ScriptedUnixServer::raw("", ScriptedUnixServer::Reply::End::hold);
        // calls++ yields the old value, so the checks that see 0 and 1 are held and the one that
        // sees 2 is the first to get this answer.
        return ScriptedUnixServer::ok("{\"status\":\"ok\"}");
    };
    server->startIfNeeded();
    ASSERT_TRUE(stepUntil([&] { return server->preparationStatus() == QwenPreparationStatus::ready; }));
    // Ready only after both held checks; a loaded machine may miss the 0.3 s with the next one too.
    EXPECT_GE(calls.load(), 3);
}

TEST_F(QwenPersistentServerTest, ProcessExitingWhileLoadingFailsAtTheNextTick) {
    env->answer = [](const QByteArray&) { return ScriptedUnixServer::raw("HTTP/1.1 503 x\r\n\r\n"); };
    server->startIfNeeded();
    ASSERT_TRUE(waitForLaunches(1));
    const auto launch = env->launches().at(0);
    ::kill(launch.process->pid(), SIGKILL);
    ASSERT_TRUE(pumpUntil([&] { return !launch.process->isRunning(); }));
    const auto start = env->virtualScheduler.elapsed();
    ASSERT_TRUE(stepUntil([&] { return server->preparationStatus() == QwenPreparationStatus::failed; }));
    // The whole deadline would take thirty virtual seconds, so ending within one second shows that
    // the exit itself stopped the poll. The diagnostic is nevertheless the same text as for a real
    // time-out.
    EXPECT_LT(env->virtualScheduler.elapsed() - start, std::chrono::seconds(1));
    EXPECT_EQ(server->diagnostic(), QStringLiteral("health timeout"));
    EXPECT_FALSE(QFile::exists(launch.arguments[5]));
    EXPECT_FALSE(QFile::exists(launch.arguments[3]));
}

TEST_F(QwenPersistentServerTest, ShutdownDuringThePollStopsItAndLeavesNothingRunning) {
    env->answer = [](const QByteArray&) { return ScriptedUnixServer::raw("HTTP/1.1 503 x\r\n\r\n"); };
    server->startIfNeeded();
    ASSERT_TRUE(waitForLaunches(1));
    // Fires one tick, so a health check may be under way when shutdown is called. That check may
    // still be recorded afterwards, which is why the counts below allow one more than before.
    env->virtualScheduler.advance(QwenPersistentServer::kReadinessPollInterval);
    const auto launch = env->launches().at(0);
    server->shutdown();
    EXPECT_TRUE(processGone(launch.process->pid()));
    EXPECT_FALSE(QFile::exists(launch.arguments[5]));
    EXPECT_FALSE(QFile::exists(launch.arguments[3]));
    // The next tick finds the start overtaken and schedules no more.
    const auto before = launch.http->requests().size();
    for (int i = 0; i < 20; ++i) {
        env->virtualScheduler.advance(QwenPersistentServer::kReadinessPollInterval);
        EXPECT_FALSE(pumpUntil([&] { return launch.http->requests().size() > before + 1; }, kOnePass)) << i;
    }
    // An empty scheduler proves that the poll chain has ended; a low request count alone could
    // also come from a slow one.
    ASSERT_TRUE(pumpUntil([&] { return env->virtualScheduler.pendingCount() == 0; }));
    EXPECT_LE(launch.http->requests().size(), before + 1);
    // Shut down after a start: failed (not idle) until started again.
    EXPECT_EQ(server->preparationStatus(), QwenPreparationStatus::failed);
    // Shutdown changes the status but leaves the diagnostic as the start last wrote it, so here it
    // still describes the launch, and after a completed start it reads ready.
    EXPECT_EQ(server->diagnostic(), QStringLiteral("process running on private local socket"));
}

TEST_F(QwenPersistentServerTest, ShutdownAfterReadyReportsFailedUntilStartedAgain) {
    server->startIfNeeded();
    ASSERT_TRUE(stepUntil([&] { return server->preparationStatus() == QwenPreparationStatus::ready; }));
    const auto launch = env->launches().at(0);
    server->shutdown();
    EXPECT_EQ(server->preparationStatus(), QwenPreparationStatus::failed);
    EXPECT_EQ(server->diagnostic(), QStringLiteral("ready"));
    EXPECT_TRUE(processGone(launch.process->pid()));
    EXPECT_TRUE(privateFiles().isEmpty());
    server->startIfNeeded();
    ASSERT_TRUE(stepUntil([&] { return server->preparationStatus() == QwenPreparationStatus::ready; }));
    EXPECT_EQ(env->launches().size(), 2u);
}

struct RefusalCase {
    const char* name;
    std::function<void(FakeQwenServerEnvironment&)> arrange;
    QString diagnostic;
    // Counts launch attempts, not running processes: a program that cannot be executed still
    // counts as 1, while a refusal before the launch gives 0.
    std::size_t launches;
};

class QwenPersistentServerRefusals : public QwenPersistentServerTest,
                                     public ::testing::WithParamInterface<RefusalCase> {};

// Each case changes its own fresh environment before the start. The start must then fail without
// any clock step, and the final check for no pending ticks shows that it never went on to polling.
TEST_P(QwenPersistentServerRefusals, FailEarlyAndLeaveNothingBehind) {
    GetParam().arrange(*env);
    server->startIfNeeded();
    ASSERT_TRUE(startFinished());
    EXPECT_EQ(server->preparationStatus(), QwenPreparationStatus::failed);
    EXPECT_EQ(server->diagnostic(), GetParam().diagnostic);
    EXPECT_EQ(env->launches().size(), GetParam().launches);
    EXPECT_EQ(server->process(), nullptr);
    // QDir lists nothing for a plain file standing where the folder should be, so FolderIsAFile
    // passes here although its blocking file still exists.
    EXPECT_TRUE(privateFiles().isEmpty()) << privateFiles().join(", ").toStdString();
    for (const auto& launch : env->launches())
        if (launch.process) {
            EXPECT_TRUE(processGone(launch.process->pid()));
        }
    EXPECT_EQ(env->virtualScheduler.pendingCount(), 0u);
}

// The cases follow the order of the start: model and program checks, key file, launch, then the
// identity of the running process. The diagnostic shows how far each one got, so the first two
// still read starting. The last argument names the tests, and GoogleTest needs those names unique
// and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, QwenPersistentServerRefusals,
    ::testing::Values(RefusalCase{"ModelNotReady", [](auto& e) { e.modelReady = false; }, "starting", 0},
                      RefusalCase{"ProgramRefused", [](auto& e) { e.programAllowed = false; }, "starting", 0},
                      RefusalCase{"NoPrivateFolder", [](auto& e) { e.directoryAvailable = false; },
                                  "protected API key file unavailable", 0},
                      RefusalCase{"FolderIsAFile",
                                  [](auto& e) {
                                      QFile file(e.directory());
                                      file.open(QIODevice::WriteOnly);
                                  },
                                  "protected API key file unavailable", 0},
                      RefusalCase{
                          "LaunchFails",
                          [](auto& e) { e.realProgram = e.root.path() + QStringLiteral("/no-such-server"); },
                          "launch failed: No such file or directory", 1},
                      RefusalCase{"IdentityRejected", [](auto& e) { e.processValid = false; },
                                  "running inference server identity validation failed", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Key file ----------------------------------------------------------------------------------

TEST(QwenAPIKeyFile, ContentModeAndExclusiveCreation) {
    QTemporaryDir dir;
    // Neither a nor b exists yet, so create has to make the parent folders as well.
    const QString folder = dir.path() + QStringLiteral("/a/b");
    const QString token = QString(72, QLatin1Char('K'));
    // With the mask at 0 the modes checked below are exactly those the code asked for. Under a
    // mask of 077, a file wrongly created with 0666 would still come out as 0600 and pass. The
    // mask applies to the whole process, so it is restored before any assertion can leave the
    // test.
    const mode_t savedMask = ::umask(0);
    const auto created = QwenAPIKeyFile::create(token, folder);
    ::umask(savedMask);
    ASSERT_TRUE(std::holds_alternative<QString>(created));
    const QString path = std::get<QString>(created);
    EXPECT_EQ(QFileInfo(path).path(), folder);
    EXPECT_TRUE(QFileInfo(path).fileName().startsWith(QStringLiteral("hlv-qwen-key-")));
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(path), 0600u);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), token.toUtf8() + "\n");

    // The path now exists, so creating it again must fail with EEXIST instead of reusing or
    // overwriting the file.
    const auto again = QwenAPIKeyFile::createAt(token, path);
    ASSERT_TRUE(std::holds_alternative<QwenAPIKeyFile::Error>(again));
    EXPECT_EQ(std::get<QwenAPIKeyFile::Error>(again).code, EEXIST);
}

TEST(QwenAPIKeyFile, RefusesALinkPlantedAtItsName) {
    QTemporaryDir dir;
    // The target is never created, so the link dangles. An ordinary creating open would follow it
    // and make the target; the last check shows that this did not happen.
    const QString target = dir.path() + QStringLiteral("/target");
    const QString link = dir.path() + QStringLiteral("/key");
    ASSERT_TRUE(QFile::link(target, link));
    EXPECT_TRUE(
        std::holds_alternative<QwenAPIKeyFile::Error>(QwenAPIKeyFile::createAt(QStringLiteral("k"), link)));
    EXPECT_FALSE(QFile::exists(target));
}

TEST(QwenAPIKeyFile, FolderThatCannotBeMadeIsAnError) {
    QTemporaryDir dir;
    // A regular file used as a parent makes the path file/sub impossible to create, whatever the
    // user's permissions are.
    QFile blocker(dir.path() + QStringLiteral("/file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_TRUE(std::holds_alternative<QwenAPIKeyFile::Error>(
        QwenAPIKeyFile::create(QStringLiteral("k"), dir.path() + QStringLiteral("/file/sub"))));
}

} // namespace

// --- Files left behind ---------------------------------------------------------------------------

namespace {

// Makes a file look as if it was written `age` before `now`.
void age(const QString& path, std::chrono::seconds age, std::chrono::system_clock::time_point now) {
    const timespec when{std::chrono::system_clock::to_time_t(now - age), 0};
    const timespec times[2] = {when, when};
    // Setting the times by path works for sockets and folders too, without opening them, and a
    // link would be changed itself and not its target. A failed assertion returns only from this
    // helper; the calling test goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0)
        << path.toStdString();
}

void writeFile(const QString& path) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("key\n");
}

// A socket file at `path`; listening while the returned descriptor is open, or, once the
// descriptor is closed, a socket no one listens on, as a killed server leaves it.
int boundSocket(const QString& path, bool listening) {
    // Zeroed first, so the copied path ends in a null byte. The path must be shorter than
    // sun_path, which is 108 bytes on Linux.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    std::memcpy(address.sun_path, encoded.constData(), std::size_t(encoded.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // bind creates the socket file, and closing the descriptor does not remove it. That is how the
    // tests get an abandoned socket from a plain close. The caller owns the returned descriptor.
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    if (listening) {
        EXPECT_EQ(::listen(fd, 4), 0);
    }
    return fd;
}

} // namespace

TEST(QwenRuntimeFiles, RemovesOnlyTheFilesWhoseOwnerIsGone) {
    QTemporaryDir dir(QStringLiteral("/tmp/hlvr-XXXXXX")); // short: socket paths are limited
    const auto path = [&](const char* name) { return dir.path() + QLatin1Char('/') + QLatin1String(name); };
    const auto old = QwenRuntimeFiles::kMinimumAge + std::chrono::seconds(5);
    // The same fixed time is used to age the files and to judge them, so the result does not
    // depend on the real clock.
    const std::chrono::system_clock::time_point now{std::chrono::seconds(1'800'000'000)};

    // A key file nobody holds, and one whose holder was killed (as the app is, mid-start).
    writeFile(path("hlv-qwen-key-unheld"));
    writeFile(path("hlv-qwen-key-killed"));
    QProcess holder; // the shell becomes the sleep that holds the lock
    // The path after the script becomes $0. The shell opens it as descriptor 9, flock locks that
    // open file, and exec turns the shell into sleep, which inherits the descriptor. The lock
    // lasts until the last copy of the descriptor is closed, so killing sleep releases it.
    holder.start(QStringLiteral("/bin/sh"),
                 {QStringLiteral("-c"), QStringLiteral("exec 9<\"$0\" && flock 9 && exec sleep 600"),
                  path("hlv-qwen-key-killed")});
    ASSERT_TRUE(holder.waitForStarted());
    // Held, and by the sleep itself: the short-lived flock that took the lock has gone.
    ASSERT_TRUE(pumpUntil([&] {
        // exec keeps the process id, so the name changes to sleep in place. The hold is tried only
        // after that, so this probe does not compete with flock for the lock.
        QFile comm(QStringLiteral("/proc/%1/comm").arg(holder.processId()));
        return comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "sleep" &&
               !QwenRuntimeFiles::holdKeyFile(path("hlv-qwen-key-killed"));
    }));
    holder.kill();
    // The lock is released only when the process has really ended, so the removal below must not
    // run before this.
    holder.waitForFinished();
    // A key file a live start holds, and a young one (its start may not hold it yet).
    writeFile(path("hlv-qwen-key-held"));
    // Kept in a variable that outlives the removal call, so the file is still held when it is
    // examined.
    const auto hold = QwenRuntimeFiles::holdKeyFile(path("hlv-qwen-key-held"));
    ASSERT_TRUE(hold);
    writeFile(path("hlv-qwen-key-young"));
    // A socket no one listens on, one a live server listens on, and one of another kind.
    ::close(boundSocket(path("hlv-q-deadbeef.sock"), false));
    // Stays open until the end of the test; closing it earlier would turn this into another socket
    // with no listener.
    const int live = boundSocket(path("hlv-q-0123abcd.sock"), true);
    ::close(boundSocket(path("hlv-download.sock"), false));
    // Names of ours that are not what they should be are not touched either.
    writeFile(path("hlv-q-notasock.sock"));
    ASSERT_EQ(::mkdir(QFile::encodeName(path("hlv-qwen-key-folder")).constData(), 0700), 0);

    for (const char* name :
         {"hlv-qwen-key-unheld", "hlv-qwen-key-killed", "hlv-qwen-key-held", "hlv-q-deadbeef.sock",
          "hlv-q-0123abcd.sock", "hlv-download.sock", "hlv-q-notasock.sock", "hlv-qwen-key-folder"})
        age(path(name), old, now);
    // All the others are older than the minimum age, so this file alone is spared for its age. It
    // is not held, so nothing else would protect it.
    age(path("hlv-qwen-key-young"), std::chrono::seconds(0), now);

    QStringList removed = QwenRuntimeFiles::removeAbandoned(dir.path(), QwenRuntimeFiles::kMinimumAge, now);
    removed.sort();
    EXPECT_EQ(removed, (QStringList{"hlv-q-deadbeef.sock", "hlv-qwen-key-killed", "hlv-qwen-key-unheld"}));
    // Nine entries were made and three removed. The six left each fail one condition: the held key
    // by its lock, the young one by its age, the live socket by its listener, the download socket
    // by its name, and the last two by their file type.
    QStringList left = QDir(dir.path()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    left.sort();
    EXPECT_EQ(left, (QStringList{"hlv-download.sock", "hlv-q-0123abcd.sock", "hlv-q-notasock.sock",
                                 "hlv-qwen-key-folder", "hlv-qwen-key-held", "hlv-qwen-key-young"}));
    ::close(live);
}

TEST_F(QwenPersistentServerTest, AStartRemovesWhatAKilledStartLeftAndKeepsItsOwnFiles) {
    // The leftovers have to be in place before the start, so the test makes the folder itself.
    ASSERT_TRUE(QDir().mkpath(env->directory()));
    const QString staleKey =
        env->directory() + QStringLiteral("/hlv-qwen-key-00000000-0000-0000-0000-000000000000");
    const QString staleSocket = env->directory() + QStringLiteral("/hlv-q-00000000.sock");
    writeFile(staleKey);
    ::close(boundSocket(staleSocket, false));
    for (const QString& stale : {staleKey, staleSocket})
        age(stale, QwenRuntimeFiles::kMinimumAge + std::chrono::seconds(5),
            env->virtualScheduler.wallClock());

    server->startIfNeeded();
    ASSERT_TRUE(waitForLaunches(1));
    const QStringList files = privateFiles();
    EXPECT_FALSE(files.contains(QFileInfo(staleKey).fileName())) << files.join(u' ').toStdString();
    EXPECT_FALSE(files.contains(QFileInfo(staleSocket).fileName())) << files.join(u' ').toStdString();
    // The new start's key file is held: a start elsewhere leaves it alone, however old.
    ASSERT_TRUE(server->apiKeyFilePath());
    // Uses the environment's clock, as for the stale files above. Ageing the new key file past the
    // minimum takes away the protection of its youth, so only the hold can keep it.
    const auto now = env->virtualScheduler.wallClock();
    age(*server->apiKeyFilePath(), QwenRuntimeFiles::kMinimumAge + std::chrono::seconds(5), now);
    EXPECT_EQ(QwenRuntimeFiles::removeAbandoned(env->directory(), QwenRuntimeFiles::kMinimumAge, now),
              QStringList{});
    EXPECT_TRUE(QFile::exists(*server->apiKeyFilePath()));
}
