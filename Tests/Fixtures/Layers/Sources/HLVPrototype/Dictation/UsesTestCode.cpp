#include "TestSupport/TestHelpers.h" // expect-layers: test-code
