/*
 * Forwards the settings window's reads and requests to the one SmartLocalModelManager and keeps no
 * copy of its values. Eight manager signals are merged into the single signal changed(), which
 * carries no value, so a listener calls the getters again to learn what is new. Requests give no
 * result back to the caller.
 */
#include "HLVPrototype/Shell/Services/SmartModelInventory.h"

#include "HLVPrototype/Models/SmartLocalModelManager.h"

#include <QCoroTask>

namespace hlv {

SmartModelInventory::~SmartModelInventory() = default;

ManagerSmartModelInventory::ManagerSmartModelInventory(SmartLocalModelManager& manager, QObject* parent)
    : SmartModelInventory(parent), m_manager(manager) {
    using M = SmartLocalModelManager;
    // The braced list compiles only while all eight signals have the same pointer type, so one
    // with other parameters needs its own connect. Each signal is chained straight to changed(),
    // and Qt drops the connections when either object is destroyed.
    for (auto signal : {&M::isDownloadingSageChanged, &M::sageStatusChanged, &M::downloadingModelsChanged,
                        &M::modelDownloadStatusChanged, &M::modelDownloadProgressChanged,
                        &M::sageDownloadProgressChanged, &M::readyModelsChanged, &M::sageReadyChanged})
        connect(&m_manager, signal, this, &SmartModelInventory::changed);
}

QSet<SmartLocalModel> ManagerSmartModelInventory::readyModels() const {
    return m_manager.readyModels();
}

QSet<SmartLocalModel> ManagerSmartModelInventory::downloadingModels() const {
    return m_manager.downloadingModels();
}

std::optional<double> ManagerSmartModelInventory::modelDownloadProgress(SmartLocalModel model) const {
    // Bound once, so that the lookup and the end it is compared with belong to the same container.
    const auto& progress = m_manager.modelDownloadProgress();
    if (const auto found = progress.constFind(model); found != progress.constEnd())
        return *found;
    // Not 0.0, which would read as a download that has just begun.
    return std::nullopt;
}

QString ManagerSmartModelInventory::status(SmartLocalModel model) const {
    return m_manager.status(model);
}

bool ManagerSmartModelInventory::sageReady() const {
    return m_manager.sageReady();
}

QString ManagerSmartModelInventory::sageStatus() const {
    return m_manager.sageStatus();
}

bool ManagerSmartModelInventory::isDownloadingSage() const {
    return m_manager.isDownloadingSage();
}

double ManagerSmartModelInventory::sageDownloadProgress() const {
    return m_manager.sageDownloadProgress();
}

void ManagerSmartModelInventory::refresh() {
    m_manager.refresh();
}

void ManagerSmartModelInventory::download(SmartLocalModel model) {
    m_manager.download(model);
}

void ManagerSmartModelInventory::cancelDownload(SmartLocalModel model) {
    m_manager.cancelDownload(model);
}

void ManagerSmartModelInventory::chooseExistingModel(SmartLocalModel model) {
    // The import goes on by itself; its outcome shows in the model's status.
    auto import = m_manager.chooseExistingModel(model);
    // Dropping a QCoro task does not cancel it: the coroutine runs on and frees its own frame at
    // its end.
    Q_UNUSED(import);
}

void ManagerSmartModelInventory::downloadSage() {
    m_manager.downloadSage();
}

void ManagerSmartModelInventory::cancelSageDownload() {
    m_manager.cancelSageDownload();
}

} // namespace hlv
