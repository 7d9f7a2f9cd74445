#pragma once

#include "HLVPrototype/Core/ShortcutConfiguration.h"
#include "HLVPrototype/Shell/Kit/IntelCommandTarget.h"
#include "HLVPrototype/Shell/Services/MicrophonePermissionPhase.h"

#include <QString>

#include <optional>

namespace hlv {

// One permission button of the setup window. `command` is none where the click keeps the
// command it had. Where no click can help the button is hidden and `detail` replaces the row's
// description with what is missing.
struct PermissionButtonState {
    QString title;
    bool enabled = true;
    std::optional<IntelCommand> command;
    bool hidden = false;
    QString detail;
    bool operator==(const PermissionButtonState&) const = default;
};

// The model section of the setup window.
struct ModelSectionState {
    // The label says the model is ready, in green rather than the warning's orange.
    bool labelSaysReady = false;
    QString labelText;
    bool downloadHidden = false;
    bool progressHidden = true;
    // The bar's range is 0 to progressMaximum, so 0.4567 shows as 4567 (45.67 %).
    int progressValue = 0;
    QString percentText;
    bool stopHidden = true;
    // The download button's title; empty for the usual one, which names the full download.
    QString downloadTitle;
    bool operator==(const ModelSectionState&) const = default;
};

struct SetupWindowState {
    static constexpr int progressMaximum = 10000;
    static constexpr const char* modelRequiredText =
        "⚠ Parakeet speech model is required before dictation can work";
    static constexpr const char* modelReadyPrefix = "✓ Parakeet speech model is ready · ";

    // `soundServerMissing`: the microphone is not there because no sound server runs;
    // `unread`: the microphone has not been read yet, as the sound server has not answered.
    static PermissionButtonState microphoneButton(bool granted, MicrophonePermissionPhase phase,
                                                  bool soundServerMissing = false, bool unread = false);
    // `requestCanHelp`: the desktop has privacy pages; without them a request only reads the
    // X server again, which cannot add the extension.
    static PermissionButtonState inputMonitoringButton(bool granted, bool requestCanHelp = true);
    static PermissionButtonState automaticPasteButton(bool granted, bool requestCanHelp = true);
    // The installer warning: only while a missing permission has a button to ask for it, which
    // waits for the installed copy. A missing X server extension is no such permission: installing
    // cannot add it.
    static bool installWarningHidden(const PermissionButtonState& microphone,
                                     const PermissionButtonState& inputMonitoring,
                                     const PermissionButtonState& automaticPaste) {
        const auto asks = [](const PermissionButtonState& state) { return state.enabled && !state.hidden; };
        return !asks(microphone) && !asks(inputMonitoring) && !asks(automaticPaste);
    }

    // A failed download shows its reason in the label until the next one starts; else a model
    // that could not be loaded says so, and the button downloads it again.
    // A ready model says so, and how `shortcut` dictates.
    static ModelSectionState
    modelSection(bool ready, bool downloading, bool verifyingCore, double progress, const QString& status,
                 const QString& downloadFailure = {}, const QString& loadFailure = {},
                 const ShortcutConfiguration& shortcut = ShortcutConfiguration::fnHeld());
    // "✓ Parakeet speech model is ready · " and how the shortcut starts a dictation.
    static QString modelReadyText(const ShortcutConfiguration& shortcut);
    static constexpr const char* repairAdvice = " · Download it again to repair it";
    static constexpr const char* repairTitle = "Download Again";
    // The whole percent of a fraction, as the percentage label shows it: "45%".
    static QString percentText(double progress);
    // The menu's download entry.
    static bool downloadMenuEntryHidden(bool ready, bool verifyingCore) { return ready || verifyingCore; }
};

} // namespace hlv
