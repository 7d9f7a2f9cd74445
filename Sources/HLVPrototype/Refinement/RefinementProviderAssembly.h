#pragma once

#include "HLVPrototype/Refinement/RefinementProvider.h"
#include "HLVPrototype/Core/SmartLocalModel.h"
#include "HLVPrototype/Core/SettingValueTypes.h"

#include <functional>

namespace hlv {

class DominantLanguageRecognizer;

// Puts together the refinement provider for one recording from the Smart formatting settings.
// The dictation-language settings play no part in the choice.
class RefinementProviderAssembly {
public:
    struct Settings {
        bool smartFormatting = false;
        SmartRefinementRoutingMode routing = SmartRefinementRoutingMode::automaticByLanguage;
        SmartLocalModel smartLocalModel = SmartLocalModel::gemma4E2B;
    };

    static inline const QString disabledProviderID = QStringLiteral("disabled");
    static inline const QString automaticRoutingProviderID = QStringLiteral("automatic-language-routing-v1");

    // Makes a new local-language-model provider (without prewarming) for a recording.
    using LocalModelProviderFactory = std::function<RefinementProviderPtr(SmartLocalModel)>;

    // `sage` is the one SAGE provider shared by every recording; `sageIsReady` is asked at the
    // moment each provider is put together.
    RefinementProviderAssembly(LocalModelProviderFactory makeLocalModelProvider, RefinementProviderPtr sage,
                               std::function<bool()> sageIsReady,
                               std::shared_ptr<const DominantLanguageRecognizer> recognizer);

    RefinementProviderPtr make(const Settings& settings) const;

private:
    LocalModelProviderFactory m_makeLocalModelProvider;
    RefinementProviderPtr m_sage;
    std::function<bool()> m_sageIsReady;
    std::shared_ptr<const DominantLanguageRecognizer> m_recognizer;
};

} // namespace hlv
