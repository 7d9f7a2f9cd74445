#pragma once

#include "HLVPlatform/Keyboard/KeyboardEvent.h"
#include "HLVPrototype/Core/ShortcutConfiguration.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace hlv {

// Records the dictation shortcut from the keys the user presses: every press becomes a proposal
// that the shortcut policy must leave unchanged, and the same accepted shortcut pressed and
// released three times in a row is saved. Main thread only.
class ShortcutRecorderModel {
public:
    using Save = std::function<void(const ShortcutConfiguration&)>;
    using Dismiss = std::function<void()>;

    static constexpr std::uint64_t recordedModifiers = shortcutModifierMask;
    static constexpr std::uint16_t escapeKeyCode = 53;
    static constexpr int confirmationsNeeded = 3;

    ShortcutRecorderModel(HLVDistributionChannel channel, Save onSave, Dismiss dismiss);

    // One key down, key up or modifier change.
    void handle(const KeyboardEvent& event);

    QString displayTitle() const;
    QString helpText() const;
    int confirmations() const { return m_confirmations; }
    bool isFinished() const { return m_finished; }
    const std::optional<ShortcutConfiguration>& candidate() const { return m_candidate; }

    // The key's label in a shortcut title.
    static QString label(const KeyboardEvent& event);

    static constexpr const char* defaultHelp =
        "Right Ctrl, Alt, and Ctrl work alone. Super and Shift must be "
        "combined with another modifier or a key. Press Esc to cancel.";
    static constexpr const char* typingKeyRefusal = "A single typing key would also type in your current "
                                                    "app. Use Right Ctrl, Alt, Ctrl, or add a modifier.";
    static constexpr const char* modifierRefusalSuffix =
        " was detected. Super and Shift cannot be used alone because normal typing and the desktop use "
        "them constantly. "
        "Use Right Ctrl, Alt, Ctrl, or hold two modifiers together.";

private:
    void recordKey(const KeyboardEvent& event);
    void recordChord(const KeyboardEvent& event);
    void refuseChord(const ShortcutConfiguration& proposal);
    void confirm(const ShortcutConfiguration& configuration);
    bool accepts(const ShortcutConfiguration& proposal) const;
    void dismiss();

    HLVDistributionChannel m_channel;
    Save m_onSave;
    Dismiss m_dismiss;

    std::optional<ShortcutConfiguration> m_candidate;
    std::optional<ShortcutConfiguration> m_confirmedCandidate;
    std::optional<ShortcutConfiguration> m_detectedConfiguration;
    int m_confirmations = 0;
    bool m_keyIsHeld = false;
    bool m_ignoreModifiersUntilClear = false;
    std::uint64_t m_modifierChordFlags = 0;
    std::optional<QString> m_validationMessage;
    // A chord whose modifiers so far the policy refuses: judged only when it is released, so a
    // chord that begins with Command or Shift can still grow into an accepted one.
    std::optional<ShortcutConfiguration> m_refusedChord;
    // The recorded modifiers down after the last event.
    std::uint64_t m_heldModifiers = 0;
    bool m_finished = false;
};

} // namespace hlv
