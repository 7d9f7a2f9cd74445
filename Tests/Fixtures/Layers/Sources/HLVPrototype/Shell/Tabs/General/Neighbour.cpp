#include "HLVPrototype/Shell/Kit/Button.h"
#include "../History/HistoryList.h" // expect-layers: sideways
