/*
 * Passes every call unchanged to the borrowed server pool; nothing is kept here, so the status is
 * the pool's at that moment.
 */
#include "HLVPrototype/Shell/Services/LocalModelServers.h"

#include "HLVPrototype/Refinement/QwenServerPool.h"

namespace hlv {

void PooledLocalModelServers::activate(SmartLocalModel model) {
    m_pool.activate(model);
}

void PooledLocalModelServers::shutdownAll() {
    m_pool.shutdownAll();
}

QwenPreparationStatus PooledLocalModelServers::preparationStatus(SmartLocalModel model) const {
    return m_pool.preparationStatus(model);
}

} // namespace hlv
