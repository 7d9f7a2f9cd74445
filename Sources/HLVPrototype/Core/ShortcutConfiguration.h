#pragma once

#include "HLVPlatform/Keyboard/KeyboardEvent.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace hlv {

// Device-independent keyboard modifier bits, as stored in shortcut values: the same bits the
// keyboard layer reports.
namespace ModifierFlags = KeyModifier;
inline constexpr std::uint64_t shortcutModifierMask = 0x9E0000;

inline constexpr const char* hlvShortcutDidChange = "HLV.ShortcutDidChange";

enum class HLVDistributionChannel { direct, appStore };

// The keyboard gesture that starts and stops dictation.
struct ShortcutConfiguration {
    enum class Kind { key, modifiersOnly, doubleTapModifier, capsLock, disabled };

    Kind kind = Kind::disabled;
    std::uint16_t keyCode = 0;
    std::uint64_t modifierRawValue = 0;
    QString keyLabel;

    bool operator==(const ShortcutConfiguration& other) const = default;

    QString title() const;

    // Compact JSON with the keys "kind", "keyCode", "modifierRawValue", "keyLabel" in that order.
    QByteArray toJson() const;
    // Nothing when a key is missing, a value has the wrong type or range, or "kind" is unknown.
    static std::optional<ShortcutConfiguration> fromJson(const QByteArray& json, QString* error = nullptr);

    static QString rawValue(Kind kind);
    static std::optional<Kind> kindFromRawValue(const QString& raw);

    // The canonical values.
    static ShortcutConfiguration fnHeld();
    static ShortcutConfiguration optionDoubleTap();
    static ShortcutConfiguration capsLockKey();
    static ShortcutConfiguration noShortcut();
    static ShortcutConfiguration commandShiftD();
};

// Turns any stored or recorded shortcut into one the distribution channel supports.
struct ShortcutDistributionPolicy {
    static ShortcutConfiguration sanitize(const ShortcutConfiguration& value, HLVDistributionChannel channel);
};

} // namespace hlv
