#pragma once

#include "HLVDirectUpdater/UpdateEngine.h"

#include <QString>

#include <functional>

namespace hlv {

// The windows of the interactive update. Main thread; every call replaces what was shown.
class UpdateUserDriver {
public:
    virtual ~UpdateUserDriver() = default;
    // Asks whether to install the offered update; `reply(true)` installs.
    virtual void showUpdateFound(const AppcastItem& item, std::function<void(bool install)> reply) = 0;
    virtual void showUpToDate() = 0;
    // The feed is being read for the interactive update; `cancel` ends the update.
    virtual void showChecking(std::function<void()> cancel) { (void)cancel; }
    // Download progress; `cancel` ends the update.
    virtual void showProgress(qint64 received, qint64 total, std::function<void()> cancel) = 0;
    // After the download: the archive's signature is checked, then its contents extracted, off
    // the main thread. `cancel` ends the update.
    virtual void showVerifying(std::function<void()> cancel) { (void)cancel; }
    virtual void showExtracting(qint64 read, qint64 total, std::function<void()> cancel) {
        (void)read, (void)total, (void)cancel;
    }
    // The update is ready; it installs once the current activity has finished.
    virtual void showReadyToInstall() = 0;
    virtual void showError(const QString& message) = 0;
    virtual void dismiss() = 0;
};

} // namespace hlv
