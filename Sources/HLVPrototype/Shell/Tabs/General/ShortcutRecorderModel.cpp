/*
 * Turns a stream of key events into one saved shortcut. Key presses go through recordKey and are
 * confirmed on key up; modifier changes go through recordChord and are confirmed once the last
 * modifier is released. Both paths share the candidate and the confirmation count, and a refusal
 * clears both. After the save or a cancel the recorder is finished and ignores further events.
 */
#include "HLVPrototype/Shell/Tabs/General/ShortcutRecorderModel.h"

#include <utility>

namespace hlv {

namespace {

// Labels for keys named by code rather than by what they type. The arrows are not ASCII, which is
// why label() reads the texts as UTF-8.
constexpr std::pair<std::uint16_t, const char*> kKeyLabels[] = {
    {36, "Enter"},   {48, "Tab"},      {49, "Space"},   {51, "Backspace"}, {53, "Esc"},
    {115, "Home"},   {116, "Page Up"}, {117, "Delete"}, {119, "End"},      {121, "Page Down"},
    {123, "\u2190"}, {124, "\u2192"},  {125, "\u2193"}, {126, "\u2191"},
};

} // namespace

ShortcutRecorderModel::ShortcutRecorderModel(HLVDistributionChannel channel, Save onSave, Dismiss dismiss)
    : m_channel(channel), m_onSave(std::move(onSave)), m_dismiss(std::move(dismiss)) {}

// The table comes first, so the space bar reads "Space" and not a blank. A key outside it shows
// its characters in capitals, and one without characters shows its code: code 105 gives "Key 105".
QString ShortcutRecorderModel::label(const KeyboardEvent& event) {
    for (const auto& [code, text] : kKeyLabels)
        if (code == event.keyCode)
            return QString::fromUtf8(text);
    const QString characters = QString::fromStdString(event.characters);
    if (!characters.isEmpty())
        return characters.toUpper();
    return QStringLiteral("Key ") + QString::number(event.keyCode);
}

// The candidate stays set between presses, so its title remains while the user repeats it. The
// "detected" form shows when the latest proposal was refused and left no candidate.
QString ShortcutRecorderModel::displayTitle() const {
    if (m_candidate)
        return m_candidate->title();
    if (m_detectedConfiguration)
        return m_detectedConfiguration->title() + QStringLiteral(" detected");
    return QStringLiteral("Press and release your shortcut three times");
}

QString ShortcutRecorderModel::helpText() const {
    return m_validationMessage.value_or(QString::fromUtf8(defaultHelp));
}

void ShortcutRecorderModel::handle(const KeyboardEvent& event) {
    if (m_finished)
        return;
    switch (event.type) {
    case KeyboardEvent::keyDown:
        if (event.keyCode == escapeKeyCode) {
            dismiss();
            return;
        }
        if (!event.isAutoRepeat)
            recordKey(event);
        break;
    case KeyboardEvent::keyUp:
        if (m_keyIsHeld && m_candidate && m_candidate->kind == ShortcutConfiguration::Kind::key &&
            m_candidate->keyCode == event.keyCode) {
            // Only the release of the key that made the candidate counts. Modifiers may still be
            // down here, and the flag keeps their release from being recorded as a chord of its
            // own.
            m_keyIsHeld = false;
            m_ignoreModifiersUntilClear = true;
            confirm(*m_candidate);
        }
        break;
    case KeyboardEvent::flagsChanged:
        recordChord(event);
        break;
    }
    // Updated after the switch because recordChord compares the new flags with the previous ones.
    m_heldModifiers = event.modifierFlags & recordedModifiers;
}

bool ShortcutRecorderModel::accepts(const ShortcutConfiguration& proposal) const {
    return ShortcutDistributionPolicy::sanitize(proposal, m_channel) == proposal;
}

void ShortcutRecorderModel::recordKey(const KeyboardEvent& event) {
    const ShortcutConfiguration proposal{ShortcutConfiguration::Kind::key, event.keyCode,
                                         event.modifierFlags & recordedModifiers, label(event)};
    // The modifiers held became part of a key shortcut.
    m_refusedChord.reset();
    m_detectedConfiguration = proposal;
    if (accepts(proposal)) {
        m_validationMessage.reset();
        m_candidate = proposal;
        m_keyIsHeld = true;
        m_ignoreModifiersUntilClear = false;
    } else {
        // Without a candidate, releasing a modifier that was already down cannot confirm a chord
        // accepted before this key.
        m_candidate.reset();
        m_confirmations = 0;
        m_validationMessage = QString::fromUtf8(typingKeyRefusal);
    }
}

void ShortcutRecorderModel::recordChord(const KeyboardEvent& event) {
    if (m_keyIsHeld)
        return;
    const std::uint64_t flags = event.modifierFlags & recordedModifiers;
    // Caps Lock and the other flags are no press: nothing to record.
    if (flags == m_heldModifiers)
        return;
    if (m_ignoreModifiersUntilClear) {
        // After Ctrl+Shift+K, letting go of Shift still leaves Ctrl down and is skipped; only when
        // no modifier is left does recording start again.
        if (flags == 0) {
            m_ignoreModifiersUntilClear = false;
            m_modifierChordFlags = 0;
        }
        return;
    }
    if (flags == 0) {
        // The chord is released: judge it.
        if (m_modifierChordFlags != 0) {
            if (m_candidate && m_candidate->kind == ShortcutConfiguration::Kind::modifiersOnly)
                confirm(*m_candidate);
            else if (m_refusedChord)
                refuseChord(*m_refusedChord);
        }
        m_modifierChordFlags = 0;
        m_refusedChord.reset();
        return;
    }
    // The chord is the union of the modifiers seen since the last full release. Ctrl down, Alt
    // down, Ctrl up still proposes Ctrl+Alt, so the keys need not be released together.
    m_modifierChordFlags |= flags;
    const ShortcutConfiguration proposal{ShortcutConfiguration::Kind::modifiersOnly, event.keyCode,
                                         m_modifierChordFlags & recordedModifiers, QString()};
    m_detectedConfiguration = proposal;
    if (accepts(proposal)) {
        m_candidate = proposal;
        m_validationMessage.reset();
        m_refusedChord.reset();
    } else {
        m_candidate.reset();
        m_refusedChord = proposal;
    }
}

void ShortcutRecorderModel::refuseChord(const ShortcutConfiguration& proposal) {
    m_candidate.reset();
    m_detectedConfiguration = proposal;
    m_confirmations = 0;
    m_validationMessage = proposal.title() + QString::fromUtf8(modifierRefusalSuffix);
}

void ShortcutRecorderModel::confirm(const ShortcutConfiguration& configuration) {
    // Only an unbroken run counts: shortcuts A, A, B give 1, 2, 1, and a refusal in between sets
    // the count back to 0.
    if (m_confirmedCandidate == configuration) {
        ++m_confirmations;
    } else {
        m_confirmedCandidate = configuration;
        m_confirmations = 1;
    }
    if (m_confirmations >= confirmationsNeeded) {
        // Copied: the callback may end this recorder.
        const ShortcutConfiguration saved = configuration;
        // Set before the callbacks, so an event arriving while they run is ignored. Save comes
        // before dismiss because the dialog picks its result from whether a save happened.
        m_finished = true;
        if (m_onSave)
            m_onSave(saved);
        if (m_dismiss)
            m_dismiss();
    }
}

void ShortcutRecorderModel::dismiss() {
    m_finished = true;
    if (m_dismiss)
        m_dismiss();
}

} // namespace hlv
