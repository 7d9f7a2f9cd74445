/*
 * Answers product requests and purchases with no value, without suspending, which
 * SupportPurchaseManager shows as its unavailable and failed messages.
 */
#include "HLVPrototype/Shell/Services/TipStore.h"

namespace hlv {

QCoro::Task<std::optional<std::vector<TipProduct>>> UnavailableTipStore::products(QStringList) {
    co_return std::nullopt;
}

QCoro::Task<std::optional<TipPurchaseResult>> UnavailableTipStore::purchase(TipProduct) {
    co_return std::nullopt;
}

QCoro::Task<void> UnavailableTipStore::finish(TipTransaction) {
    co_return;
}

} // namespace hlv
