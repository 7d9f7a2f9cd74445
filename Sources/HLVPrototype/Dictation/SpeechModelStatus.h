#pragma once

#include "HLVPlatform/Notifications/NotificationCenter.h"

#include <QString>

#include <functional>

namespace hlv {

// What dictation needs of the model store: where the required speech model is, whether its key
// files are there, whether the shipped copy is still being verified, and the inventory changes.
class SpeechModelStatus {
public:
    virtual ~SpeechModelStatus() = default;
    virtual QString activeModelURL() const = 0;
    // The model's key files exist below the folder and are not empty.
    virtual bool validate(const QString& folder) const = 0;
    virtual bool isVerifyingCore() const = 0;
    // The speech worker could not load the model in `folder` (main thread).
    virtual void reportModelUnusable(const QString& folder, const QString& reason) {
        (void)folder;
        (void)reason;
    }
    // Whether the model in use was found unusable and not repaired since.
    virtual bool modelUnusable() const { return false; }
    // Runs `handler` on the main thread whenever the model inventory changed.
    virtual ObserverToken observeInventoryChanges(std::function<void()> handler) = 0;
    // The speech worker is warm: the verified core-model store may finish its launch work.
    // Safe to call after the coordinator is gone.
    virtual void startCoreModelsOnLaunch() = 0;
};

} // namespace hlv
