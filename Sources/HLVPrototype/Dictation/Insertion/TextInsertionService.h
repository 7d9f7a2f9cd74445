#pragma once

#include "HLVPlatform/Events/PasteEventPoster.h"
#include "HLVPlatform/Events/PasteKeystroke.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Pasteboard/Pasteboard.h"
#include "HLVPlatform/Scheduling/Scheduler.h"
#include "HLVPlatform/Workspace/WindowPing.h"
#include "HLVPlatform/Workspace/Workspace.h"
#include "HLVPrototype/Dictation/Insertion/ClipboardTransaction.h"
#include "HLVPrototype/Dictation/Insertion/LiveInsertionBlock.h"
#include "HLVPrototype/Dictation/Insertion/Paste.h"
#include "HLVPrototype/Dictation/Insertion/PasteCleanup.h"
#include "HLVPrototype/Dictation/Insertion/TextDelivery.h"
#include "HLVPrototype/Dictation/Insertion/TextDeliveryResult.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace hlv {

// Puts recognised text into the application the user was typing in: the transcript goes on
// the clipboard (and on the PRIMARY selection for a window that pastes that), one paste
// keystroke is posted, and the user's clipboard and selection come back afterwards. Every paste
// is watched until the target's own program reads the transcript, with restoring off too; one it
// never reads counts as not pasted: the transcript stays where the keystroke reads it, as a copy
// would, under the same claim of the clipboard, and a read that still comes while it sits there
// (or is given back there by a newer paste) makes it pasted after all (Paste::lateReadLimit).
// Main thread only.
class TextInsertionService {
public:
    // The target gets this long to read the transcript before a restore is considered.
    static constexpr Duration clipboardRestoreDelay = seconds(0.8);
    // A slow target may ask for the transcript later than that; the restore waits for its
    // request, but no longer than this after the paste: a target that never reads (a window
    // that took the keystroke for something else) must not keep the user's clipboard away. With
    // restoring off the watch ends at the read, or at this limit.
    static constexpr Duration transcriptRequestTimeout = seconds(3.0);
    static constexpr Duration transcriptRequestPollInterval = std::chrono::milliseconds(50);
    // A window that has not read by then is asked whether its program still handles events: one
    // that is busy still holds the paste keystroke and reads once it is done, so a key the user
    // presses meanwhile would paste the dictation twice. A program that handles its events answers
    // within milliseconds; one that has not answered after this long has not handled the keystroke
    // either.
    static constexpr Duration pingAnswerLimit = seconds(1.0);
    // Clipboard managers that own no CLIPBOARD_MANAGER (ClipIt, Diodon, Parcellite at their
    // defaults) look at the clipboard every half second and, once it is empty, put back the last
    // contents they finished reading. A quit that has just given the user's contents back keeps them
    // this long (half a second and a busy machine's slack), whoever else reads them meanwhile, so
    // that such a manager puts back the user's contents and not the dictation.
    static constexpr Duration pollingManagerSight = std::chrono::milliseconds(750);
    // Past the times a quit serves, a program still reading is served until the selections are quiet
    // (Pasteboard::readersQuiet), this much longer at most: one that asks again and again does not
    // hold the quit.
    static constexpr Duration readersFinishLimit = std::chrono::milliseconds(300);
    // Bringing the editing application forward: look every 25 ms, at most 20 times, then give
    // it 75 ms to settle its focus before the keystroke arrives.
    static constexpr Duration activationPollInterval = std::chrono::milliseconds(25);
    static constexpr int activationPollLimit = 20;
    static constexpr Duration activationSettleDelay = std::chrono::milliseconds(75);

    // Without a primary selection, windows that paste it get the clipboard only; without a ping, no
    // window is asked whether it is busy.
    TextInsertionService(Pasteboard& pasteboard, Workspace& workspace, PasteEventPoster& poster,
                         Scheduler& scheduler, std::function<bool()> shouldRestorePreviousClipboard,
                         Pasteboard* primarySelection = nullptr, WindowPing* windowPing = nullptr);
    ~TextInsertionService();
    TextInsertionService(const TextInsertionService&) = delete;
    TextInsertionService& operator=(const TextInsertionService&) = delete;

    // Leaves the text on the clipboard as the private transcript item (with the snapshot's
    // private marker types).
    static void writePrivateText(const QString& text, const std::optional<QByteArray>& ownershipMarker,
                                 Pasteboard& pasteboard);

    void beginDictationSession();
    void endDictationSession();
    // One piece inserted while recording; its paste is none when it could not be sent (live
    // insertion stops there).
    QCoro::Task<TextDelivery> insertLiveSegment(QString text);
    // The final text into `target`, the window taken when its recording stopped, once every earlier
    // paste's watch is over (it holds the user's own clipboard, which a write now would bury): brought
    // back to the front only while no other window of the user's has come in front of it since;
    // otherwise the text is copied, and never typed into another window. Nothing goes anywhere when
    // `stillWanted` says no after the wait (its dictation's owner has gone), nor when the quit begins
    // meanwhile.
    QCoro::Task<TextDelivery> insertFinalText(QString text, std::optional<RunningApplication> target,
                                              std::function<bool()> stillWanted = {});
    // A final text waits for an earlier paste's watch, and for nothing else.
    bool finalTextWaitsForPastes() const { return m_finalTextsWaiting > 0; }
    // The window a final text goes to, as things are now: the one in front, unless that is this
    // app or a menu that comes and goes; then the one the recording started in.
    std::optional<RunningApplication> editingApplication();
    TextDelivery dispatchPasteOrCopy(const QString& text, const std::optional<RunningApplication>& target,
                                     bool liveOnly);

