#pragma once

#include "HLVPrototype/Refinement/RefinementProvider.h"
#include "HLVPrototype/Refinement/TextLanguageRouter.h"

namespace hlv {

// Sends each text to the provider that suits its script; English falls back to the
// multilingual slot. Never throws: without a provider, or when it fails, the text comes back
// unchanged.
class AutomaticLanguageRefinementProvider final : public RefinementProvider {
public:
    AutomaticLanguageRefinementProvider(
        QString providerID, RefinementProviderPtr russian, RefinementProviderPtr english,
        RefinementProviderPtr multilingual,
        std::shared_ptr<const DominantLanguageRecognizer> recognizer);

    QString providerID() const override { return m_providerID; }
    QCoro::Task<QString> refine(QString text, std::stop_token stop = {}) override;

    // The slot for a classification, or null when none applies.
    RefinementProviderPtr providerFor(RefinementLanguage language) const;

    const RefinementProviderPtr& russian() const { return m_russian; }
    const RefinementProviderPtr& english() const { return m_english; }
    const RefinementProviderPtr& multilingual() const { return m_multilingual; }

private:
    QString m_providerID;
    RefinementProviderPtr m_russian;
    RefinementProviderPtr m_english;
    RefinementProviderPtr m_multilingual;
    std::shared_ptr<const DominantLanguageRecognizer> m_recognizer;
};

} // namespace hlv
