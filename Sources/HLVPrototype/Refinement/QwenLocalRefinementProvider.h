#pragma once

#include "HLVPlatform/Concurrency/SerialQueue.h"
#include "HLVPrototype/Refinement/RefinementProvider.h"
#include "HLVPrototype/Core/SmartLocalModel.h"

#include <QString>
#include <QStringList>

#include <exception>
#include <variant>

namespace hlv {

class QwenServerPool;

// Punctuates and capitalises a recognised piece with the selected local language model: one
// chat request to the model's warm server, the answer cleaned, only its punctuation and case
// projected onto the recognised words, and the result accepted only when plausible. It never
// waits for a server that is still loading: until it is ready every call fails at once.
class QwenLocalRefinementProvider final : public RefinementProvider {
public:
    // With `prewarm` the model is activated in the pool (its server starts loading). The pool
    // must outlive the provider.
    QwenLocalRefinementProvider(QwenServerPool& pool, SmartLocalModel model, bool prewarm);

    QString providerID() const override { return m_providerID; }
    // Runs on the provider's own queue; the caller is suspended meanwhile. Throws
    // HLVError::smartModelMissing, HLVError::smartRefinementFailed, or the JSON parser's error.
    QCoro::Task<QString> refine(QString text, std::stop_token stop = {}) override;

    static bool isSafe(const QString& original, const QString& candidate);
    static QStringList numbers(const QString& text);
    static QStringList serverArguments(const QString& modelPath, const QString& socketPath,
                                       const QString& apiKeyFile);

    // Plausibility bounds of the candidate's length against the recognised text's.
    static constexpr double kMinimumLengthRatio = 0.6;
    static constexpr double kMaximumLengthRatio = 1.6;

private:
    using Outcome = std::variant<QString, std::exception_ptr>;
    Outcome run(const QString& text) const;

    QwenServerPool& m_pool;
    QString m_providerID;
    SmartLocalModel m_model;
    SerialQueue m_queue;
};

} // namespace hlv
