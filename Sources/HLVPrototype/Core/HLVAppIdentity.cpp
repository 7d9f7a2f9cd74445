/*
 * Answers what build is running by looking up string values in the application bundle's
 * information. useBundle() stores the bundle in one process-wide place guarded by a mutex; the
 * calls without arguments copy it from there, read its information and pass the map to their
 * overloads that take one. Those overloads work on the map alone, and a missing or non-string
 * value leads to a fallback or to nothing.
 */
#include "HLVPrototype/Core/HLVAppIdentity.h"

#include <mutex>

namespace hlv {

namespace {

// A value counts only when it is a string.
std::optional<QString> stringValue(const QVariantMap& info, const char* key) {
    const auto it = info.constFind(QString::fromLatin1(key));
    // A number is not converted: an integer 5 under the key counts as missing, not as "5".
    if (it == info.constEnd() || it->typeId() != QMetaType::QString)
        return std::nullopt;
    return it->toString();
}

struct ApplicationBundle {
    std::mutex mutex;
    std::optional<Bundle> bundle;
};

ApplicationBundle& applicationBundle() {
    static ApplicationBundle a;
    return a;
}

// Read outside the lock: the information comes from a file.
QVariantMap applicationInfo() {
    auto& a = applicationBundle();
    std::optional<Bundle> bundle;
    {
        std::lock_guard lock(a.mutex);
        bundle = a.bundle;
    }
    return bundle ? bundle->infoDictionary() : QVariantMap();
}

} // namespace

void HLVAppIdentity::useBundle(std::optional<Bundle> bundle) {
    auto& a = applicationBundle();
    std::lock_guard lock(a.mutex);
    a.bundle = std::move(bundle);
}

QString rawValue(DistributionEdition edition) {
    switch (edition) {
    case DistributionEdition::complete:
        return QStringLiteral("complete");
    case DistributionEdition::lite:
        return QStringLiteral("lite");
    case DistributionEdition::development:
        return QStringLiteral("development");
    }
    return {};
}

DistributionEdition distributionEdition(const QVariantMap& info) {
    // A missing value equals neither string, so it ends as development, as does an unknown or
    // differently cased one such as "Lite".
    const auto edition = stringValue(info, "HLVEdition");
    if (edition == QStringLiteral("complete"))
        return DistributionEdition::complete;
    if (edition == QStringLiteral("lite"))
        return DistributionEdition::lite;
    return DistributionEdition::development;
}

DistributionEdition currentDistributionEdition() {
    return distributionEdition(applicationInfo());
}

QString HLVAppIdentity::displayName() {
    return displayName(applicationInfo());
}

QString HLVAppIdentity::displayName(const QVariantMap& info) {
    // Only a missing or non-string value moves on to the next key; an empty string is returned as
    // it is.
    if (auto name = stringValue(info, "CFBundleDisplayName"))
        return *name;
    if (auto name = stringValue(info, "CFBundleName"))
        return *name;
    return QStringLiteral("Halvane");
}

std::optional<QString> HLVAppIdentity::downloaderServiceName(const QVariantMap& info) {
    if (info.isEmpty())
        return std::nullopt;
    const auto bundleID = stringValue(info, "CFBundleIdentifier");
    if (!bundleID)
        return std::nullopt;
    const auto serviceName = stringValue(info, "HLVModelDownloaderServiceName");
    if (!serviceName)
        return std::nullopt;
    // The name must be the bundle's own identifier plus the suffix: "app.halvane.mac.lite" goes
    // only with "app.halvane.mac.lite.model-downloader".
    if (*serviceName != *bundleID + QStringLiteral(".model-downloader"))
        return std::nullopt;
    bool accepted = false;
    for (const char* id : acceptedBundleIdentifiers)
        accepted = accepted || *bundleID == QLatin1String(id);
    if (!accepted)
        return std::nullopt;
    // This one identifier also needs the channel "developer-id"; a missing channel compares
    // unequal and is refused too. The lite and development identifiers skip this test.
    if (*bundleID == QStringLiteral("app.halvane.mac") &&
        stringValue(info, "HLVDistributionChannel") != QStringLiteral("developer-id"))
        return std::nullopt;
    return serviceName;
}

HLVBuildIdentity::HLVBuildIdentity(const QVariantMap& info)
    : displayName(HLVAppIdentity::displayName(info)),
      version(stringValue(info, "CFBundleShortVersionString").value_or(QStringLiteral("Unknown"))),
      buildNumber(stringValue(info, "CFBundleVersion").value_or(QStringLiteral("Unknown"))) {
    // Tests the same strings as distributionEdition(), so a new edition has to be added in both.
    const auto edition = stringValue(info, "HLVEdition");
    if (edition == QStringLiteral("complete"))
        editionName = QStringLiteral("Full edition");
    else if (edition == QStringLiteral("lite"))
        editionName = QStringLiteral("Lite edition");
    else
        editionName = QStringLiteral("Development build");
}

} // namespace hlv
