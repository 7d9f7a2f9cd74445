#pragma once

#include "TestSupport/TestHelpers.h"

namespace hlv::test {

// Kept for the tests that name it; await() itself rethrows what the task threw.
template <class T>
T awaitThrowing(QCoro::Task<T> task) {
    return await(std::move(task));
}

} // namespace hlv::test
