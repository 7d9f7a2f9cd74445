#include "FakeTipStore.h"
#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVPrototype/Shell/Services/SupportPurchaseManager.h"
#include "HLVPrototype/Shell/Tabs/Support/SupportView.h"
#include "TabPicture.h"
#include "TestSupport/TestHelpers.h"

#include <QAction>
#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace hlv;
using namespace hlv::test;

namespace {

const QString kBundle = QStringLiteral("app.halvane.mac");

// For 10 this gives the identifier "app.halvane.mac.tip.10" and the price "$10.00". The cents tell
// a price from the store apart from the plain amount that an item shows without a product.
TipProduct product(int amount) {
    return TipProduct{kBundle + QStringLiteral(".tip.%1").arg(amount), true,
                      QStringLiteral("$%1.00").arg(amount)};
}

// Members are built in this order and destroyed in reverse: the store and scheduler exist before
// the manager that is built on them, and the manager before the view. Reordering them would hand
// over objects that are not constructed yet.
struct ViewRig {
    FakeTipStore store;
    VirtualScheduler scheduler;
    SupportPurchaseManager manager{store, kBundle, scheduler};
    SupportView view{manager, QStringLiteral("Halvane")};

    ViewRig() { view.resize(720, 420); }

    // isVisibleTo asks whether the widget would show if the view did, so a hidden parent in
    // between counts as hidden too. An unknown name fails the test and gives false, which alone
    // would let an EXPECT_FALSE pass.
    bool visible(const char* name) const {
        auto* widget = view.findChild<QWidget*>(QLatin1String(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget && widget->isVisibleTo(&view);
    }
    // isEnabled is also false when a parent is disabled, so it does not matter at which level the
    // view disables a button. The name has to exist in the view.
    bool enabled(const char* name) const {
        return view.findChild<QWidget*>(QLatin1String(name))->isEnabled();
    }
    // The entries for the further amounts are actions, not widgets, so the two lookups above
    // cannot find them.
    QAction* item(int amount) const {
        return view.findChild<QAction*>(QStringLiteral("tipItem.%1").arg(amount));
    }
    QString text(const char* name) const { return view.findChild<QLabel*>(QLatin1String(name))->text(); }

    void savePicture(const char* name) { savePicture(view, name); }
    // Static, so that a test which builds its own view around another store can save pictures as
    // well.
    static void savePicture(QWidget& view, const char* name) {
        saveTabPicture(view, QString::fromLatin1(name));
    }
};

} // namespace

TEST(SupportView, OpeningLoadsOnceAndShowsTheLoadingRowUntilTheStoreAnswers) {
    ViewRig rig;
    // Showing the view sends the request, so the hold has to be in place before show().
    rig.store.holdProducts = true;
    rig.view.show();
    EXPECT_EQ(rig.store.requestedIDs.size(), 1u);
    EXPECT_TRUE(rig.visible("loadingRow"));
    EXPECT_FALSE(rig.visible("tipOffer"));
    EXPECT_FALSE(rig.visible("tryAgainButton"));
    EXPECT_FALSE(rig.visible("messageBanner"));

    // The store cannot be reached: disabled offer, the unavailable banner and "Try Again".
    rig.store.productsLatch.open();
    // No virtual time has passed here: the row of the first load goes as soon as the answer is in.
    // After Try Again it stays for a least time.
    EXPECT_FALSE(rig.visible("loadingRow"));
    EXPECT_TRUE(rig.visible("tipOffer"));
    EXPECT_FALSE(rig.enabled("tipButton.5"));
    EXPECT_FALSE(rig.enabled("moreAmounts"));
    EXPECT_TRUE(rig.visible("tryAgainButton"));
    EXPECT_TRUE(rig.visible("messageBanner"));
    EXPECT_EQ(rig.text("messageText"), SupportPurchaseManager::unavailableMessage);
    EXPECT_EQ(rig.text("messageSymbol"), "\u2139");
    rig.savePicture("support-unavailable");

    // Try again, with products this time.
    rig.store.holdProducts = false;
    // There is no product for 100 in this list; the checks of the items below depend on that gap.
    rig.store.productsAnswer =
        std::vector<TipProduct>{product(5), product(10), product(25), product(50), product(250)};
    rig.view.findChild<QPushButton*>(QStringLiteral("tryAgainButton"))->click();
    EXPECT_EQ(rig.store.requestedIDs.size(), 2u);
    // The store answers at once now, yet the row stays until the least time has passed on the
    // scheduler.
    EXPECT_TRUE(rig.visible("loadingRow"));
    rig.scheduler.advance(SupportPurchaseManager::tryAgainShownAtLeast);
    EXPECT_FALSE(rig.visible("loadingRow"));
    EXPECT_FALSE(rig.visible("messageBanner"));
    EXPECT_FALSE(rig.visible("tryAgainButton"));
    EXPECT_TRUE(rig.enabled("tipButton.25"));
    EXPECT_TRUE(rig.enabled("moreAmounts"));
    EXPECT_TRUE(rig.item(50)->isEnabled());
    EXPECT_FALSE(rig.item(100)->isEnabled()) << "its product is missing";
    // An item without a product falls back to the bare amount, "Tip $100", while one with a
    // product shows the store's price, "Tip $250.00".
    EXPECT_EQ(rig.item(100)->text(), "Tip $100");
    EXPECT_EQ(rig.item(250)->text(), "Tip $250.00");
    rig.savePicture("support-offer");

    // Showing the tab again loads nothing more.
    rig.view.hide();
    rig.view.show();
    EXPECT_EQ(rig.store.requestedIDs.size(), 2u);
}

// This build's store sells nothing: the tab says that support options are unavailable, shows the
// amounts disabled and offers to try again. Try Again shows that it asks (the loading row, and a
// log line), although this store answers before anything is drawn, and then what it found: the
// same again.
TEST(SupportView, WithoutAStoreSupportOptionsAreUnavailableAndTryAgainAsksAgain) {
    UnavailableTipStore store;
    VirtualScheduler scheduler;
    SupportPurchaseManager manager{store, kBundle, scheduler};
    SupportView view{manager, QStringLiteral("Halvane")};
    view.resize(720, 420);
    view.show();
    // The same check as ViewRig::visible, for a view that is not part of a rig because its store
    // is a different one.
    auto visible = [&](const char* name) {
        auto* widget = view.findChild<QWidget*>(QLatin1String(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget && widget->isVisibleTo(&view);
    };
    // Run before and after Try Again, to show that the second answer leaves the tab exactly as the
    // first did.
    auto expectUnavailable = [&] {
        EXPECT_FALSE(visible("loadingRow"));
        for (const char* name : {"tipOffer", "messageBanner", "tryAgainButton", "paymentFooter"})
            EXPECT_TRUE(visible(name)) << name;
        EXPECT_EQ(view.findChild<QLabel*>(QStringLiteral("messageText"))->text(),
                  SupportPurchaseManager::unavailableMessage);
        for (const char* name : {"tipButton.5", "tipButton.10", "tipButton.25", "moreAmounts"})
            EXPECT_FALSE(view.findChild<QWidget*>(QLatin1String(name))->isEnabled()) << name;
    };
    // The message marks the end of the first load. Without this wait the checks below could run
    // while the view is still loading.
    ASSERT_TRUE(test::pumpUntil([&] { return manager.message().has_value(); }, 1000));
    expectUnavailable();
    ViewRig::savePicture(view, "support");

    QStringList records;
    // Installed after the first load, so the records start with the forced request. The sink holds
    // a reference to the local list and has to be removed before the test ends; the checks up to
    // that point are EXPECTs, which do not leave the test early.
    Log::setSinkForTesting([&](const QString& category, QtMsgType, const QString& record) {
        if (category == QLatin1String("support"))
            records << record;
    });
    view.findChild<QPushButton*>(QStringLiteral("tryAgainButton"))->click();
    EXPECT_TRUE(visible("loadingRow"));
    for (const char* name : {"tipOffer", "messageBanner", "tryAgainButton"})
        EXPECT_FALSE(visible(name)) << name;
    EXPECT_TRUE(visible("paymentFooter"));
    // The record of what was found is still missing here: it follows once the least time is over.
    EXPECT_EQ(records, QStringList{QStringLiteral("event=tip_products_asked forced=true")});
    ViewRig::savePicture(view, "support-try-again");

    // One millisecond short of the least time the row is still there, and the next millisecond
    // ends it, so the limit itself counts as reached.
    scheduler.advance(SupportPurchaseManager::tryAgainShownAtLeast - std::chrono::milliseconds(1));
    EXPECT_TRUE(visible("loadingRow"));
    scheduler.advance(std::chrono::milliseconds(1));
    Log::setSinkForTesting(nullptr);
    expectUnavailable();
    EXPECT_EQ(records,
              (QStringList{QStringLiteral("event=tip_products_asked forced=true"),
                           QStringLiteral("event=tip_products_found store_answered=false products=0")}));
}

TEST(SupportView, PurchaseStates) {
    ViewRig rig;
    rig.store.productsAnswer = std::vector<TipProduct>{product(5), product(10), product(25), product(50)};
    rig.view.show();
    rig.store.holdPurchase = true;
    // The answer names the product of the button clicked below. It is set before the click and
    // held back, so that the state during the purchase can be looked at.
    rig.store.purchaseAnswer = TipPurchaseResult{
        TipPurchaseResult::Kind::success, VerifiedTipTransaction{TipTransaction{product(10).id, 3}, true}};
    rig.view.findChild<QPushButton*>(QStringLiteral("tipButton.10"))->click();
    for (const char* name : {"tipButton.5", "tipButton.10", "tipButton.25", "moreAmounts"})
        EXPECT_FALSE(rig.enabled(name)) << name;
    // Both buttons own a progress bar, and it shows just in the one being bought. The accessible
    // name keeps the price meanwhile.
    auto* buying = rig.view.findChild<QPushButton*>(QStringLiteral("tipButton.10"));
    auto* other = rig.view.findChild<QPushButton*>(QStringLiteral("tipButton.5"));
    EXPECT_TRUE(buying->findChild<QProgressBar*>()->isVisibleTo(&rig.view));
    EXPECT_FALSE(other->findChild<QProgressBar*>()->isVisibleTo(&rig.view));
    EXPECT_EQ(buying->accessibleName(), "Tip $10.00");

    rig.store.purchaseLatch.open();
    EXPECT_TRUE(rig.enabled("tipButton.10"));
    EXPECT_EQ(rig.text("messageText"), SupportPurchaseManager::thankYouMessage);
    EXPECT_EQ(rig.text("messageSymbol"), "\u2665");
    rig.savePicture("support-thanks");
    rig.view.findChild<QPushButton*>(QStringLiteral("dismissMessage"))->click();
    // Dismissing clears the message in the manager itself, not merely the banner in the view.
    EXPECT_FALSE(rig.manager.message());
    EXPECT_FALSE(rig.visible("messageBanner"));

    // A forced reload while products are shown keeps the offer in place.
    rig.store.holdProducts = true;
    // Unlike Try Again after a failed load, this reload has products to go on showing, so no
    // loading row replaces them.
    rig.manager.loadProducts(true);
    EXPECT_TRUE(rig.visible("tipOffer"));
    EXPECT_FALSE(rig.visible("loadingRow"));
    // Lets the held request finish while the rig still exists.
    rig.store.productsLatch.open();
}
