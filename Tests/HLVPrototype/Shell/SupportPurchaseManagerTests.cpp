/*
 * Checks how tip products are named, loaded and bought, with a scripted store and a clock that the
 * test moves by hand. A test sets the store's answer, and may hold it behind a latch to look at
 * the manager halfway through. It then opens the latch and awaits the rest. A purchase goes from a
 * known product, loaded first if missing, through the store's answer to finishing a verified
 * transaction, and ends in a message. The store's journal records the purchase and finish calls in
 * order, so a call too many shows as well as one missing.
 */
#include "FakeTipStore.h"
#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVPrototype/Shell/Services/SupportPurchaseManager.h"
#include "TestSupport/TestHelpers.h"

#include <gtest/gtest.h>

#include <memory>

using namespace hlv;
using namespace hlv::test;

namespace {

// The product identifiers in this file are mostly this text followed by ".tip." and the amount.
const QString kBundle = QStringLiteral("app.halvane.mac");

// For this bundle and 10 the result is "app.halvane.mac.tip.10" at "10,00 €". The price is written
// unlike the "$10" style the manager falls back on, so a test can tell which of the two it got.
TipProduct product(const QString& bundle, int amount, bool consumable = true) {
    return TipProduct{bundle + QStringLiteral(".tip.%1").arg(amount), consumable,
                      QStringLiteral("%1,00 €").arg(amount)};
}

std::vector<TipProduct> allProducts() {
    std::vector<TipProduct> products;
    for (SupportTipTier tier : allTipTiers())
        products.push_back(product(kBundle, rawValue(tier)));
    return products;
}

// The manager holds on to the store and the scheduler, so it is declared after them and destroyed
// before them. It sits in a unique_ptr so that a test can end it early while the store lives on.
struct Rig {
    FakeTipStore store;
    VirtualScheduler scheduler;
    std::unique_ptr<SupportPurchaseManager> manager =
        std::make_unique<SupportPurchaseManager>(store, kBundle, scheduler);

    void loadAll() {
        store.productsAnswer = allProducts();
        await(manager->loadProducts(true));
        // Forgets this load's request, so a test that counts requests afterwards sees only its
        // own.
        store.requestedIDs.clear();
    }
};

// The kind says that the store reported success; the verified flag says separately whether the
// transaction can be believed. The default amount matches the tier ten that the purchase tests
// buy.
TipPurchaseResult success(bool verified, quint64 id = 7, int amount = 10) {
    return TipPurchaseResult{
        TipPurchaseResult::Kind::success,
        VerifiedTipTransaction{TipTransaction{product(kBundle, amount).id, id}, verified}};
}

} // namespace

TEST(SupportProductCatalog, TiersAndIdentifiersRoundTrip) {
    const int amounts[] = {5, 10, 25, 50, 100, 250};
    ASSERT_EQ(allTipTiers().size(), 6u);
    // A bundle other than kBundle, so identifiers built from a fixed bundle would fail here.
    const QString bundle = QStringLiteral("app.halvane") + QStringLiteral(".mac.lite");
    const QStringList ids = SupportProductCatalog::productIDs(bundle);
    ASSERT_EQ(ids.size(), 6);
    for (std::size_t i = 0; i < 6; ++i) {
        const SupportTipTier tier = allTipTiers()[i];
        EXPECT_EQ(rawValue(tier), amounts[i]);
        // An amount that is no tier gives an empty optional, which compares unequal to any tier.
        EXPECT_EQ(tipTier(amounts[i]), tier);
        EXPECT_EQ(ids[static_cast<int>(i)], QStringLiteral("app.halvane.mac.lite.tip.%1").arg(amounts[i]));
        EXPECT_EQ(SupportProductCatalog::tier(ids[static_cast<int>(i)], bundle), tier);
    }
    for (int other : {0, -5, 1, 20, 500})
        EXPECT_FALSE(tipTier(other)) << other;
    // Each of these is close to a real identifier, and the match must be exact. Reading the ending
    // as a number would accept "05" as 5, and ignoring case or spaces would accept others.
    for (const char* id :
         {"app.halvane.mac.tip.5", "app.halvane.mac.lite.tip.05", "APP.halvane.mac.lite.tip.5",
          "app.halvane.mac.lite.tip.5 ", "xapp.halvane.mac.lite.tip.5", "app.halvane.mac.lite.tip.",
          "app.halvane.mac.lite.Tip.5", ""})
        EXPECT_FALSE(SupportProductCatalog::tier(QString::fromLatin1(id), bundle)) << id;
}

