/*
 * Keeps two independent records in the user defaults: an array of raw model values and a single
 * flag. A change to the array goes through models(), which turns the stored entries into a set,
 * and then writes the whole list back. Entries that models() skips are therefore gone after the
 * next set().
 */
#include "HLVPrototype/Models/Downloads/OptionalModelDownloadIntent.h"

#include "HLVPlatform/Defaults/UserDefaults.h"

#include <QStringList>
#include <QVariantList>

#include <algorithm>

namespace hlv {

QSet<SmartLocalModel> OptionalModelDownloadIntent::models(const UserDefaults& defaults) {
    QSet<SmartLocalModel> result;
    const std::optional<QVariantList> stored = defaults.arrayValue(QLatin1String(kModelsKey));
    if (!stored)
        return result;
    for (const QVariant& entry : *stored) {
        // Without this test toString() would turn a stored number such as 5 into the text "5" and
        // look that up as a raw value.
        if (entry.typeId() != QMetaType::QString)
            continue;
        if (const auto model = fromRawValue<SmartLocalModel>(entry.toString()))
            result.insert(*model);
    }
    return result;
}

void OptionalModelDownloadIntent::set(SmartLocalModel model, bool requested, UserDefaults& defaults) {
    QSet<SmartLocalModel> current = models(defaults);
    if (requested)
        current.insert(model);
    else
        current.remove(model);
    QStringList raw;
    for (SmartLocalModel m : current)
        raw.append(rawValue(m));
    // QSet iterates in no fixed order, so sorting makes equal sets store equal arrays.
    std::sort(raw.begin(), raw.end());
    defaults.set(QLatin1String(kModelsKey), raw);
}

bool OptionalModelDownloadIntent::sageRequested(const UserDefaults& defaults) {
    return defaults.boolValue(QLatin1String(kSageKey)).value_or(false);
}

void OptionalModelDownloadIntent::setSage(bool requested, UserDefaults& defaults) {
    defaults.set(QLatin1String(kSageKey), requested);
}

} // namespace hlv
