#pragma once

#include "HLVPrototype/Dictation/DictationState.h"
#include "HLVPlatform/Util/Uuid.h"
