#include <HLVPrototype/Models/Inventory.h> // expect-layers: forbidden
