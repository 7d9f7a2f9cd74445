#pragma once

// The hand-over's protocol, both sides of it: the bytes on the channel and the descriptors the
// installer is given, the app's steps (take, withdraw, hear) and the installer's (adopt, tellTaken,
// withdrawn). The app's own object that drives it is HandoverToInstaller (HLVDirectUpdater).
//
// The install taken before its installer starts. The app begins the install's journal (locked:
// every start sees the install at work from the click on), starts the installer with it and a
// channel (a socket pair), and quits only once the installer says that it holds the install. Should
// the installer end before, the app gives the install back and stays. Until the installer has said
// so, the app may withdraw the install (the user quit or cancelled, or the installer took too
// long): it says so on the channel, then removes the journal; the installer, whenever it hears it,
// does nothing (nothing moves, nothing starts, no reason is written). Plain C++: the app's updater,
// the installer and the tests' stand-ins share it.

#include "HLVInstall/Journal.h"
#include "HLVInstall/JournalContents.h"

#include <optional>
#include <string>
#include <utility>

namespace hlv::handover_protocol {

// The installer's options, before its other arguments: the descriptor of the journal handed
// over, and that of the channel on which it says it holds the install.
inline constexpr const char* journalOption = "--journal-fd=";
inline constexpr const char* takenOption = "--taken-fd=";
// The numbers the app gives them in the installer.
inline constexpr int journalFd = 3;
inline constexpr int takenFd = 4;

// The app's side: the journal of an install of `staged` over `bundle` as it lies now, begun and
// locked. None (errno set) when another install holds the bundle or the journal cannot be
// written: the installer then begins its own, as it did before the app took installs.
std::optional<bundle_swap::Journal> take(const std::string& bundle, const std::string& staged);

// The installer's side: the journal handed over at `fd`, when it is that of `bundle`'s install of
// `staged` and names the bundle in place; none otherwise (`fd` is closed then).
std::optional<bundle_swap::Journal> adopt(const std::string& bundle, const std::string& staged, int fd);

// The installer holds the install: says so on `channel`, which stays open (a withdrawal may
// still come while the app has not heard it).
void tellTaken(int channel);

// The app's side: the install is withdrawn (before the app removes the journal it took).
void withdraw(int channel);
// The installer's side: whether the app withdrew the install; never waits. False on a channel
// that is no socket (a caller that cannot withdraw).
bool withdrawn(int channel);

// The app's side: the user's quit withdrew the install of `staged` over `bundle`. Noted beside the
// bundle (quitWithdrawalPath) before the journal goes, so a start that waits for that install ends as
// the quit asked instead of opening the app the user just quit. Cancel and the limit note nothing.
void noteQuitWithdrawal(const std::string& bundle, const std::string& staged);
// Removes that note once the app runs again: no start waits for the install it names any more.
void forgetQuitWithdrawal(const std::string& bundle);

// What a start that waits for an install at work learns of its end: whether the user's quit withdrew
// that install after the start first saw it at work (a quit noted before was the user's act before the
// start, which then opens the app). One install is told from another by its staged update.
class QuitWatch {
public:
    explicit QuitWatch(std::string bundle) : m_bundle(std::move(bundle)) {}
    // At each look while an install is at work, with its journal as read then.
    void saw(const std::optional<bundle_swap::JournalContents>& journal);
    // Once the wait has ended: the install last seen is gone, withdrawn by the user's quit since.
    bool quitWithdrew() const;

private:
    std::string m_bundle;
    std::string m_staged;      // of the install last seen at work
    bool m_quitBefore = false; // its withdrawal was noted already when this start first saw it
};

// What the app's end of the channel holds now.
enum class Heard {
    nothing, // not yet (the installer runs, or has not reached its first step)
    taken,   // the installer holds the install
    ended,   // the installer ended (or closed its end) without taking it
};
Heard hear(int channel);

} // namespace hlv::handover_protocol