TEST(SupportProductCatalog, BundleWithoutIdentifierUsesTheBuiltInOne) {
    TemporaryBundle bundle(QVariantMap{{"CFBundleName", "Halvane"}});
    const Bundle app(bundle.root());
    EXPECT_EQ(SupportProductCatalog::bundleIdentifier(app), "app.halvane.mac");
    // The Bundle object was made before this write, so the next check passes only if the
    // identifier is read when it is asked for.
    bundle.writeInfo({{"CFBundleIdentifier", "app.halvane.mac.lite"}});
    EXPECT_EQ(SupportProductCatalog::bundleIdentifier(app), "app.halvane.mac.lite");
}

TEST(SupportPurchaseManager, LoadKeepsTheConsumableTipsOfThisBundle) {
    Rig rig;
    // Two of the five pass: 10 and 25. The 50 is not consumable, the 5 belongs to another bundle,
    // and 7 is not a tier.
    rig.store.productsAnswer = std::vector<TipProduct>{
        product(kBundle, 10), product(kBundle, 50, false), product(QStringLiteral("app.other"), 5),
        TipProduct{QStringLiteral("app.halvane.mac.tip.25"), true, QStringLiteral("25 kr")},
        product(kBundle, 7)};
    await(rig.manager->loadProducts(false));
    ASSERT_EQ(rig.store.requestedIDs.size(), 1u);
    EXPECT_EQ(rig.store.requestedIDs[0], SupportProductCatalog::productIDs(kBundle));
    EXPECT_EQ(rig.manager->productsByTier().size(), 2u);
    EXPECT_EQ(rig.manager->displayPrice(SupportTipTier::ten), "10,00 €");
    EXPECT_EQ(rig.manager->displayPrice(SupportTipTier::twentyFive), "25 kr");
    // A tier without a loaded product shows "$" and its amount. That covers 50, which was refused,
    // and 250, which was not offered.
    EXPECT_EQ(rig.manager->displayPrice(SupportTipTier::fifty), "$50");
    EXPECT_EQ(rig.manager->displayPrice(SupportTipTier::twoHundredFifty), "$250");
    EXPECT_FALSE(rig.manager->message());
    EXPECT_FALSE(rig.manager->isLoading());
}

TEST(SupportPurchaseManager, LoadsThatFindNothingSayTipsAreUnavailable) {
    // No answer and an empty answer are different values, but both must end in the same message.
    // So must answers in which no product is acceptable.
    const std::pair<const char*, std::optional<std::vector<TipProduct>>> answers[] = {
        {"the store cannot be asked", std::nullopt},
        {"no products", std::vector<TipProduct>{}},
        {"only non-consumable ones", std::vector<TipProduct>{product(kBundle, 5, false)}},
        {"only another bundle's",
         std::vector<TipProduct>{product(QStringLiteral("app.halvane.mac.lite"), 5)}},
    };
    for (const auto& [name, answer] : answers) {
        Rig rig;
        rig.store.productsAnswer = answer;
        await(rig.manager->loadProducts(false));
        EXPECT_TRUE(rig.manager->productsByTier().empty()) << name;
        EXPECT_EQ(rig.manager->message(), SupportPurchaseManager::unavailableMessage) << name;
        EXPECT_FALSE(rig.manager->isLoading());
    }
}

// This build's store sells nothing: every load says that support options are unavailable, and
// nothing is bought.
TEST(SupportPurchaseManager, LinuxStoreOffersNothing) {
    UnavailableTipStore store;
    VirtualScheduler scheduler;
    SupportPurchaseManager manager(store, kBundle, scheduler);
    for (const bool force : {false, true}) {
        // Cleared before each round, so the message seen after the second load cannot be left over
        // from the first.
        manager.setMessage(std::nullopt);
        await(manager.loadProducts(force));
        EXPECT_TRUE(manager.productsByTier().empty());
        EXPECT_EQ(manager.message(), SupportPurchaseManager::unavailableMessage);
        EXPECT_FALSE(manager.isLoading());
    }
    await(manager.purchase(SupportTipTier::five));
    EXPECT_EQ(manager.message(), SupportPurchaseManager::unavailableMessage);
    EXPECT_FALSE(manager.purchasingTier());
}

