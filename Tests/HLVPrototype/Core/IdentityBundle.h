#pragma once

#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPrototype/Core/HLVAppIdentity.h"
#include "TestSupport/TestHelpers.h"

namespace hlv::test {

// A temporary bundle that the app's identity reads while it lives, as the entry point hands the
// identity the app's own bundle.
class IdentityBundle : public TemporaryBundle {
public:
    explicit IdentityBundle(const QVariantMap& info = defaultInfo()) : TemporaryBundle(info) {
        HLVAppIdentity::useBundle(Bundle(root()));
    }
    ~IdentityBundle() { HLVAppIdentity::useBundle(std::nullopt); }
};

} // namespace hlv::test
