#pragma once

#include "HLVPrototype/Core/SmartLocalModel.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <optional>

namespace hlv {

class SmartLocalModelManager;

// What the settings window reads of the optional Smart Local and SAGE models and asks of their
// manager.
class SmartModelInventory : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~SmartModelInventory() override;

    // The installed models that can run.
    virtual QSet<SmartLocalModel> readyModels() const = 0;
    virtual QSet<SmartLocalModel> downloadingModels() const = 0;
    // 0 to 1; none while the model has no entry.
    virtual std::optional<double> modelDownloadProgress(SmartLocalModel model) const = 0;
    // The model's download status, else "Installed and ready" or "Not downloaded".
    virtual QString status(SmartLocalModel model) const = 0;
    virtual bool sageReady() const = 0;
    virtual QString sageStatus() const = 0;
    virtual bool isDownloadingSage() const = 0;
    virtual double sageDownloadProgress() const = 0;

    // Looks at the disk again and publishes what changed.
    virtual void refresh() = 0;
    virtual void download(SmartLocalModel model) = 0;
    virtual void cancelDownload(SmartLocalModel model) = 0;
    // Asks for a model file and installs a copy; returns at once, the outcome shows in status().
    virtual void chooseExistingModel(SmartLocalModel model) = 0;
    virtual void downloadSage() = 0;
    virtual void cancelSageDownload() = 0;

Q_SIGNALS:
    // After any of the values above changed.
    void changed();
};

// The application's Smart Local model manager, which must outlive this object.
class ManagerSmartModelInventory final : public SmartModelInventory {
    Q_OBJECT
public:
    explicit ManagerSmartModelInventory(SmartLocalModelManager& manager, QObject* parent = nullptr);

    QSet<SmartLocalModel> readyModels() const override;
    QSet<SmartLocalModel> downloadingModels() const override;
    std::optional<double> modelDownloadProgress(SmartLocalModel model) const override;
    QString status(SmartLocalModel model) const override;
    bool sageReady() const override;
    QString sageStatus() const override;
    bool isDownloadingSage() const override;
    double sageDownloadProgress() const override;

    void refresh() override;
    void download(SmartLocalModel model) override;
    void cancelDownload(SmartLocalModel model) override;
    void chooseExistingModel(SmartLocalModel model) override;
    void downloadSage() override;
    void cancelSageDownload() override;

private:
    SmartLocalModelManager& m_manager;
};

} // namespace hlv
