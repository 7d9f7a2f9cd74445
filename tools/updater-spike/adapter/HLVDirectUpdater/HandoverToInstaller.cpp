#include "HLVDirectUpdater/HandoverToInstaller.h"

#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Process/ProcessLauncher.h"

#include "HLVInstall/HandoverProtocol.h"
#include "HLVInstall/TrialTimes.h"

#include <QFile>
#include <QSocketNotifier>

#include <cerrno>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hlv {

namespace {

const char* causeOf(HandoverToInstaller::Withdrawal why) {
    switch (why) {
    case HandoverToInstaller::Withdrawal::quit:
        return "quit";
    case HandoverToInstaller::Withdrawal::cancel:
        return "cancel";
    case HandoverToInstaller::Withdrawal::limit:
        return "limit";
    case HandoverToInstaller::Withdrawal::ended:
        break;
    }
    return "ended";
}

} // namespace

static_assert(HandoverToInstaller::limit < version_trial::installWait,
              "a start that waits for the install hears of its withdrawal before it gives up");

HandoverToInstaller::HandoverToInstaller(std::function<void(Outcome)> done)
    : m_done(std::move(done)), m_context(std::make_unique<QObject>()) {}

std::unique_ptr<HandoverToInstaller> HandoverToInstaller::start(const Request& request, Scheduler& mainLoop,
                                                                std::function<void(Outcome)> done,
                                                                int& error) {
    std::unique_ptr<HandoverToInstaller> handover(new HandoverToInstaller(std::move(done)));
    // Every start sees the install at work from now on and waits for it: none falls between the
    // user's click and the installer's first step. Where the app cannot take it (another install
    // holds the bundle), the installer begins its own.
    handover->m_bundle = QFile::encodeName(request.bundle).toStdString();
    handover->m_staged = QFile::encodeName(request.staged).toStdString();
    handover->m_journal = handover_protocol::take(handover->m_bundle, handover->m_staged);
    // A socket pair: the installer says on it that it holds the install, and hears a withdrawal.
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
        error = errno;
        handover->m_outcome = Outcome::ended;
        handover->release(); // nothing started: no start waits for the install
        return nullptr;
    }
    handover->m_channel = channel[0];
    ::fcntl(channel[0], F_SETFL, ::fcntl(channel[0], F_GETFL) | O_NONBLOCK);
    ProcessLauncher::Request launch;
    launch.program = request.installer;
    launch.descriptors = {{STDOUT_FILENO, STDOUT_FILENO},
                          {STDERR_FILENO, STDERR_FILENO},
                          {handover_protocol::takenFd, channel[1]}};
    launch.arguments = {QLatin1String(handover_protocol::takenOption) +
                        QString::number(handover_protocol::takenFd)};
    if (handover->m_journal) {
        launch.descriptors.push_back({handover_protocol::journalFd, handover->m_journal->descriptor()});
        launch.arguments << QLatin1String(handover_protocol::journalOption) +
                                QString::number(handover_protocol::journalFd);
    }
    launch.arguments << QString::number(request.processToAwait) << request.bundle << request.staged
                     << request.executable;
    launch.arguments << request.relaunchArguments;
    const pid_t installer = ProcessLauncher::launchDetached(launch, &error);
    ::close(channel[1]);
    if (installer < 0) {
        handover->m_outcome = Outcome::ended;
        handover->release();
        return nullptr;
    }
    Log::info("update", QStringLiteral("event=installer_started pid=%1 install_taken=%2")
                            .arg(installer)
                            .arg(handover->m_journal ? QStringLiteral("true") : QStringLiteral("false")));
    HandoverToInstaller* raw = handover.get();
    raw->m_watch = std::make_unique<QSocketNotifier>(raw->m_channel, QSocketNotifier::Read);
    QObject::connect(raw->m_watch.get(), &QSocketNotifier::activated, raw->m_context.get(),
                     [raw] { raw->heard(); });
    raw->m_limit = mainLoop.after(limit, [raw] {
        const bool withdrawn = raw->withdraw(Withdrawal::limit);
        if (withdrawn)
            Log::warning("update", QStringLiteral("event=installer_did_not_take_install seconds=%1")
                                       .arg(std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
        // Its word may have come with the limit. Told from a copy: the hand-over may end in it.
        const auto done = raw->m_done;
        done(withdrawn ? Outcome::timedOut : Outcome::taken);
    });
    return handover;
}

HandoverToInstaller::~HandoverToInstaller() {
    if (!m_outcome)
        withdraw(Withdrawal::ended);
    m_watch.reset();
    if (m_channel >= 0)
        ::close(m_channel);
}

void HandoverToInstaller::heard() {
    if (m_outcome)
        return;
    const handover_protocol::Heard heard = handover_protocol::hear(m_channel);
    if (heard == handover_protocol::Heard::nothing)
        return;
    m_limit.cancel();
    m_watch.reset();
    if (heard == handover_protocol::Heard::ended) {
        // Killed, crashed or refused before it held the install: nothing has moved. The install is
        // given back, so no start waits for it.
        m_outcome = Outcome::ended;
        release();
        Log::warning("update", QStringLiteral("event=installer_ended_before_taking_install"));
    } else {
        // The installer holds the install: this end of the journal goes, not the journal.
        m_outcome = Outcome::taken;
        m_journal.reset();
    }
    const auto done = m_done; // the hand-over may end in it
    done(*m_outcome);
}

bool HandoverToInstaller::withdraw(Withdrawal why) {
    if (m_outcome)
        return *m_outcome != Outcome::taken;
    m_limit.cancel();
    m_watch.reset();
    // Its word may be on its way: read what came first.
    const handover_protocol::Heard heard = handover_protocol::hear(m_channel);
    if (heard == handover_protocol::Heard::taken) {
        m_outcome = Outcome::taken;
        m_journal.reset();
        return false;
    }
    m_outcome = Outcome::ended;
    if (heard == handover_protocol::Heard::nothing) {
        // Said before the journal goes: an installer that adopted it meanwhile still hears it.
        handover_protocol::withdraw(m_channel);
        Log::info("update",
                  QStringLiteral("event=install_withdrawn cause=%1").arg(QLatin1String(causeOf(why))));
    }
    // A start that waits for the install reads this once the journal has gone.
    if (why == Withdrawal::quit)
        handover_protocol::noteQuitWithdrawal(m_bundle, m_staged);
    release();
    return true;
}

void HandoverToInstaller::release() {
    if (m_journal)
        m_journal->finish();
    m_journal.reset();
}

} // namespace hlv
