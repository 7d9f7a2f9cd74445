#pragma once

#include "HLVPrototype/Shell/Services/SpeechModelState.h"

namespace hlv {

// The speech-model manager as the application delegate drives it: its state, plus the
// download commands and the end of the launch-time check of the shipped models.
class RequiredSpeechModel : public SpeechModelState {
public:
    virtual void downloadRecommendedModel() = 0;
    virtual void cancelDownload() = 0;
    // The launch-time check of the verified copy has ended.
    virtual void finishPersistentCoreVerification() = 0;
};

} // namespace hlv
