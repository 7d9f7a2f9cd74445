#pragma once

#include "HLVPrototype/Core/SettingValueTypes.h"

#include <QString>

namespace hlv {

// Display titles of setting values, shown as they are.
QString title(ShortcutChoice choice);
QString title(OverlayPosition position);
QString title(HistoryRetention retention);
QString title(SmartRefinementRoutingMode mode);

// The shortcut presets the settings offer, in menu order.
const std::vector<ShortcutChoice>& availableShortcutChoices();

} // namespace hlv
