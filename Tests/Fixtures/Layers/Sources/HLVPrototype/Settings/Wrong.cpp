#include "HLVPrototype/Models/Inventory.h" // expect-layers: sideways
