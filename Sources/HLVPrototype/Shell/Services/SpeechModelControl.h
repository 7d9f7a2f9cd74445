#pragma once

#include <QObject>
#include <QString>

namespace hlv {

class ModelManager;

// What the settings window reads of the required speech model and asks of its manager.
class SpeechModelControl : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~SpeechModelControl() override;

    virtual bool isReady() const = 0;
    virtual bool isVerifyingCore() const = 0;
    virtual bool isDownloading() const = 0;
    virtual double downloadProgress() const = 0;
    virtual QString status() const = 0;
    // Why the last download failed; empty when it did not (see ModelManager::downloadFailure).
    virtual QString downloadFailure() const { return {}; }
    // Why the model in use could not be loaded; empty when it could (see ModelManager::loadFailure).
    virtual QString loadFailure() const { return {}; }
    // The folder of the model in use (returned also while it is incomplete).
    virtual QString activeModelPath() const = 0;

    virtual void refresh() = 0;
    virtual void downloadRecommendedModel() = 0;
    virtual void cancelDownload() = 0;
    // Asks for a folder and imports it; returns at once, the outcome shows in status().
    virtual void chooseExistingModelFolder() = 0;

Q_SIGNALS:
    // After any of the values above changed.
    void changed();
};

// The application's speech-model manager, which must outlive this object.
class ManagerSpeechModelControl final : public SpeechModelControl {
    Q_OBJECT
public:
    explicit ManagerSpeechModelControl(ModelManager& manager, QObject* parent = nullptr);

    bool isReady() const override;
    bool isVerifyingCore() const override;
    bool isDownloading() const override;
    double downloadProgress() const override;
    QString status() const override;
    QString downloadFailure() const override;
    QString loadFailure() const override;
    QString activeModelPath() const override;

    void refresh() override;
    void downloadRecommendedModel() override;
    void cancelDownload() override;
    void chooseExistingModelFolder() override;

private:
    ModelManager& m_manager;
};

} // namespace hlv
