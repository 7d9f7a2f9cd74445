#pragma once

#include "HLVPrototype/Dictation/SpeechModelStatus.h"

namespace hlv {

class DirectCoreModelRuntime;
class ModelManager;
class NotificationCenter;

// What dictation reads of the speech model's manager, and the core models' launch work it
// starts once the speech worker is warm.
class ManagerSpeechModelStatus final : public SpeechModelStatus {
public:
    ManagerSpeechModelStatus(ModelManager& models, DirectCoreModelRuntime& coreModels,
                             NotificationCenter& center)
        : m_models(models), m_coreModels(coreModels), m_center(center) {}

    QString activeModelURL() const override;
    bool validate(const QString& folder) const override;
    bool isVerifyingCore() const override;
    void reportModelUnusable(const QString& folder, const QString& reason) override;
    bool modelUnusable() const override;
    ObserverToken observeInventoryChanges(std::function<void()> handler) override;
    // The speech worker warmed up, so the shipped speech model works.
    void startCoreModelsOnLaunch() override;

private:
    ModelManager& m_models;
    DirectCoreModelRuntime& m_coreModels;
    NotificationCenter& m_center;
};

} // namespace hlv
