#pragma once

#include "HLVPrototype/Core/SmartLocalModel.h"

#include "HLVPlatform/Bundle/Bundle.h"

#include <QString>

namespace hlv {

// Where the llama.cpp runtime and each model file are, and whether a model can run, for the
// application bundle it is given.
class SmartLocalAssets {
public:
    explicit SmartLocalAssets(Bundle bundle) : m_bundle(std::move(bundle)) {}

    // The runtime's "llama-cli" in the bundle (the runtime only ever comes from the bundle).
    QString runtimeURL() const;
    // "llama-server" beside it.
    QString serverURL() const;
    // First match: the bundle's copy when it passes the readiness size check, the verified
    // shipped copy (two models only), else the Application Support location (returned even when
    // nothing is there).
    QString modelURL(SmartLocalModel model) const;
    // The server is an executable file and the model file is larger than its minimum size.
    bool isReady(SmartLocalModel model) const;
    // The server alone is an executable file.
    bool isRuntimeReady() const;

    static constexpr const char* runtimeFolder = "Runtime/llama-b10448";

private:
    Bundle m_bundle;
};

} // namespace hlv
