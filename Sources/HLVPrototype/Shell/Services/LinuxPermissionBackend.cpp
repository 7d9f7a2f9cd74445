#include "HLVPrototype/Shell/Services/LinuxPermissionBackend.h"

#include "HLVPlatform/Events/PasteEventPoster.h"
#include "HLVPlatform/Keyboard/KeyboardEvent.h"

#include <QAudioDevice>
#include <QMediaDevices>

namespace hlv {

namespace {
// The platform's numbering of the audio authorisation status.
constexpr int notDeterminedStatus = 0;
constexpr int authorizedStatus = 3;
} // namespace

LinuxPermissionBackend::LinuxPermissionBackend(KeyEventTap& keyTap, PasteEventPoster& pasteEvents)
    : m_keyTap(keyTap), m_pasteEvents(pasteEvents) {}

// Without an input device nothing is refused yet: plugging one in and asking again allows it.
int LinuxPermissionBackend::microphoneAuthorizationStatus() {
    return QMediaDevices::audioInputs().isEmpty() ? notDeterminedStatus : authorizedStatus;
}

QCoro::Task<void> LinuxPermissionBackend::requestMicrophoneAccess() {
    co_return;
}

bool LinuxPermissionBackend::listenEventAccess() {
    return m_keyTap.hasListenAccess();
}

bool LinuxPermissionBackend::postEventAccess() {
    return m_pasteEvents.hasPostEventAccess();
}

} // namespace hlv
