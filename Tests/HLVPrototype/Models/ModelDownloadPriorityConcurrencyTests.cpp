#include "HLVPrototype/Models/Downloads/HTTPDownloadControl.h"
#include "HLVPrototype/Models/Downloads/ModelDownloadPriorityCoordinator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace hlv {
namespace {

using Importance = HLVModelDownloadImportance;

// Handlers run with no lock held, so a handler may call straight back into the coordinator and
// its own control (the download client sends an update from inside it). A lock held around the
// call would deadlock here; the test would hang rather than fail, and CTest's time-out ends it.
TEST(ModelDownloadPriorityConcurrencyTest, HandlerMayCallBackIntoCoordinatorAndControls) {
    ModelDownloadPriorityCoordinator coordinator;
    const auto other = HTTPDownloadControl::create(Importance::optional, coordinator);
    const auto control = HTTPDownloadControl::create(Importance::optional, coordinator);
    std::weak_ptr<HTTPDownloadControl> weakControl = control;
    int calls = 0;
    bool reentered = false;
    std::vector<bool> suspendedSeen;
    control->setExternalSchedulingHandler([&](double, bool suspended) {
        ++calls;
        suspendedSeen.push_back(suspended);
        auto self = weakControl.lock();
        // Reads under the locks the caller would hold if it held any.
        (void)coordinator.activity();
        (void)self->fractionCompleted();
        self->updateExternalProgress(0.1, self->phase());
        other->setExternalSchedulingHandler([](double, bool) {});
        (void)HTTPDownloadControl::create(Importance::required, coordinator); // registers and is released
        if (!reentered) {
            reentered = true;
            coordinator.beginRuntimeWork(); // nested push
        }
    });
    // The handler installation itself nested one push that suspended the download.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(suspendedSeen, (std::vector<bool>{false, true}));
    EXPECT_EQ(coordinator.runtimeWorkCount(), 1);

    // A handler that removes itself while it runs.
    control->setExternalSchedulingHandler(
        [&](double, bool) { weakControl.lock()->setExternalSchedulingHandler(nullptr); });
    EXPECT_FALSE(control->hasExternalSchedulingHandler());
    coordinator.endRuntimeWork();
    EXPECT_EQ(coordinator.runtimeWorkCount(), 0);
}

// Many threads count work, create and drop controls and install handlers that call back, all at
// once. Meant for the ThreadSanitizer run as well as the plain one.
TEST(ModelDownloadPriorityConcurrencyTest, CountingPushingAndReleasingFromManyThreads) {
    ModelDownloadPriorityCoordinator coordinator;
    constexpr int kThreads = 6;
    constexpr int kRounds = 300;
    std::atomic<long> handlerCalls{0};
    std::vector<std::shared_ptr<HTTPDownloadControl>> kept;
    for (int i = 0; i < 4; ++i) {
        kept.push_back(
            HTTPDownloadControl::create(i % 2 ? Importance::optional : Importance::required, coordinator));
        auto* raw = kept.back().get();
        kept.back()->setExternalSchedulingHandler([&, raw](double, bool) {
            handlerCalls.fetch_add(1, std::memory_order_relaxed);
            raw->updateExternalProgress(0.5, raw->phase());
            (void)coordinator.activity();
        });
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                if (t % 2) {
                    coordinator.beginRuntimeWork();
                    auto transient = HTTPDownloadControl::create(Importance::optional, coordinator);
                    transient->setExternalSchedulingHandler(
                        [&](double, bool) { (void)coordinator.activity(); });
                    transient->beginExternalRange(0.25, 0.5);
                    transient->updateExternalProgress(round / double(kRounds), "Downloading");
                    (void)transient->fractionCompleted();
                    coordinator.endRuntimeWork();
                } else {
                    coordinator.beginRequiredDownload();
                    (void)kept[round % kept.size()]->fractionCompleted();
                    kept[round % kept.size()]->setPhase("Downloading");
                    coordinator.endRequiredDownload();
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(coordinator.runtimeWorkCount(), 0);
    EXPECT_EQ(coordinator.requiredDownloadCount(), 0);
    EXPECT_GE(handlerCalls.load(), static_cast<long>(kThreads * kRounds * 2));
    coordinator.beginRuntimeWork();
    EXPECT_EQ(coordinator.registeredEntryCount(), kept.size());
    for (const auto& control : kept)
        EXPECT_DOUBLE_EQ(control->fractionCompleted(), 0.5);
}

} // namespace
} // namespace hlv
