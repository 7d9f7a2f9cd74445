/*
 * Checks that a SerialQueue runs its jobs in the order they were queued, on a thread other than
 * the caller's, and hands an awaited job's result back to the coroutine.
 */
#include "HLVPlatform/Concurrency/SerialQueue.h"
#include "TestSupport/TestHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace hlv;

namespace {

QCoro::Task<std::vector<int>> runInOrder(SerialQueue& q, std::thread::id& workerThread) {
    std::vector<int> order;
    std::mutex m;
    for (int i = 0; i < 5; ++i)
        q.post([&, i] {
            std::lock_guard l(m);
            order.push_back(i);
        });
    auto job = [&] {
        workerThread = std::this_thread::get_id();
        std::lock_guard l(m);
        order.push_back(99);
        return 42;
    };
    // The posted jobs use order and m by reference; awaiting the last job keeps this frame alive
    // until they have run.
    const int value = co_await q.run(std::move(job));
    EXPECT_EQ(value, 42);
    co_return order;
}

TEST(SerialQueue, RunsInOrderOffTheCallingThreadAndResumesOnIt) {
    SerialQueue q(QStringLiteral("test"));
    std::thread::id worker;
    const auto order = test::await(runInOrder(q, worker));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 99}));
    EXPECT_NE(worker, std::this_thread::get_id());
}

} // namespace
