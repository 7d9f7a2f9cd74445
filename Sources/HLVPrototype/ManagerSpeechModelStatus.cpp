/*
 * Answers dictation's questions about the speech model by forwarding each to the model manager,
 * and hands launch work to the core-model runtime. It holds only references, so the manager,
 * runtime and notification centre must outlive it.
 */
#include "HLVPrototype/ManagerSpeechModelStatus.h"

#include "HLVPrototype/Models/DirectCoreModelRuntime.h"
#include "HLVPrototype/Models/Files/ModelInventory.h"
#include "HLVPrototype/Models/ModelManager.h"

namespace hlv {

QString ManagerSpeechModelStatus::activeModelURL() const {
    return m_models.activeModelURL();
}

void ManagerSpeechModelStatus::reportModelUnusable(const QString& folder, const QString& reason) {
    m_models.reportModelUnusable(folder, reason);
}

// An empty failure text means the model counts as usable.
bool ManagerSpeechModelStatus::modelUnusable() const {
    return !m_models.loadFailure().isEmpty();
}

bool ManagerSpeechModelStatus::validate(const QString& folder) const {
    return m_models.validate(folder);
}

bool ManagerSpeechModelStatus::isVerifyingCore() const {
    return m_models.isVerifyingCore();
}

ObserverToken ManagerSpeechModelStatus::observeInventoryChanges(std::function<void()> handler) {
    return m_center.addObserver(QString::fromLatin1(kModelInventoryDidChange),
                                [handler = std::move(handler)](const Notification&) { handler(); });
}

void ManagerSpeechModelStatus::startCoreModelsOnLaunch() {
    // True allows the runtime to skip migrating when something already sits at the set folder's
    // path.
    m_coreModels.startOnLaunch(true);
}

} // namespace hlv
