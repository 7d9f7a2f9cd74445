#pragma once

#include "HLVPrototype/Core/SmartLocalModel.h"
#include "HLVPrototype/Core/SettingValueTypes.h"

#include <QString>

#include <optional>
#include <vector>

namespace hlv {

// The model suggested for the user's language profile.
struct SmartModelRecommendation {
    QString title;
    QString detail;
    std::optional<SmartLocalModel> model; // none: the SAGE model

    static SmartModelRecommendation forProfile(DictationLanguageMode mode, DictationLanguage singleLanguage,
                                               const std::vector<DictationLanguage>& selectedLanguages);
    bool operator==(const SmartModelRecommendation&) const = default;
};

} // namespace hlv
