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

    // The default bundle under a display name of its own, so that a text naming the app shows
    // where it took the name from.
    static QVariantMap namedInfo() {
        QVariantMap info = defaultInfo();
        info.insert(QStringLiteral("CFBundleDisplayName"), QStringLiteral("Halvane ") + QString::number(7));
        return info;
    }
};

} // namespace hlv::test
