/*
 * Turns the plain facts about a model into everything its card displays, so a view only has to
 * copy the result. The badge, the action slot and the enabled buttons each follow their own rule,
 * and the same input gives the same look.
 */
#include "HLVPrototype/Shell/Tabs/SpeechModels/ModelCard.h"

#include <algorithm>
#include <cmath>

namespace hlv {

ModelCard::Look ModelCard::look(bool downloadService) const {
    Look look;
    // The order decides: ready outranks damaged, and a selected model that is not ready is shown
    // by its fault, not as "Selected".
    if (ready && selected) {
        look.stateLabel = QStringLiteral("Selected");
        look.symbol = QStringLiteral("checkmark.circle.fill");
        look.tint = Tint::green;
    } else if (ready) {
        look.stateLabel = QStringLiteral("Installed");
        look.symbol = QStringLiteral("circle");
        look.tint = Tint::secondary;
    } else if (damaged) {
        look.stateLabel = QStringLiteral("Needs repair");
        look.symbol = QStringLiteral("externaldrive.badge.exclamationmark");
        look.tint = Tint::orange;
    } else {
        look.stateLabel = QStringLiteral("Not installed");
        look.symbol = QStringLiteral("externaldrive.badge.exclamationmark");
        look.tint = Tint::orange;
    }
    const bool offersSelection = select && ready && !selected;
    look.badgeIsButton = offersSelection;
    look.showsSelect = offersSelection;

    if (!ready) {
        // At most one slot is filled: verifying hides a running download, and either hides the
        // download button. A ready model keeps Slot::none.
        if (verifying) {
            look.slot = Slot::verifying;
        } else if (downloading) {
            look.slot = Slot::progress;
            // A missing progress counts as 0, and a value such as 1.2 is held at 1.
            look.progressValue = std::clamp(progress.value_or(0), 0.0, 1.0);
            look.progressLabel = progressLabel(progress.value_or(0));
            look.showsStop = static_cast<bool>(cancelDownload);
        } else if (downloadService) {
            look.slot = Slot::download;
        }
    }
    look.chooseEnabled = !verifying;
    look.revealEnabled = ready;
    look.rows = {
        {QStringLiteral("Role"), role},
        {QStringLiteral("Size"), size},
        {QStringLiteral("Runtime"), runtime},
        {QStringLiteral("Processing time"), processingTime},
        {QStringLiteral("Processing"), QStringLiteral("100% on this computer")},
        {QStringLiteral("Location"), path},
    };
    return look;
}

QString ModelCard::progressLabel(double progress) {
    // The tiny allowance keeps a fraction like 0.29, whose product is 28.999…, at 29.
    const double percent = std::clamp(progress, 0.0, 1.0) * 100 + 1e-9;
    // Rounding down keeps 100% for the end: 0.999 gives 99.9 and reads 99%.
    return QStringLiteral("Downloading \u00b7 ") + QString::number(static_cast<int>(std::floor(percent))) +
           QStringLiteral("%");
}

} // namespace hlv
