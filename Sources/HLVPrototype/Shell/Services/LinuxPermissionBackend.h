#pragma once

#include "HLVPlatform/Audio/AudioInput.h"
#include "HLVPrototype/Shell/Services/PermissionBackend.h"

#include <functional>
#include <memory>

namespace hlv {

class KeyEventTap;
class PasteEventPoster;

// The permissions as the X11 desktop has them: the microphone counts as allowed when the sound
// server has an input device, listening to keys when the display offers XInput2 raw events,
// posting keys when it offers XTest. Nothing here can be asked for, so the requests only
// lead to a fresh reading. The input devices are read by the audio helper, never in this
// process: each reading of the status returns the last answer and asks for a fresh one, and a
// fresh answer that differs is reported through the change handler. Without an input device the
// status is not determined, and the backend tells whether that is for want of a sound server.
class LinuxPermissionBackend final : public PermissionBackend {
public:
    using MicrophoneReader = std::function<QCoro::Task<AudioInputStatus>()>;
    LinuxPermissionBackend(KeyEventTap& keyTap, PasteEventPoster& pasteEvents,
                           MicrophoneReader readMicrophone);
    ~LinuxPermissionBackend() override;

    int microphoneAuthorizationStatus() override;
    QCoro::Task<void> requestMicrophoneAccess() override;
    QCoro::Task<void> readMicrophoneAfresh() override;
    bool soundServerMissing() override { return m_soundServerMissing; }
    bool microphoneUnread() override { return m_unread; }
    void setChangeHandler(std::function<void()> handler) override { m_changed = std::move(handler); }
    bool listenEventAccess() override;
    void requestListenEventAccess() override {}
    bool postEventAccess() override;
    void requestPostEventAccess() override {}
    // The sound server or its devices changed: read again, and tell the service if the status did.
    void microphoneMayHaveChanged();

private:
    QCoro::Task<void> readMicrophone();
    // Takes a fresh answer; true when the status changed.
    bool take(AudioInputStatus status);

    KeyEventTap& m_keyTap;
    PasteEventPoster& m_pasteEvents;
    MicrophoneReader m_readMicrophone;
    std::function<void()> m_changed;
    int m_microphoneStatus;
    bool m_soundServerMissing = false;
    bool m_unread = true; // no reading has answered yet
    bool m_reading = false;
    bool m_readAgain = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace hlv
