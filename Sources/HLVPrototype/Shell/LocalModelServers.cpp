/*
 * Forwards both calls straight to QwenServerPool and keeps no state, so instances are
 * interchangeable.
 */
#include "HLVPrototype/Shell/LocalModelServers.h"

#include "HLVPrototype/Refinement/QwenServerPool.h"

namespace hlv {

void PooledLocalModelServers::activate(SmartLocalModel model) {
    QwenServerPool::activate(model);
}

void PooledLocalModelServers::shutdownAll() {
    QwenServerPool::shutdownAll();
}

} // namespace hlv
