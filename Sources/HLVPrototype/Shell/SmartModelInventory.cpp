/*
 * Defines the interface's destructor; its reads and refresh() are pure virtual.
 */
#include "HLVPrototype/Shell/SmartModelInventory.h"

namespace hlv {

SmartModelInventory::~SmartModelInventory() = default;

} // namespace hlv
