#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace hlv {

// What started an update cycle.
enum class UpdateCheckKind {
    userInitiated = 0,   // the interactive update: shows the update, downloads and installs on approval
    background = 1,      // a check the engine would schedule by itself
    informationOnly = 2, // no user interface; only reports what the feed offers
};

// One item of the update feed.
struct AppcastItem {
    QString versionString;          // the offered build number as text
    QString shortVersionString;     // the version shown to people
    std::optional<QString> channel; // none for the default channel
    QString archiveURL;
    std::uint64_t archiveLength = 0;
    QByteArray archiveSignature; // detached Ed25519 signature of the archive
};

struct UpdateEngineError {
    static inline const QString engineDomain = QStringLiteral("HLVUpdateEngineErrorDomain");
    // The code a cycle ends with when the feed offered nothing newer.
    static constexpr int noUpdateFound = 1001;

    QString domain = engineDomain;
    int code = 0;
    QString message;
};

// The questions the engine asks of the application, and what it reports. Main thread.
class UpdateEngineDelegate {
public:
    virtual ~UpdateEngineDelegate() = default;
    // False refuses the check; the engine then ends the cycle with an error.
    virtual bool mayPerformUpdateCheck(UpdateCheckKind kind) = 0;
    virtual QString feedURLString() = 0;
    virtual QSet<QString> allowedChannels() = 0;
    // The item to offer, or none to leave the choice to the engine's own rule.
    virtual std::optional<std::size_t> bestValidUpdate(const std::vector<AppcastItem>& items) = 0;
    virtual bool shouldPromptForPermissionToCheckForUpdates() = 0;
    virtual QStringList allowedSystemProfileKeys() = 0;
    virtual bool shouldDownloadReleaseNotes(const AppcastItem& item) = 0;
    virtual void didFindValidUpdate(const AppcastItem& item) = 0;
    virtual void didNotFindUpdate() = 0;
    // The interactive update's archive starts to download: the feed has been read and the user
    // has agreed.
    virtual void willDownloadUpdate(const AppcastItem& item) { (void)item; }
    // The installer is about to be started with the interactive update's install: from now until
    // the cycle ends the app installs (or withdraws the install).
    virtual void willInstallUpdate(const AppcastItem& item) { (void)item; }
    virtual void didFinishUpdateCycle(UpdateCheckKind kind,
                                      const std::optional<UpdateEngineError>& error) = 0;
    // True postpones the install and relaunch; the delegate then runs `install` itself later.
    virtual bool shouldPostponeRelaunch(const AppcastItem& item, std::function<void()> install) = 0;
};

// The update engine: fetches the feed, verifies, downloads and hands the install over.
// Every cycle ends with didFinishUpdateCycle, asynchronously, never inside the call that started it.
class UpdateEngine {
public:
    virtual ~UpdateEngine() = default;
    virtual void setAutomaticallyChecksForUpdates(bool enabled) = 0;
    virtual void setAutomaticallyDownloadsUpdates(bool enabled) = 0;
    virtual void setSendsSystemProfile(bool enabled) = 0;
    virtual void setUserAgentString(const QString& userAgent) = 0;
    // None when started.
    virtual std::optional<UpdateEngineError> startUpdater() = 0;
    virtual bool sessionInProgress() const = 0;
    virtual void checkForUpdateInformation() = 0;
    virtual void checkForUpdates() = 0;
    // Ends the running cycle early (with an error), e.g. when its caller gave up waiting.
    virtual void abortCycle() = 0;
};

} // namespace hlv
