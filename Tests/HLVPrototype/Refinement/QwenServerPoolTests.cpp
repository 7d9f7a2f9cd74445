/*
 * Exercises a pool of per-model servers against a fake environment: looking a server up starts
 * nothing, activating one starts it and stops the one active before, and shutting down empties the
 * table. Child processes are real, while readiness polling runs on virtual time that stepUntil has
 * to move forward. Tests judge the outcome by the pool's status and by the environment's launch
 * records, which are kept in launch order. After each test the teardown also checks that no
 * launched process outlives shutdownAll.
 */
#include "HLVPrototype/Refinement/QwenServerPool.h"

#include "QwenTestSupport.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace hlv;
using namespace hlv::test;

namespace {

class QwenServerPoolTest : public ::testing::Test {
protected:
    // Shared with the pool, so a test can still read the launch records while and after the pool
    // stops its servers.
    std::shared_ptr<FakeQwenServerEnvironment> env = std::make_shared<FakeQwenServerEnvironment>();
    std::unique_ptr<QwenServerPool> pool;

    void SetUp() override { pool = std::make_unique<QwenServerPool>(env); }
    void TearDown() override {
        // The shutdown must come before the process checks, and the pool is destroyed only after
        // them, so it is shutdownAll and not the destructor that has to end the processes. A
        // launch that failed has a null process and is skipped.
        pool->shutdownAll();
        for (const auto& launch : env->launches())
            if (launch.process) {
                EXPECT_TRUE(processGone(launch.process->pid()));
            }
        pool.reset();
    }
    // Waits for a condition that depends on scheduled work. Each unsuccessful check advances
    // virtual time by one readiness poll interval, but only if a timer is pending; plain pumpUntil
    // would leave those timers waiting.
    bool stepUntil(const std::function<bool()>& done) {
        return pumpUntil([&] {
            if (done())
                return true;
            if (env->virtualScheduler.pendingCount() > 0)
                env->virtualScheduler.advance(QwenPersistentServer::kReadinessPollInterval);
            return false;
        });
    }
    bool isReady(SmartLocalModel model) {
        return pool->preparationStatus(model) == QwenPreparationStatus::ready;
    }
};

TEST_F(QwenServerPoolTest, ServerIsCreatedIdleOnceAndReused) {
    EXPECT_TRUE(pool->models().empty());
    const auto a = pool->server(SmartLocalModel::qwen06);
    EXPECT_EQ(pool->server(SmartLocalModel::qwen06), a);
    EXPECT_EQ(a->model(), SmartLocalModel::qwen06);
    EXPECT_EQ(a->preparationStatus(), QwenPreparationStatus::idle);
    // A start might be posted rather than made at once, so one pass is pumped before concluding
    // that the lookup launched nothing.
    EXPECT_FALSE(pumpUntil([&] { return !env->launches().empty(); }, kOnePass));
    EXPECT_TRUE(env->launches().empty());
}

TEST_F(QwenServerPoolTest, StatusOfAModelWithoutServerIsIdleAlsoAfterShutdownAll) {
    EXPECT_EQ(pool->preparationStatus(SmartLocalModel::gemma4E2B), QwenPreparationStatus::idle);
    pool->shutdownAll(); // empty table: nothing happens
    pool->activate(SmartLocalModel::gemma4E2B);
    ASSERT_TRUE(stepUntil([this] { return isReady(SmartLocalModel::gemma4E2B); }));
    pool->shutdownAll();
    EXPECT_TRUE(pool->models().empty());
    EXPECT_EQ(pool->preparationStatus(SmartLocalModel::gemma4E2B), QwenPreparationStatus::idle);
    EXPECT_TRUE(processGone(env->launches().at(0).process->pid()));
}

TEST_F(QwenServerPoolTest, ActivatingBAfterAStopsAAndLeavesOnlyB) {
    pool->activate(SmartLocalModel::qwen06);
    ASSERT_TRUE(stepUntil([this] { return isReady(SmartLocalModel::qwen06); }));
    const auto a = env->launches().at(0);
    const auto serverA = pool->server(SmartLocalModel::qwen06);

    pool->activate(SmartLocalModel::qwen17);
    // The table shows the new state at once; A was told to stop before B started.
    EXPECT_EQ(pool->models(), std::vector<SmartLocalModel>{SmartLocalModel::qwen17});
    EXPECT_EQ(pool->preparationStatus(SmartLocalModel::qwen06), QwenPreparationStatus::idle);
    // The test still holds the old object, which reports failed, while the pool reports idle for
    // the same model because its table no longer has an entry for it.
    EXPECT_EQ(serverA->preparationStatus(), QwenPreparationStatus::failed);
    EXPECT_TRUE(processGone(a.process->pid()));
    EXPECT_FALSE(QFile::exists(a.arguments[3]));
    EXPECT_FALSE(QFile::exists(a.arguments[5]));

    ASSERT_TRUE(stepUntil([this] { return isReady(SmartLocalModel::qwen17); }));
    ASSERT_EQ(env->launches().size(), 2u);
    EXPECT_TRUE(env->launches()[1].process->isRunning());
    // A later request for A makes a new, idle server object.
    const auto again = pool->server(SmartLocalModel::qwen06);
    EXPECT_NE(again, serverA);
    EXPECT_EQ(again->preparationStatus(), QwenPreparationStatus::idle);
}

TEST_F(QwenServerPoolTest, ActivatingTheSameModelTwiceStartsNothingNew) {
    // The second call arrives before the server is ready and the third after it is; neither may
    // add a launch.
    pool->activate(SmartLocalModel::qwen4);
    pool->activate(SmartLocalModel::qwen4);
    ASSERT_TRUE(stepUntil([this] { return isReady(SmartLocalModel::qwen4); }));
    pool->activate(SmartLocalModel::qwen4);
    EXPECT_FALSE(pumpUntil([&] { return env->launches().size() > 1; }, kOnePass));
    EXPECT_EQ(env->launches().size(), 1u);
    EXPECT_TRUE(isReady(SmartLocalModel::qwen4));
}

TEST_F(QwenServerPoolTest, ServerForAnotherModelLeavesTheActiveOneRunning) {
    pool->activate(SmartLocalModel::qwen06);
    ASSERT_TRUE(stepUntil([this] { return isReady(SmartLocalModel::qwen06); }));
    const auto b = pool->server(SmartLocalModel::qwen17);
    EXPECT_EQ(b->preparationStatus(), QwenPreparationStatus::idle);
    EXPECT_TRUE(isReady(SmartLocalModel::qwen06));
    // Both models are in the table, though only the activated one has a process: the table lists
    // server objects, not running servers.
    EXPECT_EQ(pool->models().size(), 2u);
}

} // namespace
