/*
 * Replaces the system side of a permission service in tests: the permissions themselves, privacy
 * pages, alerts, install paths and more. Tests set plain fields, the fakes answer from them, and
 * calls that would act on the desktop are recorded instead. PermissionServiceFakes owns the
 * collaborators and hands them over together with a scheduler in virtual time. The backend's own
 * scheduler pointer starts null, so a test that wants a delayed microphone reading has to set it
 * first.
 */
#pragma once

#include "../Core/IdentityBundle.h"
#include "HLVPrototype/Shell/Services/PermissionBackend.h"
#include "HLVPrototype/Shell/Services/PermissionDragDestination.h"
#include "HLVPrototype/Shell/Services/PermissionPlatform.h"
#include "HLVPrototype/Shell/Services/PermissionService.h"
#include "HLVPrototype/Shell/Services/SpeechModelState.h"

#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"

#include <QStringList>

#include <optional>
#include <vector>

namespace hlv::test {

// The operating system's permissions as a test sets them. Every call is logged in order.
class SimulatedPermissionBackend final : public PermissionBackend {
public:
    int microphoneStatus = 0;
    // What the microphone status becomes when the user answers the request.
    std::optional<int> microphoneAnswer;
    // A request only logs itself and leaves these two flags alone, so a test flips them to play
    // the user granting access.
    bool listen = false;
    bool post = false;
    // Shared by the reading and requesting methods, so their relative order can be checked.
    // soundServerMissing, microphoneUnread and setChangeHandler leave no entry.
    QStringList calls;

    int microphoneAuthorizationStatus() override {
        calls << QStringLiteral("readMicrophone");
        return microphoneStatus;
    }
    QCoro::Task<void> requestMicrophoneAccess() override {
        calls << QStringLiteral("requestMicrophone");
        if (microphoneAnswer)
            microphoneStatus = *microphoneAnswer;
        // Makes this a coroutine; without it the body would have to return a task itself.
        co_return;
    }
    // A fresh reading takes `freshReadingDelay` on `scheduler` (none: at once); then the status is
    // `freshStatus` when set. A reading the scheduler cancels changes nothing.
    Scheduler* scheduler = nullptr;
    Duration freshReadingDelay{};
    std::optional<int> freshStatus;
    bool serverMissing = false;
    QCoro::Task<void> readMicrophoneAfresh() override {
        calls << QStringLiteral("readMicrophoneAfresh");
        // With no scheduler or a zero delay the coroutine does not suspend, and the status is
        // updated straight away.
        if (scheduler && freshReadingDelay > Duration::zero()) {
            try {
                co_await scheduler->sleep(freshReadingDelay);
            } catch (const SleepCancelled&) {
                // Leaves before the assignment, so a cancelled reading keeps the old status
                // although its call is already logged.
                co_return;
            }
        }
        // Looked at after the wait, so a test can still change freshStatus while the reading is
        // pending.
        if (freshStatus)
            microphoneStatus = *freshStatus;
    }
    bool soundServerMissing() override { return serverMissing; }
    bool unread = false;
    bool microphoneUnread() override { return unread; }
    // The service's handler, for a state that changes on its own.
    std::function<void()> changeHandler;
    // Only the last handler is kept. A test plays a change by calling changeHandler itself, and it
    // must have been set by then because an empty std::function throws when called.
    void setChangeHandler(std::function<void()> handler) override { changeHandler = std::move(handler); }
    bool listenEventAccess() override {
        calls << QStringLiteral("readListen");
        return listen;
    }
    void requestListenEventAccess() override { calls << QStringLiteral("requestListen"); }
    bool postEventAccess() override {
        calls << QStringLiteral("readPost");
        return post;
    }
    void requestPostEventAccess() override { calls << QStringLiteral("requestPost"); }

    int count(const QString& call) const { return static_cast<int>(calls.count(call)); }
};

class RecordingDragPresenter final : public PermissionDragPresenter {
public:
    std::optional<PermissionDragDestination> shown;
    // Keeps the whole history; close empties shown but not this.
    std::vector<PermissionDragDestination> shows;
    int closes = 0;

    std::optional<PermissionDragDestination> destination() const override { return shown; }
    void show(PermissionDragDestination destination) override {
        shown = destination;
        shows.push_back(destination);
    }
    void close() override {
        ++closes;
        shown.reset();
    }
};

class RecordingPageOpener final : public PrivacyPageOpener {
public:
    QStringList opened;
    // As on a desktop with privacy pages, unless a test takes them away.
    bool pages = true;
    bool canOpen() const override { return pages; }
    // Logs the address even when pages is false, so a test can notice an open that ignored
    // canOpen.
    void open(const QString& address) override { opened << address; }
};

class RecordingFileRevealer final : public FileRevealer {
public:
    QStringList revealed;
    void reveal(const QString& path) override { revealed << path; }
};

class ScriptedAlertPresenter final : public AlertPresenter {
public:
    struct Alert {
        QString message;
        QString informativeText;
        QStringList buttons;
    };
    // Returned for every alert until the test changes it; present does not wait.
    int answer = 1;
    std::vector<Alert> alerts;
    int present(const QString& message, const QString& informativeText, const QStringList& buttons) override {
        alerts.push_back({message, informativeText, buttons});
        return answer;
    }
};

class FakeInstallLocation final : public InstallLocation {
public:
    QString path = QStringLiteral("/opt/Halvane");
    QString temporary = QStringLiteral("/tmp");
    QString bundlePath() const override { return path; }
    QString temporaryFolder() const override { return temporary; }
};

// The fields are independent, so a test can set up any mix of states; refresh is counted and
// changes none of them.
class FakeSpeechModelState final : public SpeechModelState {
public:
    bool ready = false;
    bool downloading = false;
    bool verifyingCore = false;
    double progress = 0;
    QString statusText;
    QString failure;
    QString unloadable;
    int refreshes = 0;

    bool isReady() const override { return ready; }
    bool isDownloading() const override { return downloading; }
    bool isVerifyingCore() const override { return verifyingCore; }
    double downloadProgress() const override { return progress; }
    QString status() const override { return statusText; }
    QString downloadFailure() const override { return failure; }
    QString loadFailure() const override { return unloadable; }
    void refresh() override { ++refreshes; }
};

// Everything a permission service works with, as fakes in virtual time.
struct PermissionServiceFakes {
    // Declared first and so destroyed last, after the backend, whose scheduler pointer may refer
    // to it.
    VirtualScheduler scheduler;
    NotificationCenter center;
    SimulatedPermissionBackend backend;
    RecordingDragPresenter drag;
    RecordingPageOpener pages;
    RecordingFileRevealer revealer;
    ScriptedAlertPresenter alerts;
    FakeInstallLocation location;

    PermissionService::Collaborators collaborators() {
        // Matched by position, so this order has to follow what Collaborators expects.
        return {backend, scheduler, center, drag, pages, revealer, alerts, location};
    }
};

// The fakes for an app whose identity names it after a bundle of its own, as windows show it.
struct NamedAppPermissionFakes : PermissionServiceFakes {
    IdentityBundle bundle{IdentityBundle::namedInfo()};
};

} // namespace hlv::test