// Try Again stays loading for tryAgainShownAtLeast, however soon the store answers, and only then
// shows what it found; a store slower than that is shown as soon as it answers.
TEST(SupportPurchaseManager, TryAgainLoadsAtLeastItsShownTimeThenTellsWhatItFound) {
    for (const Duration answersAfter : {Duration::zero(), seconds(0.3), seconds(2.0)}) {
        SCOPED_TRACE(toSeconds(answersAfter));
        Rig rig;
        // The first load fails on purpose: it leaves a message behind, and tryAgain must have
        // removed it as soon as it starts.
        rig.store.productsAnswer = std::nullopt;
        await(rig.manager->loadProducts(false));
        rig.store.productsAnswer = allProducts();
        // With a delay of zero the store is not held and can answer inside the call, yet the
        // manager must still report that it is loading.
        rig.store.holdProducts = answersAfter > Duration::zero();
        auto again = rig.manager->tryAgain();
        EXPECT_TRUE(rig.manager->isLoading());
        EXPECT_FALSE(rig.manager->message());
        rig.scheduler.advance(answersAfter);
        rig.store.productsLatch.open();
        // What remains of the minimum time after the store has answered. With a slower store
        // nothing remains, and the result must be there without moving the clock further.
        if (const Duration left = SupportPurchaseManager::tryAgainShownAtLeast - answersAfter;
            left > Duration::zero()) {
            // Stops one millisecond early to show that the answer is held back though the store
            // has already given it. Were the minimum one second, an answer after 0.3 s would leave
            // 700 ms: still loading at 699, done at 700.
            rig.scheduler.advance(left - std::chrono::milliseconds(1));
            EXPECT_TRUE(rig.manager->isLoading());
            EXPECT_TRUE(rig.manager->productsByTier().empty());
            rig.scheduler.advance(std::chrono::milliseconds(1));
        }
        EXPECT_FALSE(rig.manager->isLoading());
        EXPECT_EQ(rig.manager->productsByTier().size(), 6u);
        EXPECT_TRUE(again.isReady());
    }
}

TEST(SupportPurchaseManager, UnforcedLoadWithProductsIsANoOpAndForcedLoadClearsTheMessage) {
    Rig rig;
    rig.loadAll();
    rig.manager->setMessage(QStringLiteral("earlier"));
    await(rig.manager->loadProducts(false));
    // loadAll emptied this list, so an empty list means that the unforced load did not reach the
    // store.
    EXPECT_TRUE(rig.store.requestedIDs.empty());
    EXPECT_EQ(rig.manager->message(), QStringLiteral("earlier"));

    // A failed forced load keeps the earlier products.
    rig.store.productsAnswer = std::nullopt;
    // Held so that the moment between clearing the old message and the store's answer can be seen.
    rig.store.holdProducts = true;
    auto load = rig.manager->loadProducts(true);
    EXPECT_TRUE(rig.manager->isLoading());
    EXPECT_FALSE(rig.manager->message()) << "cleared when the forced load starts";
    rig.store.productsLatch.open();
    await(std::move(load));
    // A load without an answer replaces nothing: the six products stay for sale, although the
    // message reports the failure.
    EXPECT_EQ(rig.manager->productsByTier().size(), 6u);
    EXPECT_EQ(rig.manager->message(), SupportPurchaseManager::unavailableMessage);
}

TEST(SupportPurchaseManager, LoadsNeverOverlap) {
    Rig rig;
    rig.store.holdProducts = true;
    rig.store.productsAnswer = allProducts();
    auto first = rig.manager->loadProducts(false);
    // These awaits return while the first load is still held. A call made during a load ends at
    // once, even a forced one, and neither queues nor waits; otherwise the test would hang here.
    await(rig.manager->loadProducts(true));
    await(rig.manager->loadProducts(false));
    EXPECT_EQ(rig.store.requestedIDs.size(), 1u);
    EXPECT_TRUE(rig.manager->isLoading());
    rig.store.productsLatch.open();
    await(std::move(first));
    EXPECT_FALSE(rig.manager->isLoading());
    EXPECT_EQ(rig.manager->productsByTier().size(), 6u);
}

