#pragma once

#include "HLVPlatform/Bundle/Bundle.h"

#include <QString>
#include <QVariantMap>

#include <optional>

namespace hlv {

enum class DistributionEdition { complete, lite, development };

QString rawValue(DistributionEdition edition);
// The running build's edition, read from the application bundle's "HLVEdition" on every call.
DistributionEdition currentDistributionEdition();
DistributionEdition distributionEdition(const QVariantMap& info);

// What build this is, from the bundle information.
struct HLVAppIdentity {
    // The application bundle, handed over once by the entry point; without one (std::nullopt)
    // the identity is that of empty bundle information.
    static void useBundle(std::optional<Bundle> bundle);
    // The application bundle's display name, read on every call.
    static QString displayName();
    static QString displayName(const QVariantMap& info);
    // The model-download service's name, or nothing when the service may not be used.
    static std::optional<QString> downloaderServiceName(const QVariantMap& info);

    static constexpr const char* acceptedBundleIdentifiers[] = {"app.halvane.mac", "app.halvane.mac.lite",
                                                                "app.halvane.mac.development"};
};

// The four texts of the credits screen.
struct HLVBuildIdentity {
    QString displayName;
    QString version;
    QString buildNumber;
    QString editionName;

    explicit HLVBuildIdentity(const QVariantMap& infoDictionary);
    bool operator==(const HLVBuildIdentity&) const = default;
};

} // namespace hlv
