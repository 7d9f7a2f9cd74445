/*
 * Turns permission and speech model facts into plain values that the setup window shows. The
 * functions keep no state: the presenter reads its services, passes the facts in and hands the
 * results to the window, so the same input gives the same result. Each permission row gets a
 * button state, and the enabled and hidden flags of the three rows together also decide whether
 * the installer warning shows. The model section is built in one go, with its label, bar and
 * buttons chosen from the same flags so that they agree.
 */
#include "HLVPrototype/Shell/Windows/SetupWindowState.h"

#include <algorithm>
#include <cmath>

namespace hlv {

namespace {
const QString allowed = QStringLiteral("Allowed");
const QString allow = QStringLiteral("Allow");

// NaN and values outside 0...1 would make no sense on the bar.
double clampedFraction(double progress) {
    // Clamping alone would let NaN through, since its comparisons are false, and converting NaN to
    // an integer later is undefined. Infinity also becomes 0 here, not 1.
    if (!std::isfinite(progress))
        return 0;
    return std::clamp(progress, 0.0, 1.0);
}
} // namespace

// A grant outranks the phase, and `unread` outranks `soundServerMissing`: while the server has not
// answered, the text asks for patience.
PermissionButtonState SetupWindowState::microphoneButton(bool granted, MicrophonePermissionPhase phase,
                                                         bool soundServerMissing, bool unread) {
    if (granted)
        return {allowed, false, std::nullopt};
    // No sound server or no input device: asking reads them again.
    if (phase == MicrophonePermissionPhase::notDetermined)
        return {QStringLiteral("Check Again"), true, IntelCommand::requestMicrophone, false,
                unread ? QStringLiteral("The sound server has not answered yet. Check again in a moment.")
                : soundServerMissing
                    ? QStringLiteral("No sound server is running. Start one, then check again.")
                    : QStringLiteral("No microphone found. Connect one, then check again.")};
    return {QStringLiteral("Open Settings"), true, IntelCommand::openMicrophoneSettings};
}

PermissionButtonState SetupWindowState::inputMonitoringButton(bool granted, bool requestCanHelp) {
    if (granted)
        return {allowed, false, std::nullopt};
    // Hidden as well as disabled, so this row does not keep the installer warning up.
    if (!requestCanHelp)
        return {allow, false, std::nullopt, true,
                QStringLiteral("Missing: this X server has no XInput2 extension.")};
    return {allow, true, std::nullopt};
}

PermissionButtonState SetupWindowState::automaticPasteButton(bool granted, bool requestCanHelp) {
    if (granted)
        return {allowed, false, std::nullopt};
    if (!requestCanHelp)
        return {allow, false, std::nullopt, true,
                QStringLiteral("Missing: this X server has no XTEST extension.")};
    return {allow, true, std::nullopt};
}

// Truncates, so 100% appears only at the very end: 0.999 gives 99%.
QString SetupWindowState::percentText(double progress) {
    // A hair added before truncating: 0.29 × 100 is 28.999… in binary and must read 29.
    const int percent = static_cast<int>(std::floor(clampedFraction(progress) * 100 + 1e-9));
    return QString::number(percent) + QLatin1Char('%');
}

ModelSectionState SetupWindowState::modelSection(bool ready, bool downloading, bool verifyingCore,
                                                 double progress, const QString& status,
                                                 const QString& downloadFailure, const QString& loadFailure,
                                                 const ShortcutConfiguration& shortcut) {
    ModelSectionState state;
    state.labelSaysReady = ready && !downloading && !verifyingCore;
    // The order matters: running work hides an earlier failure, readiness hides both failures, and
    // a download failure comes before a load failure.
    if (downloading || verifyingCore)
        state.labelText = status;
    else if (ready)
        state.labelText = modelReadyText(shortcut);
    else if (!ready && !downloadFailure.isEmpty())
        state.labelText = QStringLiteral("⚠ ") + downloadFailure;
    else if (!ready && !loadFailure.isEmpty())
        state.labelText = QStringLiteral("⚠ ") + loadFailure + QString::fromUtf8(repairAdvice);
    else
        state.labelText = QString::fromUtf8(modelRequiredText);
    state.downloadHidden = ready || downloading || verifyingCore;
    state.progressHidden = !downloading;
    // Rounds where the percent text truncates: 0.99996 fills the bar at 10000 while the text still
    // reads 99%.
    state.progressValue = static_cast<int>(std::lround(clampedFraction(progress) * progressMaximum));
    state.percentText = percentText(progress);
    state.stopHidden = !downloading;
    // A repair fetches only the files that fail verification, not the size of the whole model.
    if (!loadFailure.isEmpty())
        state.downloadTitle = QString::fromUtf8(repairTitle);
    return state;
}

QString SetupWindowState::modelReadyText(const ShortcutConfiguration& shortcut) {
    // Stays empty for a kind without a case below, which would leave the prefix standing alone.
    QString how;
    switch (shortcut.kind) {
    case ShortcutConfiguration::Kind::key:
    case ShortcutConfiguration::Kind::modifiersOnly:
        how = QStringLiteral("hold ") + shortcut.title() + QStringLiteral(" and speak to dictate");
        break;
    case ShortcutConfiguration::Kind::doubleTapModifier:
        how = QStringLiteral("double tap Alt to start dictating, and again to stop");
        break;
    case ShortcutConfiguration::Kind::capsLock:
        how = QStringLiteral("press Caps Lock to start dictating, and again to stop");
        break;
    case ShortcutConfiguration::Kind::disabled:
        how = QStringLiteral("choose a shortcut in Settings to dictate");
        break;
    }
    // The prefix holds characters outside ASCII, hence the UTF-8 decoding.
    return QString::fromUtf8(modelReadyPrefix) + how;
}

} // namespace hlv