TEST(SupportPurchaseManager, PurchaseOutcomes) {
    struct Case {
        const char* name;
        std::optional<TipPurchaseResult> result;
        const char* message; // null: none
        const char* journal;
    };
    // A finish call appears in the first row alone, because only a verified transaction may be
    // finished. A success that carries no transaction is treated as unverified. A user who cancels
    // gets no message.
    const Case cases[] = {
        {"verified", success(true), SupportPurchaseManager::thankYouMessage,
         "purchase app.halvane.mac.tip.10|finish 7|finished 7"},
        {"unverified", success(false), SupportPurchaseManager::unverifiedMessage,
         "purchase app.halvane.mac.tip.10"},
        {"cancelled", TipPurchaseResult{TipPurchaseResult::Kind::userCancelled, std::nullopt}, nullptr,
         "purchase app.halvane.mac.tip.10"},
        {"pending", TipPurchaseResult{TipPurchaseResult::Kind::pending, std::nullopt},
         SupportPurchaseManager::pendingMessage, "purchase app.halvane.mac.tip.10"},
        {"another outcome", TipPurchaseResult{TipPurchaseResult::Kind::other, std::nullopt},
         SupportPurchaseManager::failedMessage, "purchase app.halvane.mac.tip.10"},
        {"success without a transaction", TipPurchaseResult{TipPurchaseResult::Kind::success, std::nullopt},
         SupportPurchaseManager::unverifiedMessage, "purchase app.halvane.mac.tip.10"},
        {"the purchase failed", std::nullopt, SupportPurchaseManager::failedMessage,
         "purchase app.halvane.mac.tip.10"},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.loadAll();
        // A message from before must be gone once the purchase starts. In the cancelled row it
        // must also stay gone, so it is not put back at the end.
        rig.manager->setMessage(QStringLiteral("shown before"));
        rig.store.purchaseAnswer = c.result;
        rig.store.holdPurchase = true;
        auto purchase = rig.manager->purchase(SupportTipTier::ten);
        EXPECT_EQ(rig.manager->purchasingTier(), SupportTipTier::ten) << c.name;
        EXPECT_FALSE(rig.manager->message()) << c.name;
        rig.store.purchaseLatch.open();
        await(std::move(purchase));
        EXPECT_FALSE(rig.manager->purchasingTier()) << c.name;
        // Built as an optional so that a null entry expects no message at all, which is different
        // from an empty one.
        EXPECT_EQ(rig.manager->message(), c.message ? std::optional<QString>(c.message) : std::nullopt)
            << c.name;
        EXPECT_EQ(rig.store.journal.join('|'), c.journal) << c.name;
    }
}

TEST(SupportPurchaseManager, ThanksOnlyAfterTheTransactionIsFinished) {
    Rig rig;
    rig.loadAll();
    rig.store.purchaseAnswer = success(true, 11);
    rig.store.holdFinish = true;
    auto purchase = rig.manager->purchase(SupportTipTier::ten);
    // The store has been asked to finish, but "finished 11" is not yet in the journal. Until it
    // is, there are no thanks and the tier still counts as being bought.
    EXPECT_EQ(rig.store.journal.join('|'), "purchase app.halvane.mac.tip.10|finish 11");
    EXPECT_FALSE(rig.manager->message());
    EXPECT_EQ(rig.manager->purchasingTier(), SupportTipTier::ten);
    rig.store.finishLatch.open();
    await(std::move(purchase));
    EXPECT_EQ(rig.manager->message(), SupportPurchaseManager::thankYouMessage);
    EXPECT_FALSE(rig.manager->purchasingTier());
}

TEST(SupportPurchaseManager, PurchasesNeverOverlap) {
    Rig rig;
    rig.loadAll();
    rig.store.holdPurchase = true;
    rig.store.purchaseAnswer = TipPurchaseResult{TipPurchaseResult::Kind::pending, std::nullopt};
    auto first = rig.manager->purchase(SupportTipTier::five);
    // Returns at once while the first purchase is held. The second is dropped and not queued, so
    // the journal shows no call for 50.
    await(rig.manager->purchase(SupportTipTier::fifty));
    EXPECT_EQ(rig.store.journal.join('|'), "purchase app.halvane.mac.tip.5");
    EXPECT_EQ(rig.manager->purchasingTier(), SupportTipTier::five);
    // The latch stays open from here on, so the later purchase runs straight through although
    // holdPurchase is still set.
    rig.store.purchaseLatch.open();
    await(std::move(first));
    EXPECT_FALSE(rig.manager->purchasingTier());
    // A new purchase may start once the pending one has ended.
    await(rig.manager->purchase(SupportTipTier::fifty));
    EXPECT_EQ(rig.store.journal.join('|'), "purchase app.halvane.mac.tip.5|purchase app.halvane.mac.tip.50");
}

