#include "HLVPrototype/Nowhere.h" // expect-layers: unplaced
#include <HLVPrototype/Gone.h> // expect-layers: unplaced
