#include "HLVPrototype/Shell/Services/LinuxPermissionBackend.h"

#include "HLVPlatform/Events/PasteEventPoster.h"
#include "HLVPlatform/Keyboard/KeyboardEvent.h"

#include <utility>

namespace hlv {

namespace {
// The platform's numbering of the audio authorisation status.
constexpr int notDeterminedStatus = 0;
constexpr int authorizedStatus = 3;
} // namespace

LinuxPermissionBackend::LinuxPermissionBackend(KeyEventTap& keyTap, PasteEventPoster& pasteEvents,
                                               MicrophoneReader reader)
    : m_keyTap(keyTap), m_pasteEvents(pasteEvents), m_readMicrophone(std::move(reader)),
      m_microphoneStatus(notDeterminedStatus) {
    auto first = readMicrophone();
    (void)first;
}

LinuxPermissionBackend::~LinuxPermissionBackend() {
    *m_alive = false;
}

// Without an input device nothing is refused yet: plugging one in and asking again allows it.
// A helper that could not be asked says nothing new: the last answer stands. A server that was
// asked and did not answer in time leaves the microphone unread, not allowed.
bool LinuxPermissionBackend::take(AudioInputStatus status) {
    int fresh = m_microphoneStatus;
    bool serverMissing = m_soundServerMissing;
    switch (status) {
    case AudioInputStatus::ready:
        fresh = authorizedStatus;
        serverMissing = false;
        break;
    case AudioInputStatus::noMicrophone:
    case AudioInputStatus::noSoundServer:
        fresh = notDeterminedStatus;
        serverMissing = status == AudioInputStatus::noSoundServer;
        break;
    case AudioInputStatus::timedOut:
        // The server was asked and did not answer (it stalls): nothing is known now.
        fresh = notDeterminedStatus;
        serverMissing = false;
        break;
    case AudioInputStatus::failed:
        break;
    }
    const bool serverChanged = std::exchange(m_soundServerMissing, serverMissing) != serverMissing;
    bool unreadChanged = false;
    if (status == AudioInputStatus::timedOut)
        unreadChanged = !std::exchange(m_unread, true);
    else if (status != AudioInputStatus::failed)
        unreadChanged = std::exchange(m_unread, false);
    return std::exchange(m_microphoneStatus, fresh) != fresh || serverChanged || unreadChanged;
}

// A reading asked for while another is under way gets one of its own once that one is answered:
// the answer under way may predate what the user just did (a Refresh right after the sound server
// went), and readings asked meanwhile share the next one.
QCoro::Task<void> LinuxPermissionBackend::readMicrophone() {
    if (!m_readMicrophone)
        co_return;
    if (m_reading) {
        m_readAgain = true;
        co_return;
    }
    m_reading = true;
    const std::shared_ptr<bool> alive = m_alive;
    bool changed = false;
    do {
        m_readAgain = false;
        auto reading = m_readMicrophone();
        const AudioInputStatus status = co_await std::move(reading);
        if (!*alive)
            co_return;
        changed = take(status) || changed;
    } while (m_readAgain);
    m_reading = false;
    if (changed && m_changed)
        m_changed();
}

int LinuxPermissionBackend::microphoneAuthorizationStatus() {
    auto fresh = readMicrophone();
    (void)fresh;
    return m_microphoneStatus;
}

// Nothing to ask the user for: the devices are read again.
QCoro::Task<void> LinuxPermissionBackend::requestMicrophoneAccess() {
    return readMicrophoneAfresh();
}

QCoro::Task<void> LinuxPermissionBackend::readMicrophoneAfresh() {
    if (!m_readMicrophone)
        co_return;
    const std::shared_ptr<bool> alive = m_alive;
    auto reading = m_readMicrophone();
    const AudioInputStatus status = co_await std::move(reading);
    if (*alive)
        take(status);
}

void LinuxPermissionBackend::microphoneMayHaveChanged() {
    auto reading = readMicrophone();
    (void)reading;
}

bool LinuxPermissionBackend::listenEventAccess() {
    return m_keyTap.hasListenAccess();
}

bool LinuxPermissionBackend::postEventAccess() {
    return m_pasteEvents.hasPostEventAccess();
}

} // namespace hlv
