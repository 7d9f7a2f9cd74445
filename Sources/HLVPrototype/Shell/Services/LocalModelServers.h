#pragma once

#include "HLVPrototype/Core/SmartLocalModel.h"
#include "HLVPrototype/Refinement/QwenPreparationStatus.h"

namespace hlv {

class QwenServerPool;

// Starts and stops the local language-model servers.
class LocalModelServers {
public:
    virtual ~LocalModelServers() = default;
    // Keeps only this model's server and starts it when needed; returns at once.
    virtual void activate(SmartLocalModel model) = 0;
    virtual void shutdownAll() = 0;
    // The start-up state of the model's server; it announces no change, so readers poll it.
    virtual QwenPreparationStatus preparationStatus(SmartLocalModel model) const = 0;
};

// The application's server pool, which must outlive this object.
class PooledLocalModelServers final : public LocalModelServers {
public:
    explicit PooledLocalModelServers(QwenServerPool& pool) : m_pool(pool) {}
    void activate(SmartLocalModel model) override;
    void shutdownAll() override;
    QwenPreparationStatus preparationStatus(SmartLocalModel model) const override;

private:
    QwenServerPool& m_pool;
};

} // namespace hlv
