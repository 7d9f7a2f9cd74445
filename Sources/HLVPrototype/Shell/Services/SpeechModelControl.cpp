/*
 * Passes the settings window's reads and requests about the speech model on to ModelManager and
 * stores nothing itself. Five manager signals become the one signal changed(), after which a
 * listener reads the getters again. The two requests that start coroutines let go of their tasks,
 * so callers never wait here.
 */
#include "HLVPrototype/Shell/Services/SpeechModelControl.h"

#include "HLVPrototype/Models/ModelManager.h"

#include <QCoroTask>

namespace hlv {

SpeechModelControl::~SpeechModelControl() = default;

ManagerSpeechModelControl::ManagerSpeechModelControl(ModelManager& manager, QObject* parent)
    : SpeechModelControl(parent), m_manager(manager) {
    using M = ModelManager;
    // The failure texts have no signal in this list: a listener must read them again on any of
    // these five. All five need the same signal type for the list to compile.
    for (auto signal : {&M::isReadyChanged, &M::statusChanged, &M::isDownloadingChanged,
                        &M::isVerifyingCoreChanged, &M::downloadProgressChanged})
        connect(&m_manager, signal, this, &SpeechModelControl::changed);
}

bool ManagerSpeechModelControl::isReady() const {
    return m_manager.isReady();
}

bool ManagerSpeechModelControl::isVerifyingCore() const {
    return m_manager.isVerifyingCore();
}

bool ManagerSpeechModelControl::isDownloading() const {
    return m_manager.isDownloading();
}

double ManagerSpeechModelControl::downloadProgress() const {
    return m_manager.downloadProgress();
}

QString ManagerSpeechModelControl::status() const {
    return m_manager.status();
}

QString ManagerSpeechModelControl::downloadFailure() const {
    return m_manager.downloadFailure();
}

QString ManagerSpeechModelControl::loadFailure() const {
    return m_manager.loadFailure();
}

QString ManagerSpeechModelControl::activeModelPath() const {
    return m_manager.activeModelURL();
}

void ManagerSpeechModelControl::refresh() {
    // A model that could not be loaded is verified again; the outcome shows in the status.
    auto verifying = m_manager.verifyAgain();
    // The dropped task goes on to its end, so this returns before the verification has an outcome.
    Q_UNUSED(verifying);
}

void ManagerSpeechModelControl::downloadRecommendedModel() {
    m_manager.downloadRecommendedModel();
}

void ManagerSpeechModelControl::cancelDownload() {
    m_manager.cancelDownload();
}

void ManagerSpeechModelControl::chooseExistingModelFolder() {
    // The import goes on by itself; its outcome shows in the status.
    auto import = m_manager.chooseExistingModelFolder();
    // As in refresh(), letting go of the task leaves the coroutine running.
    Q_UNUSED(import);
}

} // namespace hlv
