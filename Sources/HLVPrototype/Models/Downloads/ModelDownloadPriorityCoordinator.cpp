/*
 * Keeps two activity counts and a list of weak references to download controls, all guarded by
 * m_lock. A change to a count, or the registration of a control, takes a snapshot under the lock
 * and then calls updateScheduling() with the lock released. Begin and end calls have to come in
 * pairs, since a count above zero is what marks its kind of work as active.
 */
#include "HLVPrototype/Models/Downloads/ModelDownloadPriorityCoordinator.h"

#include "HLVPlatform/Util/InstalledInstance.h"

#include "HLVPrototype/Models/Downloads/HTTPDownloadControl.h"

#include <algorithm>

namespace hlv {

ModelDownloadPriorityCoordinator& ModelDownloadPriorityCoordinator::shared() {
    return InstalledInstance<ModelDownloadPriorityCoordinator>::get();
}

void ModelDownloadPriorityCoordinator::install(ModelDownloadPriorityCoordinator* coordinator) {
    InstalledInstance<ModelDownloadPriorityCoordinator>::install(coordinator);
}

// `count` must be one of the two member counts, as it is read and written under m_lock. An
// unmatched end is absorbed at 0: 0 - 1 stays 0, and the next begin gives 1 and is active as
// usual.
void ModelDownloadPriorityCoordinator::changeCount(long long& count, long long delta) {
    {
        std::lock_guard lock(m_lock);
        count = std::max(0LL, count + delta);
    }
    notifyOptionalControls();
}

void ModelDownloadPriorityCoordinator::beginRequiredDownload() {
    changeCount(m_requiredDownloadCount, +1);
}
void ModelDownloadPriorityCoordinator::endRequiredDownload() {
    changeCount(m_requiredDownloadCount, -1);
}
void ModelDownloadPriorityCoordinator::beginRuntimeWork() {
    changeCount(m_runtimeWorkCount, +1);
}
void ModelDownloadPriorityCoordinator::endRuntimeWork() {
    changeCount(m_runtimeWorkCount, -1);
}

ModelDownloadPriorityCoordinator::Activity ModelDownloadPriorityCoordinator::activity() const {
    std::lock_guard lock(m_lock);
    return {m_requiredDownloadCount > 0, m_runtimeWorkCount > 0};
}

long long ModelDownloadPriorityCoordinator::requiredDownloadCount() const {
    std::lock_guard lock(m_lock);
    return m_requiredDownloadCount;
}

long long ModelDownloadPriorityCoordinator::runtimeWorkCount() const {
    std::lock_guard lock(m_lock);
    return m_runtimeWorkCount;
}

// Counts without pruning, so the result can be lower than registeredEntryCount() while expired
// entries are still in the list.
std::size_t ModelDownloadPriorityCoordinator::registeredControlCount() const {
    std::lock_guard lock(m_lock);
    return static_cast<std::size_t>(std::count_if(m_optionalControls.begin(), m_optionalControls.end(),
                                                  [](const auto& weak) { return !weak.expired(); }));
}

std::size_t ModelDownloadPriorityCoordinator::registeredEntryCount() const {
    std::lock_guard lock(m_lock);
    return m_optionalControls.size();
}

// The control gets the current conditions at once, so one created during dictation need not wait
// for the next change of a count. Its importance is not looked at here.
void ModelDownloadPriorityCoordinator::registerControl(const std::shared_ptr<HTTPDownloadControl>& control) {
    Activity snapshot;
    {
        std::lock_guard lock(m_lock);
        std::erase_if(m_optionalControls, [](const auto& weak) { return weak.expired(); });
        m_optionalControls.push_back(control);
        snapshot = {m_requiredDownloadCount > 0, m_runtimeWorkCount > 0};
    }
    control->updateScheduling(snapshot.requiredActive, snapshot.runtimeActive);
}

void ModelDownloadPriorityCoordinator::notifyOptionalControls() {
    // The strong references outlive the lock: a control released when they go takes the lock
    // itself to prune the list.
    std::vector<std::shared_ptr<HTTPDownloadControl>> live;
    Activity snapshot;
    {
        std::lock_guard lock(m_lock);
        std::erase_if(m_optionalControls, [](const auto& weak) { return weak.expired(); });
        snapshot = {m_requiredDownloadCount > 0, m_runtimeWorkCount > 0};
        live.reserve(m_optionalControls.size());
        // A control can be released by another thread between the pruning above and this point, so
        // lock() may still return null.
        for (const auto& weak : m_optionalControls)
            if (auto control = weak.lock())
                live.push_back(std::move(control));
    }
    for (const auto& control : live)
        control->updateScheduling(snapshot.requiredActive, snapshot.runtimeActive);
}

// A control's weak references have already expired when its destructor runs, so a call from there
// removes its own entry too. It takes the non-recursive m_lock and must not be called with that
// lock held.
void ModelDownloadPriorityCoordinator::pruneReleased() {
    std::lock_guard lock(m_lock);
    std::erase_if(m_optionalControls, [](const auto& weak) { return weak.expired(); });
}

} // namespace hlv
