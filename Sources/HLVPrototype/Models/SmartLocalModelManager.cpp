#include "HLVPrototype/Models/SmartLocalModelManager.h"

#include <QThreadPool>

namespace hlv {

SmartLocalModelManager::SmartLocalModelManager(Dependencies dependencies, bool resumeDownloadIntent,
                                               QObject* parent)
    : QObject(parent), m_d(std::move(dependencies)), m_workers(std::make_shared<QThreadPool>()),
      m_status(QStringLiteral("Checking Smart Local model\u2026")),
      m_sageStatus(QStringLiteral("SAGE is not installed")) {
    Q_UNUSED(resumeDownloadIntent);
}

SmartLocalModelManager::~SmartLocalModelManager() = default;

void SmartLocalModelManager::refresh() {}

QString SmartLocalModelManager::status(SmartLocalModel model) const {
    if (const auto it = m_modelDownloadStatus.find(model); it != m_modelDownloadStatus.end())
        return *it;
    return m_readyModels.contains(model) ? QStringLiteral("Installed and ready")
                                         : QStringLiteral("Not downloaded");
}

bool SmartLocalModelManager::validateModel(const QString&) {
    return false;
}

void SmartLocalModelManager::download(SmartLocalModel) {}
void SmartLocalModelManager::cancelDownload(SmartLocalModel) {}
void SmartLocalModelManager::downloadSage() {}
void SmartLocalModelManager::cancelSageDownload() {}

QCoro::Task<void> SmartLocalModelManager::chooseExistingModel(SmartLocalModel) {
    co_return;
}

} // namespace hlv
