#include "HLVPrototype/Refinement/QwenServerPool.h"

#include "HLVPlatform/Scheduling/QtScheduler.h"

#include <QCoreApplication>
#include <QThread>

#include <map>
#include <mutex>

namespace hlv {

namespace {

struct PoolState {
    std::mutex lock;
    std::map<SmartLocalModel, std::shared_ptr<QwenPersistentServer>> servers;
    std::shared_ptr<QwenServerEnvironment> environment;
};

PoolState& pool() {
    // Lives for the whole process; never destroyed, so no server outlives its scheduler.
    static auto* state = new PoolState;
    return *state;
}

std::shared_ptr<QwenServerEnvironment> defaultEnvironment() {
    // Timers of the readiness poll run on the main thread.
    static QtScheduler* scheduler = [] {
        auto* s = new QtScheduler;
        if (auto* app = QCoreApplication::instance())
            s->moveToThread(app->thread());
        return s;
    }();
    return std::make_shared<SystemQwenServerEnvironment>(*scheduler);
}

// Called with the pool lock held.
std::shared_ptr<QwenPersistentServer> findOrCreate(PoolState& state, SmartLocalModel model) {
    auto& slot = state.servers[model];
    if (!slot) {
        if (!state.environment)
            state.environment = defaultEnvironment();
        slot = QwenPersistentServer::create(model, state.environment);
    }
    return slot;
}

} // namespace

std::shared_ptr<QwenPersistentServer> QwenServerPool::server(SmartLocalModel model) {
    auto& state = pool();
    std::lock_guard lock(state.lock);
    return findOrCreate(state, model);
}

void QwenServerPool::activate(SmartLocalModel model) {
    auto& state = pool();
    std::shared_ptr<QwenPersistentServer> chosen;
    std::vector<std::shared_ptr<QwenPersistentServer>> others;
    {
        std::lock_guard lock(state.lock);
        chosen = findOrCreate(state, model);
        for (auto& [key, server] : state.servers)
            if (key != model)
                others.push_back(server);
        state.servers.clear();
        state.servers.emplace(model, chosen);
    }
    for (const auto& server : others)
        server->shutdown();
    chosen->startIfNeeded();
}

void QwenServerPool::shutdownAll() {
    auto& state = pool();
    std::map<SmartLocalModel, std::shared_ptr<QwenPersistentServer>> taken;
    {
        std::lock_guard lock(state.lock);
        taken.swap(state.servers);
    }
    for (const auto& [model, server] : taken)
        server->shutdown();
}

QwenPreparationStatus QwenServerPool::preparationStatus(SmartLocalModel model) {
    auto& state = pool();
    std::shared_ptr<QwenPersistentServer> server;
    {
        std::lock_guard lock(state.lock);
        const auto found = state.servers.find(model);
        if (found != state.servers.end())
            server = found->second;
    }
    return server ? server->preparationStatus() : QwenPreparationStatus::idle;
}

void QwenServerPool::setEnvironment(std::shared_ptr<QwenServerEnvironment> environment) {
    auto& state = pool();
    std::lock_guard lock(state.lock);
    state.environment = std::move(environment);
}

std::shared_ptr<QwenServerEnvironment> QwenServerPool::environment() {
    auto& state = pool();
    std::lock_guard lock(state.lock);
    if (!state.environment)
        state.environment = defaultEnvironment();
    return state.environment;
}

std::vector<SmartLocalModel> QwenServerPool::models() {
    auto& state = pool();
    std::lock_guard lock(state.lock);
    std::vector<SmartLocalModel> result;
    for (const auto& [model, server] : state.servers)
        result.push_back(model);
    return result;
}

} // namespace hlv
