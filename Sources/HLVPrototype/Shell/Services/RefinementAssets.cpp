#include "HLVPrototype/Shell/Services/RefinementAssets.h"

#include "HLVPrototype/Models/SageNativeAssets.h"
#include "HLVPrototype/Models/SmartLocalAssets.h"

namespace hlv {

bool InstalledRefinementAssets::isSmartLocalReady(SmartLocalModel model) const {
    return SmartLocalAssets::isReady(model);
}

bool InstalledRefinementAssets::isSageReady() const {
    return SageNativeAssets::isReady();
}

QString InstalledRefinementAssets::smartLocalModelPath(SmartLocalModel model) const {
    return SmartLocalAssets::modelURL(model);
}

} // namespace hlv
