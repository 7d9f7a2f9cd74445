#include "HLVPrototype/Shell/Widget.hpp" // expect-layers: up
