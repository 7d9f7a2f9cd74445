#pragma once

namespace hlv {

enum class MicrophonePermissionPhase { notDetermined, authorized, denied, restricted, unknown };

// The platform's audio authorisation status: 0 not determined, 1 restricted, 2 denied,
// 3 authorised; any other value is unknown.
MicrophonePermissionPhase microphonePermissionPhase(int platformStatus);

} // namespace hlv
