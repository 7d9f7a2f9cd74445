/*
 * Answers from two asset objects built on the same bundle. No result is stored here, so each call
 * asks them again; the model path is returned without a readiness check.
 */
#include "HLVPrototype/Shell/Services/RefinementAssets.h"

namespace hlv {

bool InstalledRefinementAssets::isSmartLocalReady(SmartLocalModel model) const {
    return m_smartLocal.isReady(model);
}

bool InstalledRefinementAssets::isSmartLocalRuntimeReady() const {
    return m_smartLocal.isRuntimeReady();
}

bool InstalledRefinementAssets::isSageReady() const {
    return m_sage.isReady();
}

QString InstalledRefinementAssets::smartLocalModelPath(SmartLocalModel model) const {
    return m_smartLocal.modelURL(model);
}

} // namespace hlv