    // The keystroke that pastes in the window the latest text was meant for (Ctrl+V when there
    // was none): the same choice the paste keystroke itself follows. None once that window let
    // the keystroke go without reading the transcript: which key pastes there is not known.
    std::optional<PasteKeystroke> copiedTextKeystroke() const;
    // Leaves text on the clipboard for the user to paste, and on the PRIMARY selection too
    // where the window's own paste key reads that.
    void writeCopiedText(const QString& text);

    // Leaves the rest of a live dictation whose insertion stopped for the user to paste, where the
    // keystroke of the window it was meant for reads it, watched as a paste's copy is: that
    // window's read of it is the dictation's, and the user's contents come back after it. None
    // without a window (a plain copy then).
    std::shared_ptr<Paste> leaveLiveRemainder(const QString& text);

    // The process is quitting: a paste still within its restore delay finishes first, its window's
    // requests answered until that delay ends, and on while windows are still reading (a copy left
    // earlier is served so too), then every watch ends. A paste its window has read gives the user's
    // clipboard back; one it has not read yet leaves the dictation there, as an unread paste does,
    // for a window that may still read it. A copy left earlier that its window reads by then counts
    // as read late. The user's contents given back are kept a moment for a clipboard manager that
    // polls (pollingManagerSight), and on until the programs reading them have finished.
    void restorePendingClipboardNow();

    std::optional<TextDeliveryResult> lastLiveDeliveryResult() const { return m_lastLiveDeliveryResult; }
    // This recording's live pieces whose paste the window never read (it stopped live insertion);
    // they come before whatever the live delivery kept back after them.
    const QString& unpastedLiveText() const { return m_unpastedLiveText; }
    std::optional<LiveInsertionBlock> liveBlockReason() const { return m_liveBlockReason; }
    PasteCleanup& pasteCleanup() { return m_pasteCleanup; }
    const std::optional<RunningApplication>& applicationAtRecordingStart() const {
        return m_applicationAtRecordingStart;
    }
    bool liveFocusChanged() const { return m_liveFocusChanged; }

private:
    QCoro::Task<std::optional<RunningApplication>>
    restoreEditingApplicationIfNeeded(std::optional<RunningApplication> candidate);
    // Not this app nor a menu that comes and goes.
    bool isUsersWindow(const RunningApplication& application) const;
    void blockLive(LiveInsertionBlock reason);
    // One live piece into the recording's window, once every earlier paste's watch is over.
    QCoro::Task<TextDelivery> insertLivePiece(QString text);
    QCoro::Task<TextDeliveryResult> watch(std::shared_ptr<Paste> paste);
    // Starts a late-read watch of the paste's copy while it waits on the clipboard.
    void watchCopyForLateRead(const std::shared_ptr<Paste>& paste);
    QCoro::Task<void> watchForLateRead(std::shared_ptr<Paste> paste, qint64 copy);
    // The copy's window has asked for it after all: the paste went in.
    void lateReadSeen(Paste& paste);
    // The user's clipboard comes back the restore delay after the late read, as after any read.
    QCoro::Task<TextDeliveryResult> concludeLateReadWhenHeld(std::shared_ptr<Paste> paste);
    // The copy's window read it after all: told as pasted, and the user's clipboard comes back.
    void concludeLateRead(Paste& paste);
    void giveBackUsersContents(const Paste& paste);
    // The latest paste whose text still holds the clipboard (unread or not given back yet).
    std::shared_ptr<Paste> pasteOnClipboard() const;
    TextDeliveryResult complete(Paste& paste, bool quitting);
    // A quit's serve: for `atLeast`, then until the selections are quiet, within readersFinishLimit.
    void answerUntilReadersFinish(Duration atLeast);
    void keepWholeLiveDictation(const Paste& paste);

    Pasteboard& m_pasteboard;
    Pasteboard* m_primarySelection;
    Workspace& m_workspace;
    PasteEventPoster& m_poster;
    Scheduler& m_scheduler;
    std::function<bool()> m_shouldRestorePreviousClipboard;
    WindowPing* m_windowPing;
    PasteCleanup m_pasteCleanup;
    int m_finalTextsWaiting = 0;
    // Counted by the quit's restore: a final text waiting for an earlier paste as it runs stays unsent.
    int m_quitsBegun = 0;
    std::optional<TextDeliveryResult> m_lastLiveDeliveryResult;
    std::optional<LiveInsertionBlock> m_liveBlockReason;
    std::optional<RunningApplication> m_applicationAtRecordingStart;
    // The window the latest text was meant for; outlives the dictation session.
    std::optional<RunningApplication> m_meantFor;
    // The window that last let a paste keystroke go without reading the transcript.
    std::optional<RunningApplication> m_ignoredPasteIn;
    QString m_unpastedLiveText;
    // Live pieces read with restoring off: the clipboard keeps all of them, not only the last.
    QString m_keptLiveText;
    // The latest paste that left its text on the clipboard unread, for the user to paste.
    std::weak_ptr<Paste> m_copyLeft;
    ObserverToken m_liveFocusObserver;
    bool m_liveFocusChanged = false;
    // Pastes whose watch still runs.
    std::vector<std::shared_ptr<Paste>> m_watched;
    // Copies read late whose text is still held for the window.
    std::vector<std::shared_ptr<Paste>> m_lateReads;
    // When the user's clipboard last came back, and the change count of that write.
    std::optional<std::pair<Scheduler::TimePoint, qint64>> m_usersContentsBack;
    // Restores still waiting hold this weakly and stop when the service is gone.
    std::shared_ptr<int> m_lifetime = std::make_shared<int>(0);
};

} // namespace hlv
