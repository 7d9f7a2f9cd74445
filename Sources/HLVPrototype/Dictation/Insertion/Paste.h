#pragma once

#include "HLVPlatform/Pasteboard/PasteTarget.h"
#include "HLVPlatform/Scheduling/Scheduler.h"
#include "HLVPlatform/Workspace/Workspace.h"
#include "HLVPrototype/Dictation/Insertion/ClipboardTransaction.h"
#include "HLVPrototype/Dictation/Insertion/PasteCleanup.h"
#include "HLVPrototype/Dictation/Insertion/TextDeliveryResult.h"

#include <QString>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace hlv {

// One paste keystroke's text, from the moment it is sent to its outcome: where it went, whether
// that window's own program has read it, and how it ended. Whoever shows the outcome waits on
// this value; nothing else keeps the fact that the paste was read. Main thread only.
class Paste : public std::enable_shared_from_this<Paste> {
public:
    // A window busy when the keystroke arrived may read after the watch gave up on it. While the
    // text still sits on the clipboard as the copy left for the user, such a read is still this
    // paste's, up to this long after the keystroke.
    static constexpr Duration lateReadLimit = seconds(10.0);

    // The transactions have written the text to the clipboard, and to the PRIMARY selection for a
    // window that pastes that. `reader` is whose reads are the target's, worked out at the
    // keystroke: the polls only compare.
    Paste(ClipboardTransaction transaction, std::optional<ClipboardTransaction> primary, QString text,
          RunningApplication target, bool live, PasteTarget reader);
    Paste(const Paste&) = delete;
    Paste& operator=(const Paste&) = delete;

    const QString text;
    const RunningApplication target;
    const bool live;

    const ClipboardTransaction& transaction() const { return m_transaction; }
    // The text is on the clipboard, and on the selection where the keystroke reads that.
    bool landed() const;
    bool stillOwnsAny() const;

    // The keystroke went out at `at`. With `restoring` the user's clipboard comes back
    // afterwards; without, the read is only watched. `covers` is an earlier unread paste whose
    // copy, left for the user, this paste's write covered: it comes back once this paste was
    // read, restoring or not (the user was told to paste it).
    void sent(Scheduler::TimePoint at, bool restoring, std::weak_ptr<Paste> covers);
    Scheduler::TimePoint sentAt() const { return m_sentAt; }
    bool restoring() const { return m_restoring; }
    bool withinLateReadLimit(Scheduler::TimePoint now) const { return now - m_sentAt < lateReadLimit; }
    // The text stays where the keystroke reads it at least until then: the restore delay after
    // the keystroke, and after the window's read (a window may still be reading: one whose
    // selection owner changes meanwhile drops the paste).
    Scheduler::TimePoint heldUntil() const { return m_heldUntil; }
    void holdUntil(Scheduler::TimePoint at) { m_heldUntil = std::max(m_heldUntil, at); }

    // The question asked of the clipboard: has the target's own program asked for this text
    // where the keystroke reads it? A clipboard manager reads every write, so nobody else counts.
    // A request answered before another program took the clipboard counts, however soon after it
    // the other program came.
    bool targetReadTheText() const;

    // Asks once more unless the read is known; true once it is.
    bool noticeRead();
    // The read is known by other means.
    void markRead();
    bool wasRead() const { return m_read; }
    // The read came after the outcome was known: a window that read late.
    bool readLate() const { return m_readLate; }
    // Runs once the target has read the text, at once when it already has. A read after the
    // outcome (a late read) runs it too, with the outcome already changed.
    void whenRead(std::function<void()> watcher);

    // The window had not read the text when the watch gave up, and did not answer when asked whether
    // its program handles events: it is busy, and still holds the keystroke it was sent.
    void windowWasBusy() { m_windowBusy = true; }
    bool windowBusy() const { return m_windowBusy; }

    // The outcome of the watch; none while it runs.
    const std::optional<TextDeliveryResult>& outcome() const { return m_outcome; }
    // The watch ended. A later call changes the outcome without waking anyone again.
    void conclude(TextDeliveryResult outcome);
    // Awaitable: the outcome once the watch has ended.
    auto concluded() { return m_completion->wait(); }

    // Nobody read the text: it stays where the keystroke reads it, the copy left for the user to
    // paste with that window's own key, kept for good. Nothing is written anew, so the window's
    // request still finds it, whatever time it carries.
    void leaveAsCopy();
    // A copy left where the keystroke did not read it goes on the PRIMARY selection too, for a
    // window whose own key reads that (Shift+Insert): `primary` wrote it there, before
    // leaveAsCopy(), and the user's selection comes back with the clipboard after a late read.
    // Nothing changes for a paste that already put the text there.
    void alsoOnPrimary(ClipboardTransaction primary);
    bool onPrimary() const { return m_primary.has_value(); }
    // The copy left for the user, still unread, is what the clipboard holds.
    bool copyWaitsOnClipboard() const;
    // A newer paste gave the copy back to the clipboard with the write that moved the change
    // count to `changeCount`.
    void copyGivenBack(qint64 changeCount);
    std::shared_ptr<Paste> coveredCopy() const { return m_covers.lock(); }

    // What the user had where the text still is (the clipboard, the selection); none where it is
    // not.
    std::optional<ClipboardSnapshot> usersClipboard() const;
    std::optional<ClipboardSnapshot> usersSelection() const;

    // Gives the selection back when it still holds the text.
    void restorePrimary() const;
    // Gives the clipboard and the selection back where they still hold the text.
    void restoreUsersContents() const;

private:
    bool primaryHoldsText() const;
    bool clipboardHoldsText() const;

    ClipboardTransaction m_transaction;
    std::optional<ClipboardTransaction> m_primary;
    PasteTarget m_reader;
    bool m_restoring = true;
    Scheduler::TimePoint m_sentAt{};
    Scheduler::TimePoint m_heldUntil{};
    // The change count of the write that holds the text on the clipboard: the transaction's, or
    // the one that gave the copy back.
    qint64 m_clipboardWrite = 0;
    bool m_leftAsCopy = false;
    std::weak_ptr<Paste> m_covers;
    bool m_read = false;
    bool m_readLate = false;
    bool m_windowBusy = false;
    std::vector<std::function<void()>> m_readWatchers;
    std::optional<TextDeliveryResult> m_outcome;
    std::shared_ptr<PasteCleanup::Completion> m_completion = PasteCleanup::Completion::make();
};

} // namespace hlv
