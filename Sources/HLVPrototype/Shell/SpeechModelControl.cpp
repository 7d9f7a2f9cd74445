/*
 * Defines the interface's destructor; its reads and requests are pure virtual.
 */
#include "HLVPrototype/Shell/SpeechModelControl.h"

namespace hlv {

SpeechModelControl::~SpeechModelControl() = default;

} // namespace hlv
