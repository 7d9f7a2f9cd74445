/*
 * Tracks one paste by comparing what its transactions put on the clipboard and the optional
 * PRIMARY selection with what those hold now. After sent(), noticeRead() polls for the target's
 * request, markRead() wakes the read watchers and conclude() wakes whoever awaits the outcome.
 * Once leaveAsCopy() has run, change counts also tell whether the text is still in place, which
 * decides what the restore methods may overwrite.
 */
#include "HLVPrototype/Dictation/Insertion/Paste.h"

#include <utility>

namespace hlv {

// m_clipboardWrite reads the member, not the parameter, which is moved from by then; this relies
// on m_transaction being declared before it.
Paste::Paste(ClipboardTransaction transaction, std::optional<ClipboardTransaction> primary, QString text,
             RunningApplication target, bool live, PasteTarget reader)
    : text(std::move(text)), target(std::move(target)), live(live), m_transaction(std::move(transaction)),
      m_primary(std::move(primary)), m_reader(std::move(reader)),
      m_clipboardWrite(m_transaction.ownership().changeCount) {}

bool Paste::landed() const {
    return m_transaction.stillOwnsTemporaryContents() &&
           (!m_primary || m_primary->stillOwnsTemporaryContents());
}

bool Paste::stillOwnsAny() const {
    return m_transaction.stillOwnsTemporaryContents() ||
           (m_primary && m_primary->stillOwnsTemporaryContents());
}

void Paste::sent(Scheduler::TimePoint at, bool restoring, std::weak_ptr<Paste> covers) {
    m_sentAt = at;
    m_restoring = restoring;
    m_covers = std::move(covers);
}

bool Paste::targetReadTheText() const {
    // The requests noted are those of our latest write, answered while it was on the clipboard:
    // they are this text's while that write is the one that put it there.
    const auto readFrom = [this](Pasteboard& pasteboard, qint64 write) {
        return pasteboard.ownWriteChangeCount() == write && pasteboard.contentsWereRequestedBy(m_reader);
    };
    // A read in either place is enough. Only the clipboard's write number can move on, through
    // copyGivenBack(); the selection keeps its transaction's.
    return readFrom(m_transaction.pasteboard(), m_clipboardWrite) ||
           (m_primary && readFrom(m_primary->pasteboard(), m_primary->ownership().changeCount));
}

bool Paste::noticeRead() {
    if (!m_read && targetReadTheText())
        markRead();
    return m_read;
}

void Paste::markRead() {
    if (m_read)
        return;
    // Set before the watchers run, so a watcher that calls whenRead() has its new one run at once
    // instead of queued and forgotten.
    m_read = true;
    // Depends on call order: a read marked after conclude() counts as late, one marked before it
    // does not.
    m_readLate = m_outcome.has_value();
    // A watcher may add another; each runs once.
    auto watchers = std::exchange(m_readWatchers, {});
    for (auto& watcher : watchers)
        watcher();
}

void Paste::whenRead(std::function<void()> watcher) {
    if (m_read)
        watcher();
    else
        m_readWatchers.push_back(std::move(watcher));
}

void Paste::conclude(TextDeliveryResult outcome) {
    // Only the first outcome reaches concluded(). After copiedFallback and then
    // insertedAndClipboardRestored, outcome() gives the second, while concluded() still yields
    // copiedFallback.
    const bool first = !m_outcome;
    m_outcome = outcome;
    if (first)
        m_completion->complete(outcome);
}

void Paste::leaveAsCopy() {
    // From here an unchanged change count also proves the text is there, so the checks below work
    // without the ownership type removed next.
    m_leftAsCopy = true;
    if (m_transaction.stillOwnsTemporaryContents())
        m_transaction.pasteboard().removeOwnType(ClipboardTransaction::ownershipType());
    if (m_primary && m_primary->stillOwnsTemporaryContents())
        m_primary->pasteboard().removeOwnType(ClipboardTransaction::ownershipType());
}

void Paste::alsoOnPrimary(ClipboardTransaction primary) {
    if (!m_primary)
        m_primary.emplace(std::move(primary));
}

bool Paste::copyWaitsOnClipboard() const {
    return m_leftAsCopy && !m_read && m_transaction.pasteboard().changeCount() == m_clipboardWrite;
}

void Paste::copyGivenBack(qint64 changeCount) {
    // If the copy was write 12 and giving it back made write 14, comparing with 12 would report
    // the copy as gone.
    m_clipboardWrite = changeCount;
}

bool Paste::primaryHoldsText() const {
    return m_primary &&
           (m_primary->stillOwnsTemporaryContents() ||
            (m_leftAsCopy && m_primary->pasteboard().changeCount() == m_primary->ownership().changeCount));
}

void Paste::restorePrimary() const {
    if (primaryHoldsText())
        m_primary->previous().restore(m_primary->pasteboard());
}

bool Paste::clipboardHoldsText() const {
    return m_transaction.stillOwnsTemporaryContents() ||
           (m_leftAsCopy && m_transaction.pasteboard().changeCount() == m_clipboardWrite);
}

void Paste::restoreUsersContents() const {
    // Each place is checked by itself, so one that another program took is left alone while the
    // other still comes back.
    restorePrimary();
    if (clipboardHoldsText())
        m_transaction.previous().restore(m_transaction.pasteboard());
}

std::optional<ClipboardSnapshot> Paste::usersClipboard() const {
    return clipboardHoldsText() ? std::optional(m_transaction.previous()) : std::nullopt;
}

std::optional<ClipboardSnapshot> Paste::usersSelection() const {
    return primaryHoldsText() ? std::optional(m_primary->previous()) : std::nullopt;
}

} // namespace hlv
