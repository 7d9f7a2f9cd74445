#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantMap>

namespace hlv::test {

// The updater's part of Info.json as a signed direct build ships it, without a build number.
inline QVariantMap directUpdaterInfo() {
    return QJsonDocument::fromJson(R"({
        "CFBundleIdentifier": "app.halvane.mac",
        "HLVDistributionChannel": "developer-id",
        "SUFeedURL": "https://updates.example.test/appcast.xml",
        "SURequireSignedFeed": true,
        "SUVerifyUpdateBeforeExtraction": true,
        "SUSignedFeedFailureExpirationInterval": 0,
        "SUEnableDownloaderService": true,
        "SUEnableInstallerLauncherService": true,
        "SUPublicEDKey": "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8="
    })")
        .object()
        .toVariantMap();
}

} // namespace hlv::test
