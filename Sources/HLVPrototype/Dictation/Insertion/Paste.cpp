#include "HLVPrototype/Dictation/Insertion/Paste.h"

#include <utility>

namespace hlv {

Paste::Paste(ClipboardTransaction transaction, QString text, RunningApplication target, bool live)
    : transaction(std::move(transaction)), text(std::move(text)), target(std::move(target)), live(live) {}

bool Paste::targetReadTheText() const {
    Pasteboard& clipboard = transaction.pasteboard();
    const bool onClipboard =
        transaction.stillOwnsTemporaryContents() || (leftAsCopy && clipboard.changeCount() == *leftAsCopy);
    return (onClipboard && clipboard.contentsWereRequestedBy(reader)) ||
           (primary && primary->stillOwnsTemporaryContents() &&
            primary->pasteboard().contentsWereRequestedBy(reader));
}

bool Paste::noticeRead() {
    if (!m_read && targetReadTheText())
        markRead();
    return m_read;
}

void Paste::markRead() {
    if (m_read)
        return;
    m_read = true;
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
    const bool first = !m_outcome;
    m_outcome = outcome;
    if (first)
        m_completion->complete(outcome);
}

bool Paste::stillOwnsAny() const {
    return transaction.stillOwnsTemporaryContents() || (primary && primary->stillOwnsTemporaryContents());
}

void Paste::restorePrimary() const {
    if (primary && primary->stillOwnsTemporaryContents())
        primary->previous().restore(primary->pasteboard());
}

} // namespace hlv
