#pragma once

#include "HLVPrototype/Core/SmartLocalModel.h"
#include "HLVPrototype/Models/SageNativeAssets.h"
#include "HLVPrototype/Models/SmartLocalAssets.h"

#include <QString>

namespace hlv {

// Whether the refinement models and their runtimes are installed; asked anew on every redraw.
class RefinementAssets {
public:
    virtual ~RefinementAssets() = default;
    // The local language-model runtime and this model's file.
    virtual bool isSmartLocalReady(SmartLocalModel model) const = 0;
    // The local language-model runtime alone (it ships in the bundle).
    virtual bool isSmartLocalRuntimeReady() const = 0;
    // The SAGE worker and its model.
    virtual bool isSageReady() const = 0;
    // Where the model's file is looked for (also when it is missing).
    virtual QString smartLocalModelPath(SmartLocalModel model) const = 0;
};

// The files on disk, where the app looks for them beside and inside `bundle`.
class InstalledRefinementAssets final : public RefinementAssets {
public:
    explicit InstalledRefinementAssets(const Bundle& bundle) : m_smartLocal(bundle), m_sage(bundle) {}

    bool isSmartLocalReady(SmartLocalModel model) const override;
    bool isSmartLocalRuntimeReady() const override;
    bool isSageReady() const override;
    QString smartLocalModelPath(SmartLocalModel model) const override;

private:
    SmartLocalAssets m_smartLocal;
    SageNativeAssets m_sage;
};

} // namespace hlv
