#pragma once

#include "HLVPlatform/Pasteboard/PasteTarget.h"
#include "HLVPlatform/Scheduling/Scheduler.h"
#include "HLVPlatform/Workspace/Workspace.h"
#include "HLVPrototype/Dictation/Insertion/ClipboardTransaction.h"
#include "HLVPrototype/Dictation/Insertion/PasteCleanup.h"
#include "HLVPrototype/Dictation/Insertion/TextDeliveryResult.h"

#include <QString>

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

    // The transaction has written the text to the clipboard.
    Paste(ClipboardTransaction transaction, QString text, RunningApplication target, bool live);
    Paste(const Paste&) = delete;
    Paste& operator=(const Paste&) = delete;

    ClipboardTransaction transaction;
    // The same text on the PRIMARY selection, for a window that pastes that.
    std::optional<ClipboardTransaction> primary;
    const QString text;
    const RunningApplication target;
    const bool live;
    // Whose reads are the target's, worked out at the keystroke: the polls only compare.
    PasteTarget reader;
    // The user's clipboard comes back afterwards; without, the read is only watched.
    bool restoring = true;
    Scheduler::TimePoint sentAt{};
    // The change count of the copy left on the clipboard once the watch gave up; none while the
    // paste's own transaction holds it.
    std::optional<qint64> leftAsCopy;
    // An earlier unread paste whose copy, left for the user, this paste's write covered. It comes
    // back once this paste was read, restoring or not: the user was told to paste it.
    std::weak_ptr<Paste> covers;

    // The question asked of the clipboard: has the target's own program asked for this text
    // where the keystroke reads it? A clipboard manager reads every write, so nobody else counts.
    bool targetReadTheText() const;

    // Asks once more unless the read is known; true once it is.
    bool noticeRead();
    // The read is known by other means (it was noticed just before the clipboard changed).
    void markRead();
    bool wasRead() const { return m_read; }
    // The read came after the outcome was known: a window that read late.
    bool readLate() const { return m_readLate; }
    // Runs once the target has read the text, at once when it already has. A read after the
    // outcome (a late read) runs it too, with the outcome already changed.
    void whenRead(std::function<void()> watcher);

    // The outcome of the watch; none while it runs.
    const std::optional<TextDeliveryResult>& outcome() const { return m_outcome; }
    // The watch ended. A later call changes the outcome without waking anyone again.
    void conclude(TextDeliveryResult outcome);
    // Awaitable: the outcome once the watch has ended.
    auto concluded() { return m_completion->wait(); }

    bool stillOwnsAny() const;
    // Gives the selection back when it still holds the text.
    void restorePrimary() const;

private:
    bool m_read = false;
    bool m_readLate = false;
    std::vector<std::function<void()>> m_readWatchers;
    std::optional<TextDeliveryResult> m_outcome;
    std::shared_ptr<PasteCleanup::Completion> m_completion = PasteCleanup::Completion::make();
};

} // namespace hlv
