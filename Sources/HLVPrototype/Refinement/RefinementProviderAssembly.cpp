/*
 * Picks the provider chain for the given settings: a pass-through when formatting is off, the
 * bounded local model alone when that routing is selected, otherwise a language router over it and
 * SAGE. No result is cached, so each recording gets fresh wrappers, while the SAGE provider inside
 * them stays shared.
 */
#include "HLVPrototype/Refinement/RefinementProviderAssembly.h"

#include "HLVPrototype/Refinement/AutomaticLanguageRefinementProvider.h"
#include "HLVPrototype/Refinement/BoundedRefinementProvider.h"

namespace hlv {

RefinementProviderAssembly::RefinementProviderAssembly(LocalModelProviderFactory makeLocalModelProvider,
                                                       RefinementProviderPtr sage,
                                                       std::function<bool()> sageIsReady,
                                                       std::shared_ptr<const DominantLanguageRecognizer> recognizer)
    : m_makeLocalModelProvider(std::move(makeLocalModelProvider)), m_sage(std::move(sage)),
      m_sageIsReady(std::move(sageIsReady)), m_recognizer(std::move(recognizer)) {}

RefinementProviderPtr RefinementProviderAssembly::make(const Settings& settings) const {
    if (!settings.smartFormatting)
        return std::make_shared<DisabledRefinementProvider>(disabledProviderID);

    // Built before the routing is looked at, because both modes use it.
    auto multilingual =
        std::make_shared<BoundedRefinementProvider>(m_makeLocalModelProvider(settings.smartLocalModel));
    if (settings.routing == SmartRefinementRoutingMode::selectedMultilingualModel)
        return multilingual;

    // Stays null when SAGE is absent or not ready. The order of the test matters: calling an empty
    // std::function would throw.
    RefinementProviderPtr russian;
    if (m_sage && m_sageIsReady && m_sageIsReady())
        russian = std::make_shared<BoundedRefinementProvider>(m_sage);
    return std::make_shared<AutomaticLanguageRefinementProvider>(
        automaticRoutingProviderID, std::move(russian), nullptr, std::move(multilingual), m_recognizer);
}

} // namespace hlv
