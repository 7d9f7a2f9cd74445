#include <HLVPrototype/Core/Value.h>
#include <HLVPrototype/Shell/Window.h> // expect-layers: up
#include <vector>
