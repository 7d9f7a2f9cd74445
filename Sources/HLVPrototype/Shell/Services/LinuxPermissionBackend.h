#pragma once

#include "HLVPrototype/Shell/Services/PermissionBackend.h"

namespace hlv {

class KeyEventTap;
class PasteEventPoster;

// The permissions as the X11 desktop has them: the microphone counts as allowed when an
// audio input device exists, listening to keys when the display offers XInput2 raw events,
// posting keys when it offers XTest. Nothing here can be asked for, so the requests only
// lead to a fresh reading.
class LinuxPermissionBackend final : public PermissionBackend {
public:
    LinuxPermissionBackend(KeyEventTap& keyTap, PasteEventPoster& pasteEvents);

    int microphoneAuthorizationStatus() override;
    QCoro::Task<void> requestMicrophoneAccess() override;
    bool listenEventAccess() override;
    void requestListenEventAccess() override {}
    bool postEventAccess() override;
    void requestPostEventAccess() override {}

private:
    KeyEventTap& m_keyTap;
    PasteEventPoster& m_pasteEvents;
};

} // namespace hlv
