// Tests against the real llama-server with a tiny random-weight model: the model's words are
// meaningless, so these check the plumbing, never the text.
#include "HLVPlatform/Net/LocalUnixHTTP.h"
#include "HLVPlatform/Paths/XdgPaths.h"
#include "HLVPlatform/Process/SpawnedProcess.h"
#include "HLVPlatform/Scheduling/QtScheduler.h"
#include "HLVPrototype/Core/HLVError.h"
#include "HLVPrototype/Core/SmartLocalModel.h"
#include "HLVPrototype/Refinement/QwenLocalRefinementProvider.h"
#include "HLVPrototype/Refinement/QwenPersistentServer.h"
#include "HLVPrototype/Refinement/QwenServerPool.h"

#include "../Models/TinyLlamaModel.h"
#include "QwenTestSupport.h"
#include "TestSupport/TestHelpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace hlv;
using namespace hlv::test;

namespace {

// A cold start of the tiny model takes well under a second; this bounds a broken one.
constexpr int kRealStartLimitMs = 60000;

// The app's environment in a temporary bundle, except that the tiny test model stands for
// every model (it is far below the real models' minimum sizes).
class TinyModelEnvironment : public SystemQwenServerEnvironment {
public:
    TinyModelEnvironment(Scheduler& scheduler, const Bundle& bundle, QString model)
        : SystemQwenServerEnvironment(scheduler, bundle), m_model(std::move(model)) {}
    bool isReady(SmartLocalModel) override {
        return QFileInfo(serverProgram()).isExecutable() && QFileInfo::exists(m_model);
    }
    QString modelPath(SmartLocalModel) override { return m_model; }

private:
    QString m_model;
};

QStringList commandLineOf(pid_t pid) {
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray bytes = file.readAll();
    if (bytes.endsWith('\0'))
        bytes.chop(1);
    QStringList parts;
    for (const QByteArray& part : bytes.split('\0'))
        parts << QString::fromLocal8Bit(part);
    return parts;
}

class QwenRealServerTest : public ::testing::Test {
protected:
    static inline TinyLlamaModel* s_tiny = nullptr;
    static inline QString s_model;

    static void SetUpTestSuite() {
        if (!TinyLlamaModel::unavailableReason().isEmpty())
            return;
        // One thread per server: the tiny model needs no more, and busy-waiting worker threads of
        // a server fighting the parallel test run for cores make each request take seconds.
        qputenv("LLAMA_ARG_THREADS", "1");
        s_tiny = new TinyLlamaModel;
        if (!s_tiny->failure().isEmpty())
            ADD_FAILURE() << s_tiny->failure().toStdString();
        s_model = s_tiny->path();
    }
    static void TearDownTestSuite() {
        delete s_tiny;
        s_tiny = nullptr;
        s_model.clear();
    }

