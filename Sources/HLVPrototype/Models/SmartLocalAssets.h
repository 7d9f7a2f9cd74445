#pragma once

#include "HLVPrototype/Core/SmartLocalModel.h"

#include <QString>

namespace hlv {

// Where the llama.cpp runtime and each model file are, and whether a model can run.
struct SmartLocalAssets {
    // The runtime's "llama-cli" in the bundle (the runtime only ever comes from the bundle).
    static QString runtimeURL();
    // "llama-server" beside it.
    static QString serverURL();
    // First match: the bundle's copy when it passes the readiness size check, the verified
    // shipped copy (two models only), else the Application Support location (returned even when
    // nothing is there).
    static QString modelURL(SmartLocalModel model);
    // The server is an executable file and the model file is larger than its minimum size.
    static bool isReady(SmartLocalModel model);

    static constexpr const char* runtimeFolder = "Runtime/llama-b10448";
};

} // namespace hlv
