#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace hlv {

// One installable model as a card: what comes in, and everything the card shows derived from it.
// The card keeps nothing; it is derived again at every redraw.
struct ModelCard {
    using Action = std::function<void()>;

    QString title;
    QString role;
    QString status;
    bool ready = false;
    // Its files are there but it could not be loaded: installed, in need of repair.
    bool damaged = false;
    bool selected = false;
    QString size;
    QString runtime;
    QString processingTime;
    QString path;
    QString chooseTitle;
    Action refresh;
    Action choose;
    Action reveal;
    Action select; // optional
    QString downloadTitle;
    bool downloading = false;
    bool verifying = false;
    Action download;
    Action cancelDownload; // optional
    std::optional<double> progress;

    enum class Tint { green, secondary, orange };
    // What sits in the action row after "Refresh" while the model is not ready.
    enum class Slot { none, verifying, progress, download };

    struct Look {
        QString stateLabel;
        QString symbol;
        Tint tint = Tint::secondary;
        // The badge is a button calling `select`, with the tooltip "Select this model".
        bool badgeIsButton = false;
        Slot slot = Slot::none;
        QString progressLabel; // with the progress bar
        double progressValue = 0;
        bool showsStop = false;
        bool showsSelect = false;
        bool chooseEnabled = true;
        bool revealEnabled = true;
        // The labelled rows, in order.
        std::vector<std::pair<QString, QString>> rows;
    };
    // `downloadService`: whether this build has a model-download service.
    Look look(bool downloadService) const;

    // "Downloading · N%", N the whole-number part of the percentage.
    static QString progressLabel(double progress);

    static constexpr const char* selectTooltip = "Select this model";
    static constexpr const char* verifyingLabel = "Verifying existing local models\u2026";
};

} // namespace hlv
