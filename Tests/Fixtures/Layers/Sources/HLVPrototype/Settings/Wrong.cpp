#include "HLVPrototype/Models/Wrong.h"
#include "HLVPrototype/Core/Wrong.h"
