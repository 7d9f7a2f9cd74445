#pragma once

#include "HLVDirectUpdater/UpdateUserDriver.h"

#include <QPointer>
#include <QWidget>

class QProgressDialog;

#include <memory>

namespace hlv {

// The interactive update's windows as Qt dialogs.
class QtUpdateUserDriver final : public UpdateUserDriver {
public:
    QtUpdateUserDriver();
    ~QtUpdateUserDriver() override;

    void showUpdateFound(const AppcastItem& item, std::function<void(bool install)> reply) override;
    void showUpToDate() override;
    void showChecking(std::function<void()> cancel) override;
    void showProgress(qint64 received, qint64 total, std::function<void()> cancel) override;
    void showVerifying(std::function<void()> cancel) override;
    void showExtracting(qint64 read, qint64 total, std::function<void()> cancel) override;
    void showReadyToInstall() override;
    void showError(const QString& message) override;
    void dismiss() override;

    // The window shown now, if any.
    QWidget* currentDialog() const { return m_dialog; }

private:
    void present(QWidget* dialog);
    // The progress window with this label, made when another window is shown.
    QProgressDialog* progress(const QString& label, std::function<void()> cancel);

    QPointer<QWidget> m_dialog;
    std::function<void()> m_cancel;
};

} // namespace hlv
