#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace hlv {

class HTTPDownloadControl;

// Counts running required downloads and spans of runtime work (dictation, speech-provider
// preparation) and pushes the resulting scheduling to every live download control whenever
// either count changes. Its lock and a control's lock are never held together.
class ModelDownloadPriorityCoordinator {
public:
    ModelDownloadPriorityCoordinator() = default;
    ModelDownloadPriorityCoordinator(const ModelDownloadPriorityCoordinator&) = delete;
    ModelDownloadPriorityCoordinator& operator=(const ModelDownloadPriorityCoordinator&) = delete;

    // The process-wide coordinator that the application object installed.
    static ModelDownloadPriorityCoordinator& shared();
    static void install(ModelDownloadPriorityCoordinator* coordinator);

    void beginRequiredDownload();
    void endRequiredDownload();
    void beginRuntimeWork();
    void endRuntimeWork();

    struct Activity {
        bool requiredActive = false;
        bool runtimeActive = false;
    };
    // Both counts read together under the lock; a count above 0 is active.
    Activity activity() const;
    long long requiredDownloadCount() const;
    long long runtimeWorkCount() const;
    // Registered controls still alive (dead entries are pruned by every registration, push and
    // release of a control).
    std::size_t registeredControlCount() const;
    std::size_t registeredEntryCount() const;

    // Records a weak reference and applies the current scheduling to the control.
    void registerControl(const std::shared_ptr<HTTPDownloadControl>& control);

private:
    friend class HTTPDownloadControl;

    void notifyOptionalControls();
    void changeCount(long long& count, long long delta);
    void pruneReleased();

    mutable std::mutex m_lock;
    long long m_requiredDownloadCount = 0;
    long long m_runtimeWorkCount = 0;
    std::vector<std::weak_ptr<HTTPDownloadControl>> m_optionalControls;
};

} // namespace hlv