TEST(SupportPurchaseManager, AMissingProductIsLoadedOnceAndRecheckedAfterTheLoad) {
    {
        // The load does not bring the tier: nothing further happens.
        Rig rig;
        rig.store.productsAnswer = std::vector<TipProduct>{product(kBundle, 5)};
        await(rig.manager->purchase(SupportTipTier::ten));
        // One request and no more: a tier that is still missing after the load does not start
        // another.
        EXPECT_EQ(rig.store.requestedIDs.size(), 1u);
        EXPECT_TRUE(rig.store.journal.isEmpty());
        // The load did find a product, so it leaves no message, and the purchase adds none of its
        // own.
        EXPECT_FALSE(rig.manager->message());
    }
    {
        // The load brings it: the purchase goes on.
        Rig rig;
        rig.store.productsAnswer = allProducts();
        rig.store.purchaseAnswer = TipPurchaseResult{TipPurchaseResult::Kind::userCancelled, std::nullopt};
        await(rig.manager->purchase(SupportTipTier::oneHundred));
        EXPECT_EQ(rig.store.journal.join('|'), "purchase app.halvane.mac.tip.100");
    }
    {
        // Another purchase started during the forced load: this one gives way.
        Rig rig;
        // Only five is known at first. Buying ten must therefore load again, and that load has to
        // be forced, because an unforced one does nothing once there are products.
        rig.store.productsAnswer = std::vector<TipProduct>{product(kBundle, 5)};
        await(rig.manager->loadProducts(true));
        rig.store.productsAnswer = allProducts();
        rig.store.holdProducts = true;
        // This purchase now waits for the held load and has not claimed the manager yet, which
        // leaves room for the next one to start.
        auto waiting = rig.manager->purchase(SupportTipTier::ten);
        rig.store.holdPurchase = true;
        rig.store.purchaseAnswer = TipPurchaseResult{TipPurchaseResult::Kind::pending, std::nullopt};
        // Five is already known, so this purchase needs no load and reaches the store at once.
        auto other = rig.manager->purchase(SupportTipTier::five);
        EXPECT_EQ(rig.manager->purchasingTier(), SupportTipTier::five);
        rig.store.productsLatch.open();
        // The load has brought ten, but the waiting purchase looks again, finds another one
        // running and ends without asking the store.
        await(std::move(waiting));
        EXPECT_EQ(rig.store.journal.join('|'), "purchase app.halvane.mac.tip.5");
        rig.store.purchaseLatch.open();
        await(std::move(other));
        // Giving way is final: the purchase of ten is not taken up again once the other has ended.
        EXPECT_EQ(rig.store.journal.join('|'), "purchase app.halvane.mac.tip.5");
        EXPECT_FALSE(rig.manager->purchasingTier());
    }
}

TEST(SupportPurchaseManager, ListenerFinishesOnlyVerifiedTipTransactions) {
    Rig rig;
    rig.manager->setMessage(QStringLiteral("unchanged"));
    // The first report is a verified tip of this bundle. The others each miss one condition: not
    // verified, not a tip identifier, another bundle. Only the first may be finished.
    rig.store.report(VerifiedTipTransaction{TipTransaction{product(kBundle, 25).id, 1}, true});
    rig.store.report(VerifiedTipTransaction{TipTransaction{product(kBundle, 25).id, 2}, false});
    rig.store.report(VerifiedTipTransaction{TipTransaction{QStringLiteral("app.halvane.mac.pro"), 3}, true});
    rig.store.report(
        VerifiedTipTransaction{TipTransaction{product(QStringLiteral("app.other"), 5).id, 4}, true});
    EXPECT_EQ(rig.store.journal.join('|'), "finish 1|finished 1");
    EXPECT_EQ(rig.manager->message(), QStringLiteral("unchanged"));
    // No products were loaded, so the listener recognises a tip by its identifier alone. It also
    // works without showing thanks, as the message above is unchanged.
    EXPECT_TRUE(rig.manager->productsByTier().empty());

    // The store outlives the manager here. A handler left behind would let a later report call
    // into a destroyed object.
    rig.manager.reset();
    EXPECT_FALSE(rig.store.handler) << "the listener ends with the manager";
}
