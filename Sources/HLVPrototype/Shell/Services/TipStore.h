#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace hlv {

// One product the store offers.
struct TipProduct {
    QString id;
    bool consumable = false;
    QString displayPrice; // the store's localised price text
};

// A bought product, to be finished once its tip is delivered.
struct TipTransaction {
    QString productID;
    quint64 id = 0;
};

// A transaction with the outcome of the store's signature check.
struct VerifiedTipTransaction {
    TipTransaction transaction;
    bool verified = false;
};

struct TipPurchaseResult {
    enum class Kind { success, userCancelled, pending, other };
    Kind kind = Kind::other;
    std::optional<VerifiedTipTransaction> transaction; // with `success`
};

// The store that sells the tips. Every call runs and resumes on the main thread.
class TipStore {
public:
    using TransactionHandler = std::function<QCoro::Task<void>(VerifiedTipTransaction)>;
    virtual ~TipStore() = default;

    // The products found among `ids`, at most one each, in any order; nothing when the store
    // cannot be asked.
    virtual QCoro::Task<std::optional<std::vector<TipProduct>>> products(QStringList ids) = 0;
    // The outcome once the purchase has ended; nothing when it failed.
    virtual QCoro::Task<std::optional<TipPurchaseResult>> purchase(TipProduct product) = 0;
    virtual QCoro::Task<void> finish(TipTransaction transaction) = 0;
    // Transactions the store reports while the app runs; each one is handled to its end before
    // the next. An empty handler stops the reports.
    virtual void setTransactionHandler(TransactionHandler handler) = 0;
};

// Linux desktops have no store that sells these tips: nothing can be loaded or bought.
class UnavailableTipStore final : public TipStore {
public:
    QCoro::Task<std::optional<std::vector<TipProduct>>> products(QStringList ids) override;
    QCoro::Task<std::optional<TipPurchaseResult>> purchase(TipProduct product) override;
    QCoro::Task<void> finish(TipTransaction transaction) override;
    void setTransactionHandler(TransactionHandler) override {}
};

} // namespace hlv
