#include "HLVPrototype/Shell/Windows/Frame.h" // expect-layers: up
