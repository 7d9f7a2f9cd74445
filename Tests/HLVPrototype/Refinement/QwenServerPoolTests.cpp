#include "HLVPrototype/Refinement/QwenServerPool.h"

#include "QwenTestSupport.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace hlv;
using namespace hlv::test;

namespace {

class QwenServerPoolTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeQwenServerEnvironment> env = std::make_shared<FakeQwenServerEnvironment>();

    void SetUp() override {
        QwenServerPool::shutdownAll();
        QwenServerPool::setEnvironment(env);
    }
    void TearDown() override {
        QwenServerPool::shutdownAll();
        for (const auto& launch : env->launches())
            if (launch.process) {
                EXPECT_TRUE(processGone(launch.process->pid()));
            }
        QwenServerPool::setEnvironment(nullptr);
    }
    bool stepUntil(const std::function<bool()>& done) {
        return pumpUntil([&] {
            if (done())
                return true;
            if (env->virtualScheduler.pendingCount() > 0)
                env->virtualScheduler.advance(QwenPersistentServer::kReadinessPollInterval);
            return false;
        });
    }
    static bool isReady(SmartLocalModel model) {
        return QwenServerPool::preparationStatus(model) == QwenPreparationStatus::ready;
    }
};

TEST_F(QwenServerPoolTest, ServerIsCreatedIdleOnceAndReused) {
    EXPECT_TRUE(QwenServerPool::models().empty());
    const auto a = QwenServerPool::server(SmartLocalModel::qwen06);
    EXPECT_EQ(QwenServerPool::server(SmartLocalModel::qwen06), a);
    EXPECT_EQ(a->model(), SmartLocalModel::qwen06);
    EXPECT_EQ(a->preparationStatus(), QwenPreparationStatus::idle);
    QCoreApplication::processEvents();
    EXPECT_TRUE(env->launches().empty());
}

TEST_F(QwenServerPoolTest, StatusOfAModelWithoutServerIsIdleAlsoAfterShutdownAll) {
    EXPECT_EQ(QwenServerPool::preparationStatus(SmartLocalModel::gemma4E2B), QwenPreparationStatus::idle);
    QwenServerPool::shutdownAll(); // empty table: nothing happens
    QwenServerPool::activate(SmartLocalModel::gemma4E2B);
    ASSERT_TRUE(stepUntil([] { return isReady(SmartLocalModel::gemma4E2B); }));
    QwenServerPool::shutdownAll();
    EXPECT_TRUE(QwenServerPool::models().empty());
    EXPECT_EQ(QwenServerPool::preparationStatus(SmartLocalModel::gemma4E2B), QwenPreparationStatus::idle);
    EXPECT_TRUE(processGone(env->launches().at(0).process->pid()));
}

TEST_F(QwenServerPoolTest, ActivatingBAfterAStopsAAndLeavesOnlyB) {
    QwenServerPool::activate(SmartLocalModel::qwen06);
    ASSERT_TRUE(stepUntil([] { return isReady(SmartLocalModel::qwen06); }));
    const auto a = env->launches().at(0);
    const auto serverA = QwenServerPool::server(SmartLocalModel::qwen06);

    QwenServerPool::activate(SmartLocalModel::qwen17);
    // The table shows the new state at once; A was told to stop before B started.
    EXPECT_EQ(QwenServerPool::models(), std::vector<SmartLocalModel>{SmartLocalModel::qwen17});
    EXPECT_EQ(QwenServerPool::preparationStatus(SmartLocalModel::qwen06), QwenPreparationStatus::idle);
    EXPECT_EQ(serverA->preparationStatus(), QwenPreparationStatus::failed);
    EXPECT_TRUE(processGone(a.process->pid()));
    EXPECT_FALSE(QFile::exists(a.arguments[3]));
    EXPECT_FALSE(QFile::exists(a.arguments[5]));

    ASSERT_TRUE(stepUntil([] { return isReady(SmartLocalModel::qwen17); }));
    ASSERT_EQ(env->launches().size(), 2u);
    EXPECT_TRUE(env->launches()[1].process->isRunning());
    // A later request for A makes a new, idle server object.
    const auto again = QwenServerPool::server(SmartLocalModel::qwen06);
    EXPECT_NE(again, serverA);
    EXPECT_EQ(again->preparationStatus(), QwenPreparationStatus::idle);
}

TEST_F(QwenServerPoolTest, ActivatingTheSameModelTwiceStartsNothingNew) {
    QwenServerPool::activate(SmartLocalModel::qwen4);
    QwenServerPool::activate(SmartLocalModel::qwen4);
    ASSERT_TRUE(stepUntil([] { return isReady(SmartLocalModel::qwen4); }));
    QwenServerPool::activate(SmartLocalModel::qwen4);
    QCoreApplication::processEvents();
    EXPECT_EQ(env->launches().size(), 1u);
    EXPECT_TRUE(isReady(SmartLocalModel::qwen4));
}

TEST_F(QwenServerPoolTest, ServerForAnotherModelLeavesTheActiveOneRunning) {
    QwenServerPool::activate(SmartLocalModel::qwen06);
    ASSERT_TRUE(stepUntil([] { return isReady(SmartLocalModel::qwen06); }));
    const auto b = QwenServerPool::server(SmartLocalModel::qwen17);
    EXPECT_EQ(b->preparationStatus(), QwenPreparationStatus::idle);
    EXPECT_TRUE(isReady(SmartLocalModel::qwen06));
    EXPECT_EQ(QwenServerPool::models().size(), 2u);
}

} // namespace
