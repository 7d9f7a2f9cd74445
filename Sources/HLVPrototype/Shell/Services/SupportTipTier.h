#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace hlv {

class Bundle;

// The six amounts of an optional tip.
enum class SupportTipTier {
    five = 5,
    ten = 10,
    twentyFive = 25,
    fifty = 50,
    oneHundred = 100,
    twoHundredFifty = 250
};

const std::vector<SupportTipTier>& allTipTiers();
inline int rawValue(SupportTipTier tier) {
    return static_cast<int>(tier);
}
// Nothing for any number that is not one of the six amounts.
std::optional<SupportTipTier> tipTier(int rawValue);

// The tip products' identifiers: the bundle identifier, ".tip.", the amount.
struct SupportProductCatalog {
    static QStringList productIDs(const QString& bundleIdentifier);
    static std::optional<SupportTipTier> tier(const QString& productID, const QString& bundleIdentifier);
    // The bundle's identifier, or "app.halvane.mac" when it has none.
    static QString bundleIdentifier(const Bundle& bundle);
};

} // namespace hlv
