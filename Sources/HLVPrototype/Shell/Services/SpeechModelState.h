#pragma once

#include <QString>

namespace hlv {

// What the setup window reads of the speech-model manager, and the one call it makes.
// Downloads are started and stopped through commands, not through this interface.
class SpeechModelState {
public:
    virtual ~SpeechModelState() = default;
    virtual bool isReady() const = 0;
    virtual bool isDownloading() const = 0;
    // The verified copy of the shipped models is still being checked.
    virtual bool isVerifyingCore() const = 0;
    // 0 to 1.
    virtual double downloadProgress() const = 0;
    virtual QString status() const = 0;
    // Why the last download failed; empty when it did not (see ModelManager::downloadFailure).
    virtual QString downloadFailure() const { return {}; }
    // Why the model in use could not be loaded; empty when it could (see ModelManager::loadFailure).
    virtual QString loadFailure() const { return {}; }
    // Reads the model folder again (main thread).
    virtual void refresh() = 0;
};

} // namespace hlv
