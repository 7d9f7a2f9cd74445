#pragma once

#include <QObject>
#include <QString>

namespace hlv {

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

    virtual void refresh() = 0;
    virtual void downloadRecommendedModel() = 0;
    virtual void cancelDownload() = 0;

Q_SIGNALS:
    // After any of the values above changed.
    void changed();
};

} // namespace hlv