    void SetUp() override {
        if (const QString why = TinyLlamaModel::unavailableReason(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_FALSE(s_model.isEmpty());
        // The server program lives in the bundle's runtime folder, as in the app.
        ASSERT_FALSE(TinyLlamaModel::installServer(bundle.root()).isEmpty());
        env = std::make_shared<TinyModelEnvironment>(scheduler, Bundle(bundle.root()), s_model);
        pool = std::make_unique<QwenServerPool>(env);
    }
    void TearDown() override {
        pool->shutdownAll();
        pool.reset();
        for (pid_t pid : pids)
            EXPECT_TRUE(processGone(pid)) << pid;
    }

    bool waitReady(const std::shared_ptr<QwenPersistentServer>& server) {
        const bool done =
            pumpUntil([&] { return server->preparationStatus() != QwenPreparationStatus::preparing; },
                      kRealStartLimitMs);
        if (auto process = server->process())
            pids.push_back(process->pid());
        return done && server->preparationStatus() == QwenPreparationStatus::ready;
    }

    TemporaryHome home;
    TemporaryBundle bundle;
    QtScheduler scheduler;
    std::shared_ptr<TinyModelEnvironment> env;
    std::unique_ptr<QwenServerPool> pool;
    std::vector<pid_t> pids;
};

TEST_F(QwenRealServerTest, StartsOnThePrivateSocketWithTheKeyFileAndRefusesRequestsWithoutTheKey) {
    const auto server = pool->server(SmartLocalModel::qwen06);
    server->startIfNeeded();
    ASSERT_TRUE(waitReady(server)) << server->diagnostic().toStdString();
    EXPECT_EQ(server->diagnostic(), QStringLiteral("ready"));

    const auto process = server->process();
    const QStringList command = commandLineOf(process->pid());
    ASSERT_EQ(command.size(), 21);
    EXPECT_EQ(QFileInfo(command[0]).canonicalFilePath(), QFileInfo(env->serverProgram()).canonicalFilePath());
    const QString socket = *server->socketPath();
    EXPECT_EQ(command.mid(1), QwenPersistentServer::serverArguments(s_model, socket, command[6]));
    const QString privateFolder = *XdgPaths::privateRuntimeDirectory();
    EXPECT_EQ(QFileInfo(socket).path(), privateFolder);
    EXPECT_EQ(QFileInfo(command[6]).path(), privateFolder);
    // The key file is gone once healthy; the socket is the owner's alone.
    EXPECT_FALSE(QFileInfo::exists(command[6]));
    struct stat info {};
    ASSERT_EQ(::lstat(QFile::encodeName(socket).constData(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Health answers without a key; everything else needs it.
    EXPECT_TRUE(LocalUnixHTTP::request(socket, QString(), "GET", "/health", std::nullopt, 1.0));
    const QByteArray body = QwenPersistentServer::requestBody(QStringLiteral("hello there"));
    EXPECT_FALSE(LocalUnixHTTP::request(socket, QString(), "POST", "/v1/chat/completions", body, 10.0));
    EXPECT_FALSE(LocalUnixHTTP::request(socket, QString(72, QLatin1Char('0')), "POST", "/v1/chat/completions",
                                        body, 10.0));
    // With the key the same request is answered with a completion (the first one also fills
    // the prompt cache, so a slow machine gets a second chance within the 3 s time-out).
    auto answer = server->refine(QStringLiteral("hello there"));
    if (!answer)
        answer = server->refine(QStringLiteral("hello there"));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, answer->trimmed());
}

TEST_F(QwenRealServerTest, ChatCompletionRoundTripsThroughTheProvider) {
    QwenLocalRefinementProvider provider(*pool, SmartLocalModel::qwen06, /*prewarm*/ true);
    EXPECT_EQ(provider.providerID(), QStringLiteral("qwen06-local"));
    const auto server = pool->server(SmartLocalModel::qwen06);
    ASSERT_TRUE(waitReady(server)) << server->diagnostic().toStdString();
    // The random model's words never survive the plausibility checks word for word; what is
    // checked is that the request went through and the answer was judged, not dropped.
    const QString text = QStringLiteral("this is a short test of the local model");
    (void)server->refine(text); // fills the prompt cache
    try {
        const QString refined = test::await(provider.refine(text));
        EXPECT_EQ(refined.simplified().toLower().remove(QRegularExpression("[^a-z ]")), text);
    } catch (const HLVError& error) {
        EXPECT_EQ(error.code(), HLVError::Code::smartRefinementFailed);
    }
    // And the raw answer had the completion's structure.
    EXPECT_TRUE(server->refine(text).has_value());
    EXPECT_TRUE(server->isReadyForRequests());
}

TEST_F(QwenRealServerTest, ActivatingAThenBLeavesOneProcessAndShutdownEndsIt) {
    pool->activate(SmartLocalModel::qwen06);
    const auto a = pool->server(SmartLocalModel::qwen06);
    ASSERT_TRUE(waitReady(a));
    const pid_t pidA = a->process()->pid();

    pool->activate(SmartLocalModel::gemma4E2B);
    const auto b = pool->server(SmartLocalModel::gemma4E2B);
    ASSERT_TRUE(waitReady(b)) << b->diagnostic().toStdString();
    const pid_t pidB = b->process()->pid();
    EXPECT_TRUE(processGone(pidA));
    EXPECT_EQ(::kill(pidB, 0), 0);
    EXPECT_EQ(pool->models(), std::vector<SmartLocalModel>{SmartLocalModel::gemma4E2B});

    pool->shutdownAll();
    EXPECT_TRUE(processGone(pidB));
    EXPECT_TRUE(QDir(*XdgPaths::privateRuntimeDirectory())
                    .isEmpty(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot));
}

// Run as a separate program by the next test: starts a server the way the app does, writes
// its pid to a file and waits to be killed.
TEST(QwenRealServerHelper, LaunchesAServerAndWaits) {
    const QByteArray pidFile = qgetenv("HLV_TEST_SERVER_PID_FILE");
    if (pidFile.isEmpty())
        GTEST_SKIP() << "only run by the app-killed test";
    const QString model = qEnvironmentVariable("HLV_TEST_SERVER_MODEL");
    const QString socket = qEnvironmentVariable("HLV_TEST_SERVER_SOCKET");
    const QString keyFile = socket + QStringLiteral(".key");
    QFile key(keyFile);
    ASSERT_TRUE(key.open(QIODevice::WriteOnly));
    key.write("test-key\n");
    key.close();
    auto launched = SpawnedProcess::launch(TinyLlamaModel::installedServer(),
                                           QwenPersistentServer::serverArguments(model, socket, keyFile));
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<SpawnedProcess>>(launched));
    const auto process = std::get<std::shared_ptr<SpawnedProcess>>(launched);
    QFile out(QString::fromLocal8Bit(pidFile));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(QByteArray::number(process->pid()));
    out.close();
    for (;;)
        ::pause();
}

TEST_F(QwenRealServerTest, ServerEndsWhenTheAppIsKilled) {
    // Orphans of the killed helper come to this process, so their end can be seen and reaped.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const QString pidFile = home.root() + QStringLiteral("/server.pid");
    qputenv("HLV_TEST_SERVER_PID_FILE", QFile::encodeName(pidFile));
    qputenv("HLV_TEST_SERVER_MODEL", QFile::encodeName(s_model));
    qputenv("HLV_TEST_SERVER_SOCKET",
            QFile::encodeName(*XdgPaths::privateRuntimeDirectory() + "/killed.sock"));
    auto launched = SpawnedProcess::launch(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath(),
                                           {QStringLiteral("--gtest_filter=QwenRealServerHelper.*")});
    qunsetenv("HLV_TEST_SERVER_PID_FILE");
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<SpawnedProcess>>(launched));
    const auto app = std::get<std::shared_ptr<SpawnedProcess>>(launched);
    ASSERT_TRUE(
        pumpUntil([&] { return QFileInfo(pidFile).size() > 0 || !app->isRunning(); }, kRealStartLimitMs));
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const pid_t server = file.readAll().toInt();
    ASSERT_GT(server, 0);
    EXPECT_EQ(::kill(server, 0), 0);

    ::kill(app->pid(), SIGKILL);
    EXPECT_TRUE(pumpUntil([&] {
        int status = 0;
        return ::waitpid(server, &status, WNOHANG) == server || (::kill(server, 0) != 0 && errno == ESRCH);
    }));
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

} // namespace
