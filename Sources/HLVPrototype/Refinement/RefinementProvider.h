#pragma once

#include <QCoroTask>
#include <QString>

#include <memory>
#include <stop_token>

namespace hlv {

// Turns recognised text into the same words with punctuation and capitalisation.
// `refine` runs in the caller's task on the caller's thread and reports failure by throwing
// (HLVError, or CancellationError once `stop` was requested where the provider checks it).
class RefinementProvider {
public:
    virtual ~RefinementProvider() = default;
    virtual QString providerID() const = 0;
    virtual QCoro::Task<QString> refine(QString text, std::stop_token stop = {}) = 0;
};

using RefinementProviderPtr = std::shared_ptr<RefinementProvider>;

// Changes nothing.
class DisabledRefinementProvider final : public RefinementProvider {
public:
    explicit DisabledRefinementProvider(QString providerID = QStringLiteral("disabled"))
        : m_providerID(std::move(providerID)) {}
    QString providerID() const override { return m_providerID; }
    QCoro::Task<QString> refine(QString text, std::stop_token stop = {}) override;

private:
    QString m_providerID;
};

} // namespace hlv
