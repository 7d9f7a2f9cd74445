/*
 * Turns each user command into a notification name and posts it on the centre the target was
 * given. The menu and button actions in the header all end in post(), so the name mapping here is
 * the one place that decides what observers must listen for.
 */
#include "HLVPrototype/Shell/Kit/IntelCommandTarget.h"

#include "HLVPlatform/Notifications/NotificationCenter.h"

#include <QString>

namespace hlv {

QString intelCommandName(IntelCommand command) {
    // With no default case, a compiler can warn when a new command lacks its name here.
    switch (command) {
    case IntelCommand::toggleDictation:
        return QString::fromLatin1(intelToggleDictation);
    case IntelCommand::openSettings:
        return QString::fromLatin1(intelOpenSettings);
    case IntelCommand::openSetup:
        return QString::fromLatin1(intelOpenSetup);
    case IntelCommand::revealApplication:
        return QString::fromLatin1(intelRevealApplication);
    case IntelCommand::downloadSpeechModel:
        return QString::fromLatin1(intelDownloadSpeechModel);
    case IntelCommand::cancelSpeechModelDownload:
        return QString::fromLatin1(intelCancelSpeechModelDownload);
    case IntelCommand::requestMicrophone:
        return QString::fromLatin1(intelRequestMicrophone);
    case IntelCommand::openMicrophoneSettings:
        return QString::fromLatin1(intelOpenMicrophoneSettings);
    case IntelCommand::requestInputMonitoring:
        return QString::fromLatin1(intelRequestInputMonitoring);
    case IntelCommand::requestAutomaticPaste:
        return QString::fromLatin1(intelRequestAutomaticPaste);
    case IntelCommand::copyLastTranscript:
        return QString::fromLatin1(intelCopyLastTranscript);
    case IntelCommand::quit:
        return QString::fromLatin1(intelQuit);
    }
    // Reached only by a value outside the enumerators, which gets a null name.
    return {};
}

void IntelCommandTarget::post(IntelCommand command) {
    m_center.post(intelCommandName(command));
}

} // namespace hlv
