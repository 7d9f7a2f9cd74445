#pragma once

#include "HLVInstall/Journal.h"
#include "HLVPlatform/Scheduling/Scheduler.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QSocketNotifier;

namespace hlv {

// The app's side of the hand-over (its protocol, shared with the installer: HLVInstall/HandoverProtocol.h).
// The install handed to the installer: the app takes it (every start sees it at work from now
// on), starts the installer with it and a channel, and waits for the installer to say that it
// holds the install. Until then the app may withdraw it; the installer, whenever it wakes, then
// does nothing. Main thread only.
class HandoverToInstaller {
public:
    // How long the installer may take to hold the install. A loaded machine starts it within
    // seconds (30 s held before its first step still installs); past this the app withdraws the
    // install and stays, well before a start that waits for the install meanwhile gives up.
    static constexpr Duration limit = std::chrono::seconds(45);

    enum class Outcome {
        taken,    // the installer holds the install: the app quits
        ended,    // the installer ended before it held it: the install was given back
        timedOut, // the installer did not hold it within the limit: the install was withdrawn
    };

    struct Request {
        QString installer; // hlv-update-installer
        QString bundle;    // the bundle in place
        QString staged;    // the new bundle, in its staging folder beside the bundle
        QString executable;
        QStringList relaunchArguments;
        qint64 processToAwait = 0; // the app, which the installer waits for
    };

    // Takes the install and starts the installer; `done` is told the outcome once, later, on the
    // main loop. Null, with `error` set, when the installer could not be started: the install
    // is given back.
    static std::unique_ptr<HandoverToInstaller> start(const Request& request, Scheduler& mainLoop,
                                                      std::function<void(Outcome)> done, int& error);
    // A hand-over still waiting for the installer is withdrawn.
    ~HandoverToInstaller();
    HandoverToInstaller(const HandoverToInstaller&) = delete;
    HandoverToInstaller& operator=(const HandoverToInstaller&) = delete;

    // Why the app withdraws the install.
    enum class Withdrawal {
        quit,   // the user's (or the session's) quit: a start that waits for the install stays quit too
        cancel, // the update section's Cancel
        limit,  // the installer did not hold it within the limit
        ended,  // the hand-over went with its update cycle
    };
    // Withdraws the install: true when the installer, should it still start, does nothing (or
    // ended already); false when it held the install already, which then goes on (the app is to
    // quit). `done` is told nothing more. A quit's withdrawal is noted beside the bundle before the
    // journal goes (HandoverProtocol.h: noteQuitWithdrawal).
    bool withdraw(Withdrawal why);

private:
    explicit HandoverToInstaller(std::function<void(Outcome)> done);
    void heard();
    // Gives the install back or withdraws it: no start waits for it any more.
    void release();

    std::function<void(Outcome)> m_done;
    std::string m_bundle, m_staged;                // as the installer is given them
    std::optional<bundle_swap::Journal> m_journal; // the install the app took for the installer
    int m_channel = -1; // where the installer says it holds the install, and hears a withdrawal
    std::unique_ptr<QObject> m_context;
    std::unique_ptr<QSocketNotifier> m_watch;
    TimerHandle m_limit;
    std::optional<Outcome> m_outcome; // once decided
};

} // namespace hlv
