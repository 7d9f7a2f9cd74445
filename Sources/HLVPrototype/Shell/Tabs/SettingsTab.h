#pragma once

#include "HLVPrototype/Core/SettingValueTypes.h"

#include <QString>

namespace hlv {

// The tabs of the settings window, in the order of its header.
enum class SettingsTab {
    general,
    languages,
    speechModels,
    vocabulary,
    history,
    permissions,
    support,
    credits
};
template <> struct RawValues<SettingsTab> {
    static constexpr std::pair<SettingsTab, const char*> table[] = {
        {SettingsTab::general, "general"},           {SettingsTab::languages, "languages"},
        {SettingsTab::speechModels, "speechModels"}, {SettingsTab::vocabulary, "vocabulary"},
        {SettingsTab::history, "history"},           {SettingsTab::permissions, "permissions"},
        {SettingsTab::support, "support"},           {SettingsTab::credits, "credits"},
    };
};

QString title(SettingsTab tab);
// The symbol's name; the view draws a matching themed icon.
QString systemImage(SettingsTab tab);

} // namespace hlv
