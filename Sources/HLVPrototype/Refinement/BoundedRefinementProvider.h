#pragma once

#include "HLVPrototype/Refinement/RefinementProvider.h"

#include <vector>

namespace hlv {

// Hands a long text to its base provider in pieces of at most `maxWordsPerPiece` words, one
// after another, so a model never sees more than that and a failed piece costs only its own
// punctuation.
class BoundedRefinementProvider final : public RefinementProvider {
public:
    static constexpr int maxWordsPerPiece = 40;

    struct Piece {
        // Input between the previous piece's last word and this piece's first word.
        QString separator;
        // This piece's first word through its last word (through the end of the input for the last piece).
        QString text;
        bool operator==(const Piece&) const = default;
    };

    explicit BoundedRefinementProvider(RefinementProviderPtr base) : m_base(std::move(base)) {}

    const RefinementProviderPtr& base() const { return m_base; }
    // Reports the base provider's identifier; this wrapper has none of its own.
    QString providerID() const override;
    QCoro::Task<QString> refine(QString text, std::stop_token stop = {}) override;

    // Joining separator and text of every piece in order gives the input back exactly.
    static std::vector<Piece> pieces(const QString& text);

private:
    RefinementProviderPtr m_base;
};

} // namespace hlv
