/*
 * Checks that posts reach observers by name and optional sender for as long as their token lives.
 * Delivery happens on the owner's thread, and tokens may outlive the centre.
 */
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "TestSupport/TestHelpers.h"

#include <gtest/gtest.h>

#include <thread>

using namespace hlv;

TEST(NotificationCenter, DeliversByNameAndObjectUntilTokenGoes) {
    NotificationCenter center;
    int a = 0, b = 0, filtered = 0;
    // Only the addresses of these two serve, as distinct sender identities.
    int sender = 0, other = 0;
    auto ta = center.addObserver(QStringLiteral("HLV.ShortcutDidChange"), [&](const Notification&) { ++a; });
    auto tf = center.addObserver(
        QStringLiteral("HLV.ShortcutDidChange"), [&](const Notification&) { ++filtered; }, &sender);
    {
        // This token ends with the block, so b counts the first post and misses the second.
        auto tb =
            center.addObserver(QStringLiteral("HLV.ShortcutDidChange"), [&](const Notification&) { ++b; });
        center.post(QStringLiteral("HLV.ShortcutDidChange"), &other);
    }
    center.post(QStringLiteral("HLV.ShortcutDidChange"), &sender);
    center.post(QStringLiteral("HLV.ModelInventoryDidChange"));
    // a sees both posts, filtered only the one from sender, and the post under another name adds
    // to none.
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(filtered, 1);
}

TEST(NotificationCenter, ObserverRemovedDuringDeliveryIsNotCalled) {
    NotificationCenter center;
    ObserverToken second;
    int calls = 0;
    // Captures the token by reference, since it is filled in only on the next line. The first
    // observer has to run before the second for this to work.
    auto first = center.addObserver(QStringLiteral("n"), [&](const Notification&) { second.reset(); });
    second = center.addObserver(QStringLiteral("n"), [&](const Notification&) { ++calls; });
    center.post(QStringLiteral("n"));
    EXPECT_EQ(calls, 0);
}

TEST(NotificationCenter, PostFromAnotherThreadArrivesOnOwnerThread) {
    NotificationCenter center;
    std::thread::id seen;
    auto t = center.addObserver(QStringLiteral("n"), [&](const Notification& n) {
        seen = std::this_thread::get_id();
        EXPECT_EQ(n.userInfo.value(QStringLiteral("k")).toInt(), 5);
    });
    std::thread([&] { center.post(QStringLiteral("n"), nullptr, {{QStringLiteral("k"), 5}}); }).join();
    // The posting thread has already been joined, yet nothing has arrived: delivery waits until
    // the owner's event loop runs.
    EXPECT_EQ(seen, std::thread::id{});
    ASSERT_TRUE(test::pumpUntil([&] { return seen != std::thread::id{}; }));
    EXPECT_EQ(seen, std::this_thread::get_id());
}

TEST(NotificationCenter, TokenOutlivingCentreIsHarmless) {
    ObserverToken token;
    {
        NotificationCenter center;
        token = center.addObserver(QStringLiteral("n"), [](const Notification&) {});
        EXPECT_TRUE(token.isActive());
    }
    EXPECT_FALSE(token.isActive());
    token.reset();
}
