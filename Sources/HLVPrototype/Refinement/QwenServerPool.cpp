/*
 * Hands out shared servers from a table keyed by model and switches between them. The methods read
 * or change the table under the lock and copy out the pointers they need; shutdown, start and
 * status calls on the servers come after it is released. Those copies keep a server alive once it
 * has left the table.
 */
#include "HLVPrototype/Refinement/QwenServerPool.h"

namespace hlv {

QwenServerPool::QwenServerPool(std::shared_ptr<QwenServerEnvironment> environment)
    : m_environment(std::move(environment)) {}

QwenServerPool::~QwenServerPool() {
    shutdownAll();
}

std::shared_ptr<QwenPersistentServer> QwenServerPool::findOrCreate(SmartLocalModel model) {
    // A new key begins as a null pointer, which is what triggers the creation below.
    auto& slot = m_servers[model];
    if (!slot)
        slot = QwenPersistentServer::create(model, m_environment);
    return slot;
}

std::shared_ptr<QwenPersistentServer> QwenServerPool::server(SmartLocalModel model) {
    std::lock_guard lock(m_lock);
    return findOrCreate(model);
}

void QwenServerPool::activate(SmartLocalModel model) {
    std::shared_ptr<QwenPersistentServer> chosen;
    std::vector<std::shared_ptr<QwenPersistentServer>> others;
    {
        std::lock_guard lock(m_lock);
        // Calling server() here would lock the non-recursive mutex a second time.
        chosen = findOrCreate(model);
        for (auto& [key, server] : m_servers)
            if (key != model)
                others.push_back(server);
        m_servers.clear();
        m_servers.emplace(model, chosen);
    }
    // The replaced models are told to stop before the chosen one is told to start.
    for (const auto& server : others)
        server->shutdown();
    chosen->startIfNeeded();
}

void QwenServerPool::shutdownAll() {
    std::map<SmartLocalModel, std::shared_ptr<QwenPersistentServer>> taken;
    {
        std::lock_guard lock(m_lock);
        // The swap leaves an empty table, so the destructor can follow an explicit shutdown
        // without stopping the same servers twice.
        taken.swap(m_servers);
    }
    for (const auto& [model, server] : taken)
        server->shutdown();
}

QwenPreparationStatus QwenServerPool::preparationStatus(SmartLocalModel model) const {
    std::shared_ptr<QwenPersistentServer> server;
    {
        std::lock_guard lock(m_lock);
        // Looks up with find because operator[] would add an empty slot for the model asked about.
        const auto found = m_servers.find(model);
        if (found != m_servers.end())
            server = found->second;
    }
    return server ? server->preparationStatus() : QwenPreparationStatus::idle;
}

std::vector<SmartLocalModel> QwenServerPool::models() const {
    std::lock_guard lock(m_lock);
    std::vector<SmartLocalModel> result;
    for (const auto& [model, server] : m_servers)
        result.push_back(model);
    return result;
}

} // namespace hlv
