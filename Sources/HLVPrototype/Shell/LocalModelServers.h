#pragma once

#include "HLVPrototype/Core/SmartLocalModel.h"

namespace hlv {

// Starts and stops the local language-model servers.
class LocalModelServers {
public:
    virtual ~LocalModelServers() = default;
    // Keeps only this model's server and starts it when needed; returns at once.
    virtual void activate(SmartLocalModel model) = 0;
    virtual void shutdownAll() = 0;
};

// The process-wide server pool.
class PooledLocalModelServers final : public LocalModelServers {
public:
    void activate(SmartLocalModel model) override;
    void shutdownAll() override;
};

} // namespace hlv
