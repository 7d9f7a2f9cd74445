/*
 * Classifies a text by language, picks one of three provider slots for the result and awaits that
 * provider's answer. The recognizer is dereferenced for every text, so it must not be null, while
 * the provider slots may be.
 */
#include "HLVPrototype/Refinement/AutomaticLanguageRefinementProvider.h"

namespace hlv {

AutomaticLanguageRefinementProvider::AutomaticLanguageRefinementProvider(
    QString providerID, RefinementProviderPtr russian, RefinementProviderPtr english,
    RefinementProviderPtr multilingual, std::shared_ptr<const DominantLanguageRecognizer> recognizer)
    : m_providerID(std::move(providerID)), m_russian(std::move(russian)), m_english(std::move(english)),
      m_multilingual(std::move(multilingual)), m_recognizer(std::move(recognizer)) {}

RefinementProviderPtr AutomaticLanguageRefinementProvider::providerFor(RefinementLanguage language) const {
    switch (language) {
    case RefinementLanguage::russian:
        return m_russian;
    case RefinementLanguage::english:
        // Only English has a second choice. An empty Russian slot gives null even when the
        // multilingual one is filled.
        return m_english ? m_english : m_multilingual;
    case RefinementLanguage::mixed:
        return m_multilingual;
    case RefinementLanguage::none:
        return nullptr;
    }
    // Reached only by a value outside the enumerators.
    return nullptr;
}

QCoro::Task<QString> AutomaticLanguageRefinementProvider::refine(QString text, std::stop_token stop) {
    const RefinementProviderPtr chosen = providerFor(TextLanguageRouter::classify(text, *m_recognizer));
    if (!chosen)
        co_return text;
    try {
        // Passes a copy, because the text is still needed below if the awaited task throws.
        co_return co_await chosen->refine(text, stop);
    } catch (...) {
        // A failed or cancelled refinement keeps the recognised text.
    }
    co_return text;
}

} // namespace hlv
