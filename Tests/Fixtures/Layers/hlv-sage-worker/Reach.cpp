#include "HLVPrototype/Core/Value.h" // expect-layers: forbidden
