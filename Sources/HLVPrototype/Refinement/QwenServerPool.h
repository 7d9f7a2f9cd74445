#pragma once

#include "HLVPrototype/Core/SmartLocalModel.h"
#include "HLVPrototype/Refinement/QwenPersistentServer.h"
#include "HLVPrototype/Refinement/QwenPreparationStatus.h"
#include "HLVPrototype/Refinement/QwenServerEnvironment.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace hlv {

// The owner of the local language-model servers, one per model; the application object holds
// the one instance. Activation keeps at most one model loaded. Callable from any thread; the
// lock guards only the table and is never held while a server is started or stopped.
class QwenServerPool {
public:
    explicit QwenServerPool(std::shared_ptr<QwenServerEnvironment> environment);
    QwenServerPool(const QwenServerPool&) = delete;
    QwenServerPool& operator=(const QwenServerPool&) = delete;
    // Stops every server it still holds.
    ~QwenServerPool();

    // The model's server, created idle (not started) when the table has none.
    std::shared_ptr<QwenPersistentServer> server(SmartLocalModel model);
    // Makes the model's server the only one, stops all others, then starts it if needed.
    void activate(SmartLocalModel model);
    // Empties the table and stops every server (asks, does not wait).
    void shutdownAll();
    QwenPreparationStatus preparationStatus(SmartLocalModel model) const;

    // The environment the pool's servers get.
    const std::shared_ptr<QwenServerEnvironment>& environment() const { return m_environment; }
    // The models that have a server now, in no particular order.
    std::vector<SmartLocalModel> models() const;

private:
    // Called with the lock held.
    std::shared_ptr<QwenPersistentServer> findOrCreate(SmartLocalModel model);

    const std::shared_ptr<QwenServerEnvironment> m_environment;
    mutable std::mutex m_lock;
    std::map<SmartLocalModel, std::shared_ptr<QwenPersistentServer>> m_servers;
};

} // namespace hlv
