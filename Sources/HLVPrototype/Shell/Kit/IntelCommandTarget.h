#pragma once

#include <array>

class QString;

namespace hlv {

class NotificationCenter;

// The user commands of the menu and the setup window, in the order of the observers.
enum class IntelCommand {
    toggleDictation,
    openSettings,
    openSetup,
    revealApplication,
    downloadSpeechModel,
    cancelSpeechModelDownload,
    requestMicrophone,
    openMicrophoneSettings,
    requestInputMonitoring,
    requestAutomaticPaste,
    copyLastTranscript,
    quit,
};

inline constexpr const char* intelToggleDictation = "HLV.Intel.ToggleDictation";
inline constexpr const char* intelOpenSettings = "HLV.Intel.OpenSettings";
inline constexpr const char* intelOpenSetup = "HLV.Intel.OpenSetup";
inline constexpr const char* intelRevealApplication = "HLV.Intel.RevealApplication";
inline constexpr const char* intelDownloadSpeechModel = "HLV.Intel.DownloadSpeechModel";
inline constexpr const char* intelCancelSpeechModelDownload = "HLV.Intel.CancelSpeechModelDownload";
inline constexpr const char* intelRequestMicrophone = "HLV.Intel.RequestMicrophone";
inline constexpr const char* intelOpenMicrophoneSettings = "HLV.Intel.OpenMicrophoneSettings";
inline constexpr const char* intelRequestInputMonitoring = "HLV.Intel.RequestInputMonitoring";
inline constexpr const char* intelRequestAutomaticPaste = "HLV.Intel.RequestAutomaticPaste";
inline constexpr const char* intelCopyLastTranscript = "HLV.Intel.CopyLastTranscript";
inline constexpr const char* intelQuit = "HLV.Intel.Quit";

inline constexpr std::array<IntelCommand, 12> allIntelCommands = {
    IntelCommand::toggleDictation,
    IntelCommand::openSettings,
    IntelCommand::openSetup,
    IntelCommand::revealApplication,
    IntelCommand::downloadSpeechModel,
    IntelCommand::cancelSpeechModelDownload,
    IntelCommand::requestMicrophone,
    IntelCommand::openMicrophoneSettings,
    IntelCommand::requestInputMonitoring,
    IntelCommand::requestAutomaticPaste,
    IntelCommand::copyLastTranscript,
    IntelCommand::quit,
};

// The notification name a command travels under.
QString intelCommandName(IntelCommand command);

// The one command object that menu entries and setup-window buttons target. Each action posts
// its command's notification (no object, no user information) and does nothing else; any
// thread may call them, and observers of the centre run on its thread.
class IntelCommandTarget {
public:
    explicit IntelCommandTarget(NotificationCenter& center) : m_center(center) {}

    void post(IntelCommand command);

    void toggleDictation() { post(IntelCommand::toggleDictation); }
    void openSettings() { post(IntelCommand::openSettings); }
    void openSetup() { post(IntelCommand::openSetup); }
    void revealApplication() { post(IntelCommand::revealApplication); }
    void downloadSpeechModel() { post(IntelCommand::downloadSpeechModel); }
    void cancelSpeechModelDownload() { post(IntelCommand::cancelSpeechModelDownload); }
    void requestMicrophone() { post(IntelCommand::requestMicrophone); }
    void openMicrophoneSettings() { post(IntelCommand::openMicrophoneSettings); }
    void requestInputMonitoring() { post(IntelCommand::requestInputMonitoring); }
    void requestAutomaticPaste() { post(IntelCommand::requestAutomaticPaste); }
    void copyLastTranscript() { post(IntelCommand::copyLastTranscript); }
    void quit() { post(IntelCommand::quit); }

private:
    NotificationCenter& m_center;
};

} // namespace hlv
