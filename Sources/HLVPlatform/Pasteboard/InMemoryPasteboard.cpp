/*
 * Keeps clipboard items in a vector and models ownership with a change counter, the count of the
 * latest own write and the set of windows that read it. An own write is clearContents followed by
 * writeItems: the first moves the counter, the second only records it. The simulate methods play
 * other clients against the same state.
 */
#include "HLVPlatform/Pasteboard/InMemoryPasteboard.h"

#include <algorithm>

namespace hlv {

std::vector<QStringList> InMemoryPasteboard::itemTypes() {
    std::vector<QStringList> out;
    for (const auto& item : m_items) {
        QStringList types;
        for (const auto& value : item.values)
            types << value.type;
        out.push_back(types);
    }
    return out;
}

std::optional<QByteArray> InMemoryPasteboard::data(int item, const QString& type) {
    // An unreadable type gives the same empty result as a missing item or type.
    if (item < 0 || item >= static_cast<int>(m_items.size()) || m_unreadable.contains(type))
        return std::nullopt;
    for (const auto& value : m_items[static_cast<std::size_t>(item)].values)
        if (value.type == type)
            return value.data;
    return std::nullopt;
}

void InMemoryPasteboard::clearContents() {
    // A lost write leaves the other client's items in place, yet the counter still moves and the
    // contents no longer count as ours.
    if (!m_writesLost)
        m_items.clear();
    m_changeCount += 1;
    m_ownWrite = m_changeCount;
    m_readers.clear();
    m_ownContents = !m_writesLost;
    m_operations << QStringLiteral("clear");
}

void InMemoryPasteboard::writeItems(const std::vector<PasteboardItem>& items) {
    if (!m_writesLost)
        m_items = items;
    // The counter stays where clearContents left it: from 3, the clear makes it 4 and the write
    // records 4 again.
    m_ownWrite = m_changeCount;
    m_readers.clear();
    m_ownContents = !m_writesLost;
    m_operations << QStringLiteral("write");
}

void InMemoryPasteboard::removeOwnType(const QString& type) {
    if (!m_ownContents || m_items.empty())
        return;
    std::erase_if(m_items.front().values,
                  [&](const PasteboardItem::Value& value) { return value.type == type; });
}

void InMemoryPasteboard::simulateExternalWrite(std::vector<PasteboardItem> items) {
    m_items = std::move(items);
    m_changeCount += 1;
    // The noted readers and m_ownWrite stay, so a read remains known after the takeover. With both
    // counts at 4, this leaves the counter at 5 and m_ownWrite at 4.
    m_ownContents = false;
}

PasteTarget InMemoryPasteboard::pasteTargetFor(quint64 window) {
    m_pasteTargetsResolved += 1;
    if (window == 0)
        return PasteTarget::anyReader();
    PasteTarget target;
    target.addClient(window);
    if (const auto embedded = m_embedded.find(window); embedded != m_embedded.end())
        for (const quint64 inside : embedded->second)
            target.addClient(inside);
    return target;
}

bool InMemoryPasteboard::contentsWereRequestedBy(const PasteTarget& target) {
    // Readers are known by window alone, so process 0 is passed and only the target's clients or
    // its anyone flag can match.
    return std::ranges::any_of(m_readers, [&](quint64 reader) { return target.includes(reader, 0); });
}

std::optional<QByteArray> InMemoryPasteboard::simulateExternalRead(const QString& type, quint64 window) {
    // Another client's contents are served by that client.
    if (m_ownContents)
        m_readers.insert(window);
    return data(0, type);
}

void InMemoryPasteboard::answerRequestsUntilQuiet(std::chrono::milliseconds atLeast,
                                                  std::chrono::milliseconds limit) {
    m_answerings.push_back({atLeast, limit});
    if (whileAnswering)
        whileAnswering(limit);
}

} // namespace hlv
