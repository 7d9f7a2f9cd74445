/*
 * Loads tip products into a map by tier, buys one at a time and finishes verified transactions,
 * both those a purchase returns and those the store reports by itself. loadProducts() and
 * tryAgain() share load(), and purchase() forces a load when its tier is missing. Flags set before
 * the first suspension keep loads and purchases from overlapping. Code that touches members after
 * a wait checks a QPointer first, because the manager may be destroyed meanwhile. Results are
 * written to the members first and published by one closing changed().
 */
#include "HLVPrototype/Shell/Services/SupportPurchaseManager.h"

#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Scheduling/Scheduler.h"

#include <QPointer>

namespace hlv {

namespace {

// A coroutine of its own whose parameters live in its frame: the handler that starts it may be
// replaced while it waits.
QCoro::Task<void> deliver(QPointer<SupportPurchaseManager> manager, VerifiedTipTransaction update,
                          QCoro::Task<void> (SupportPurchaseManager::*handle)(VerifiedTipTransaction)) {
    // Null once the manager is gone: the update is then dropped without being finished.
    if (manager)
        co_await (manager.data()->*handle)(std::move(update));
}

} // namespace

SupportPurchaseManager::SupportPurchaseManager(TipStore& store, QString bundleIdentifier,
                                               Scheduler& scheduler, QObject* parent)
    : QObject(parent), m_store(store), m_bundleIdentifier(std::move(bundleIdentifier)),
      m_scheduler(scheduler) {
    // The handler holds a guarded pointer, not `this`, because the store may still own a copy when
    // the manager is destroyed.
    QPointer<SupportPurchaseManager> self(this);
    m_store.setTransactionHandler([self](VerifiedTipTransaction update) {
        return deliver(self, std::move(update), &SupportPurchaseManager::handleTransaction);
    });
}

SupportPurchaseManager::~SupportPurchaseManager() {
    // Needs the store alive, so the store must outlive the manager.
    m_store.setTransactionHandler({});
}

QCoro::Task<void> SupportPurchaseManager::handleTransaction(VerifiedTipTransaction update) {
    // An unverified transaction and one of another product stay unfinished.
    if (!update.verified || !SupportProductCatalog::tier(update.transaction.productID, m_bundleIdentifier))
        co_return;
    // Nothing of the manager is used after this wait, so no QPointer check is needed.
    co_await m_store.finish(update.transaction);
}

void SupportPurchaseManager::setMessage(const std::optional<QString>& message) {
    if (message == m_message)
        return;
    m_message = message;
    Q_EMIT changed();
}

// Emits even when the flag is unchanged: load() relies on this to publish the products and message
// it has just written.
void SupportPurchaseManager::setLoading(bool loading) {
    m_isLoading = loading;
    Q_EMIT changed();
}

void SupportPurchaseManager::setPurchasingTier(std::optional<SupportTipTier> tier) {
    m_purchasingTier = tier;
    Q_EMIT changed();
}

// Not a coroutine itself: it hands on the task of load(), with no minimum time for the loading
// state.
QCoro::Task<void> SupportPurchaseManager::loadProducts(bool force) {
    return load(force, std::chrono::milliseconds::zero());
}

QCoro::Task<void> SupportPurchaseManager::tryAgain() {
    return load(true, tryAgainShownAtLeast);
}

QCoro::Task<void> SupportPurchaseManager::load(bool force, std::chrono::milliseconds shownAtLeast) {
    // A call during a running load returns at once and does not wait for that load's products.
    if (m_isLoading)
        co_return;
    if (force) {
        setLoading(true);
        // Only a forced load clears the old message; an unforced one leaves it showing while it
        // asks.
        setMessage(std::nullopt);
    } else {
        if (!m_productsByTier.empty())
            co_return;
        setLoading(true);
    }
    Log::info("support", QStringLiteral("event=tip_products_asked forced=%1").arg(force ? "true" : "false"));
    const Scheduler::TimePoint asked = m_scheduler.now();
    QPointer<SupportPurchaseManager> self(this);
    const auto found = co_await m_store.products(SupportProductCatalog::productIDs(m_bundleIdentifier));
    // `this` may have been destroyed during the wait; only the local `self` can tell.
    if (!self)
        co_return;
    // What was found shows once the loading state has had its time.
    if (const Duration left = shownAtLeast - (m_scheduler.now() - asked); left > Duration::zero()) {
        // For Try Again's 600 ms: an answer after 150 ms waits 450 ms more, one after 700 ms
        // leaves -100 ms and shows at once. With a minimum of zero there is nothing left to wait.
        co_await m_scheduler.sleep(left);
        if (!self)
            co_return;
    }
    if (found) {
        std::map<SupportTipTier, TipProduct> products;
        // Products that are not consumable or whose identifier matches no tier are left out. Were
        // two to map to one tier, the later would win.
        for (const TipProduct& product : *found) {
            const auto tier = SupportProductCatalog::tier(product.id, m_bundleIdentifier);
            if (product.consumable && tier)
                products[*tier] = product;
        }
        // An answer replaces the whole map, even with an empty one. When the store cannot be
        // asked, the products loaded earlier stay.
        m_productsByTier = std::move(products);
        if (m_productsByTier.empty())
            m_message = QString::fromUtf8(unavailableMessage);
    } else {
        m_message = QString::fromUtf8(unavailableMessage);
    }
    Log::info("support", QStringLiteral("event=tip_products_found store_answered=%1 products=%2")
                             .arg(found ? "true" : "false")
                             .arg(m_productsByTier.size()));
    // The one signal for the products, the message and the ended loading state.
    setLoading(false);
}

QCoro::Task<void> SupportPurchaseManager::purchase(SupportTipTier tier) {
    if (m_purchasingTier)
        co_return;
    if (const auto found = m_productsByTier.find(tier); found != m_productsByTier.end()) {
        co_await purchaseProduct(found->second, tier);
        co_return;
    }
    QPointer<SupportPurchaseManager> self(this);
    // Its message, if any, tells the user why there is nothing to buy.
    co_await loadProducts(true);
    // Another purchase may have started while the products loaded.
    if (!self || m_purchasingTier)
        co_return;
    // Looked up again, since the load may have replaced the map. If the tier is still missing, no
    // purchase starts.
    if (const auto found = m_productsByTier.find(tier); found != m_productsByTier.end())
        co_await purchaseProduct(found->second, tier);
}

// Takes the product by value: the caller passes an entry of m_productsByTier, which a load during
// the purchase may replace.
QCoro::Task<void> SupportPurchaseManager::purchaseProduct(TipProduct product, SupportTipTier tier) {
    // Set before the first wait, so that a second purchase() sees it and returns.
    m_purchasingTier = tier;
    m_message.reset();
    Q_EMIT changed();
    QPointer<SupportPurchaseManager> self(this);
    const auto result = co_await m_store.purchase(product);
    if (!self)
        co_return;
    // The default outcome: it stays when the store returns nothing and for Kind::other.
    std::optional<QString> message = QString::fromUtf8(failedMessage);
    if (result) {
        switch (result->kind) {
        case TipPurchaseResult::Kind::success:
            if (result->transaction && result->transaction->verified) {
                // Finished before the thanks are shown; the tier stays marked as purchasing until
                // then. An unverified transaction is not finished.
                co_await m_store.finish(result->transaction->transaction);
                if (!self)
                    co_return;
                message = QString::fromUtf8(thankYouMessage);
            } else {
                message = QString::fromUtf8(unverifiedMessage);
            }
            break;
        case TipPurchaseResult::Kind::userCancelled:
            // A cancelled purchase shows no message at all.
            message.reset();
            break;
        case TipPurchaseResult::Kind::pending:
            message = QString::fromUtf8(pendingMessage);
            break;
        case TipPurchaseResult::Kind::other:
            break;
        }
    }
    // Written directly, not through setMessage(), so that the message and the end of the purchase
    // reach listeners in one signal.
    m_message = message;
    setPurchasingTier(std::nullopt);
}

QString SupportPurchaseManager::displayPrice(SupportTipTier tier) const {
    if (const auto found = m_productsByTier.find(tier); found != m_productsByTier.end())
        return found->second.displayPrice;
    // Built from the tier's number: `five` gives "$5".
    return QStringLiteral("$") + QString::number(rawValue(tier));
}

} // namespace hlv
