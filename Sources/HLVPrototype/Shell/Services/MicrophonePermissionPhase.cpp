/*
 * Maps the platform's number to a phase. The enum lists its values in another order (authorized is
 * 1 there, 3 on the platform), so a cast cannot replace the switch.
 */
#include "HLVPrototype/Shell/Services/MicrophonePermissionPhase.h"

namespace hlv {

MicrophonePermissionPhase microphonePermissionPhase(int platformStatus) {
    switch (platformStatus) {
    case 0:
        return MicrophonePermissionPhase::notDetermined;
    case 1:
        return MicrophonePermissionPhase::restricted;
    case 2:
        return MicrophonePermissionPhase::denied;
    case 3:
        return MicrophonePermissionPhase::authorized;
    default:
        return MicrophonePermissionPhase::unknown;
    }
}

} // namespace hlv
