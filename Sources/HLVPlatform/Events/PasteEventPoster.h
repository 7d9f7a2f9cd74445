#pragma once

#include "HLVPlatform/Workspace/Workspace.h"

namespace hlv {

// Synthesises the paste keystroke (Ctrl+V) for another application.
class PasteEventPoster {
public:
    virtual ~PasteEventPoster() = default;

    // Whether this session lets us post synthetic key events at all.
    virtual bool hasPostEventAccess() = 0;
    // Whether another client currently holds the keyboard (a password prompt, a screen lock).
    virtual bool isSecureEventInputEnabled() = 0;
    // Whether the key press and release of the paste keystroke can be built here.
    virtual bool canCreatePasteEvents() = 0;
    // Posts the keystroke to the target. False when the target no longer had the keyboard
    // focus right before posting; nothing was posted then.
    virtual bool postPaste(const RunningApplication& target) = 0;
};

} // namespace hlv
