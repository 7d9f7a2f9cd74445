#pragma once

#include <QString>

#include <functional>
#include <memory>

namespace hlv {

class DictationCoordinator;
class DictationShell;
class OverlayController;
class Pasteboard;
class PermissionBackend;
class HistoryRepository;
class Scheduler;
class SettingsRepository;
class SpeechModelStatus;
class CaptureAdmissionGate;
class ModelDownloadPriorityCoordinator;
class QwenServerPool;

// Wiring of the composition root: builds the services a dictation runs on (desktop seams,
// capture, shortcut, indicator, insertion, speech and refinement providers) and the
// coordinator over them, and ends what they started when it goes away.
class DictationWiring {
public:
    // `models` and `admission` outlive the wiring; `admission` is null without an updater.
    DictationWiring(Scheduler& scheduler, SettingsRepository& settings, HistoryRepository& history,
                    SpeechModelStatus& models, CaptureAdmissionGate* admission, QwenServerPool& serverPool,
                    ModelDownloadPriorityCoordinator& downloadPriority);
    // Settles the selections as a quit does, when that has not run, and ends the speech and SAGE
    // workers.
    ~DictationWiring();
    DictationWiring(const DictationWiring&) = delete;
    DictationWiring& operator=(const DictationWiring&) = delete;

    // The quit's work on the selections, run first, once, while every part is there and Qt still
    // answers requests: the shortcut and the audio helper's answers stop reaching the coordinator,
    // the pastes finish, the user's contents go back, the programs reading them are served until
    // the selections are quiet, and what this process holds is handed to the clipboard manager or
    // given up.
    void settleSelectionsForQuit();

    DictationCoordinator& coordinator();
    OverlayController& overlay();
    // The permissions as this desktop has them, read through the shortcut's tap and the paste poster.
    PermissionBackend& permissionBackend();
    // The desktop's clipboard, the one the dictation pastes through.
    Pasteboard& pasteboard();
    // Whether the desktop offers what pasting and the shortcut need (X11).
    bool desktopSupported() const;

    // The speech model folder in use when no model store says otherwise: the bundle's copy when
    // it is complete, else the downloaded one below Application Support.
    static QString defaultActiveModelPath();

private:
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};

} // namespace hlv
