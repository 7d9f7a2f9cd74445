/*
 * Lists the tip tiers and converts between a tier, its amount and its store product identifier.
 * The order of allTipTiers() is shared state in effect: productIDs() builds its list in that
 * order, and tier() turns a position in that list back into a tier.
 */
#include "HLVPrototype/Shell/Services/SupportTipTier.h"

#include "HLVPlatform/Bundle/Bundle.h"

namespace hlv {

// Built at the first call and kept until the program ends, so the reference stays valid.
const std::vector<SupportTipTier>& allTipTiers() {
    static const std::vector<SupportTipTier> tiers{
        SupportTipTier::five,  SupportTipTier::ten,        SupportTipTier::twentyFive,
        SupportTipTier::fifty, SupportTipTier::oneHundred, SupportTipTier::twoHundredFifty};
    return tiers;
}

std::optional<SupportTipTier> tipTier(int value) {
    for (SupportTipTier tier : allTipTiers())
        if (rawValue(tier) == value)
            return tier;
    return std::nullopt;
}

QStringList SupportProductCatalog::productIDs(const QString& bundleIdentifier) {
    QStringList ids;
    for (SupportTipTier tier : allTipTiers())
        ids << bundleIdentifier + QStringLiteral(".tip.") + QString::number(rawValue(tier));
    return ids;
}

std::optional<SupportTipTier> SupportProductCatalog::tier(const QString& productID,
                                                          const QString& bundleIdentifier) {
    const QStringList ids = productIDs(bundleIdentifier);
    // Both lists have the same order and length. "app.halvane.mac.tip.25" is found at index 2,
    // which is `twentyFive`; the whole text must match, including the bundle identifier.
    for (std::size_t i = 0; i < allTipTiers().size(); ++i)
        if (ids.at(static_cast<int>(i)) == productID)
            return allTipTiers()[i];
    return std::nullopt;
}

QString SupportProductCatalog::bundleIdentifier(const Bundle& bundle) {
    return bundle.string(QStringLiteral("CFBundleIdentifier")).value_or(QStringLiteral("app.halvane.mac"));
}

} // namespace hlv
