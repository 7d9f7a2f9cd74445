#include "../Core/Value.h"
#include "../Dictation/DictationState.h" // expect-layers: up
