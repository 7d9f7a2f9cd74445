#pragma once

#include "HLVPrototype/Dictation/DictationState.h"

#include <functional>

namespace hlv {

// What the dictation coordinator tells the application's shell (status menu, setup window).
// Implemented above this layer; the coordinator works without one (before launch, in tests).
class DictationShell {
public:
    virtual ~DictationShell() = default;
    // Retitles the status menu's dictation entry; called after every state change.
    virtual void updateDictationState(const DictationState& state) = 0;
    // Enables or disables "Copy Last Dictation".
    virtual void updateCopyLastTranscriptAvailability(bool available) = 0;
    // Shows the setup window for the missing speech model.
    virtual void showRequiredModelSetup() = 0;
};

// The floating recording indicator as the coordinator drives it. Implemented above this layer.
class RecordingIndicator {
public:
    virtual ~RecordingIndicator() = default;
    virtual void update(const DictationState& state) = 0;
    virtual void updateAudioLevel(double level) = 0;
    // The indicator's own start/stop command.
    virtual void setToggleHandler(std::function<void()> handler) = 0;
};

} // namespace hlv
