#pragma once

#include "HLVPrototype/Dictation/DictationState.h" // expect-layers: up
