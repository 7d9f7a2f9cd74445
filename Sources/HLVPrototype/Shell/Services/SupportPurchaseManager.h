#pragma once

#include "HLVPrototype/Shell/Services/SupportTipTier.h"
#include "HLVPrototype/Shell/Services/TipStore.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <map>
#include <optional>

namespace hlv {

class Scheduler;

// Loads the tip products, runs one purchase at a time, finishes the verified tip transactions and
// publishes what the tip screen shows. Nothing of it is stored. Main thread only.
class SupportPurchaseManager : public QObject {
    Q_OBJECT
public:
    // Try Again shows the loading state at least this long: a store that answers at once (this
    // build's answers before anything is drawn) still shows the user that it was asked.
    static constexpr std::chrono::milliseconds tryAgainShownAtLeast{600};

    // Starts listening to the store's transactions at once.
    SupportPurchaseManager(TipStore& store, QString bundleIdentifier, Scheduler& scheduler,
                           QObject* parent = nullptr);
    ~SupportPurchaseManager() override;

    const std::map<SupportTipTier, TipProduct>& productsByTier() const { return m_productsByTier; }
    bool isLoading() const { return m_isLoading; }
    std::optional<SupportTipTier> purchasingTier() const { return m_purchasingTier; }
    const std::optional<QString>& message() const { return m_message; }
    void setMessage(const std::optional<QString>& message);

    // Unforced: only when nothing is loaded yet. Never overlaps a running load.
    QCoro::Task<void> loadProducts(bool force);
    // The user's Try Again: a forced load, loading for at least tryAgainShownAtLeast.
    QCoro::Task<void> tryAgain();
    // Ignored while another purchase runs.
    QCoro::Task<void> purchase(SupportTipTier tier);
    // The store's price, or "$" and the amount when the product is not loaded.
    QString displayPrice(SupportTipTier tier) const;

    static constexpr const char* unavailableMessage =
        "Support options are temporarily unavailable. Dictation remains fully available.";
    static constexpr const char* thankYouMessage = "Thank you for supporting private, local dictation.";
    static constexpr const char* unverifiedMessage =
        "The store could not verify this purchase. The tip was not completed.";
    static constexpr const char* pendingMessage = "This tip is pending approval in the store.";
    static constexpr const char* failedMessage =
        "The store did not complete this tip. Please try again later.";

Q_SIGNALS:
    // After any published value changed.
    void changed();

private:
    QCoro::Task<void> load(bool force, std::chrono::milliseconds shownAtLeast);
    QCoro::Task<void> purchaseProduct(TipProduct product, SupportTipTier tier);
    QCoro::Task<void> handleTransaction(VerifiedTipTransaction update);
    void setLoading(bool loading);
    void setPurchasingTier(std::optional<SupportTipTier> tier);

    TipStore& m_store;
    QString m_bundleIdentifier;
    Scheduler& m_scheduler;
    std::map<SupportTipTier, TipProduct> m_productsByTier;
    bool m_isLoading = false;
    std::optional<SupportTipTier> m_purchasingTier;
    std::optional<QString> m_message;
};

} // namespace hlv
