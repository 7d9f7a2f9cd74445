#pragma once

#include "HLVPlatform/Pasteboard/Pasteboard.h"

#include <functional>
#include <map>
#include <set>

namespace hlv {

// A clipboard in memory for tests: counts changes like the real one, lets a test play
// another client that writes or reads, and records every own write.
class InMemoryPasteboard final : public Pasteboard {
public:
    qint64 changeCount() override { return m_changeCount; }
    std::vector<QStringList> itemTypes() override;
    std::optional<QByteArray> data(int item, const QString& type) override;
    void clearContents() override;
    void writeItems(const std::vector<PasteboardItem>& items) override;
    qint64 ownWriteChangeCount() override { return m_ownWrite; }
    void removeOwnType(const QString& type) override;
    // A window stands for its program; windows set embedded in it count with it.
    PasteTarget pasteTargetFor(quint64 window) override;
    bool contentsWereRequestedBy(const PasteTarget& target) override;
    // What a quit asked for is noted, and `whileAnswering` plays what happens meanwhile.
    void answerRequestsUntilQuiet(std::chrono::milliseconds atLeast,
                                  std::chrono::milliseconds limit) override;

    // Another client replaces the contents.
    void simulateExternalWrite(std::vector<PasteboardItem> items);
    // A write the change counter missed (the marker check must still catch it).
    void simulateUncountedWrite(std::vector<PasteboardItem> items) {
        m_items = std::move(items);
        m_ownContents = false;
    }
    // The program behind `window` reads a type of the first item (the paste target asking for the
    // text, or a clipboard manager). Only reads of our own latest write are noted.
    std::optional<QByteArray> simulateExternalRead(const QString& type, quint64 window);
    // Windows of other programs embedded in `window`, as a tabbed terminal holds its terminals.
    void setEmbeddedWindows(quint64 window, std::vector<quint64> embedded) {
        m_embedded[window] = std::move(embedded);
    }
    // How often pasteTargetFor() was asked.
    int pasteTargetsResolved() const { return m_pasteTargetsResolved; }
    // Own writes do not land (another client's newer claim wins); the counter still moves.
    void setWritesLost(bool lost) { m_writesLost = lost; }
    // Types whose data cannot be read.
    void setUnreadableTypes(std::set<QString> types) { m_unreadable = std::move(types); }

    // Another client's requests while this process answers them (a window reading, a manager
    // polling), given how long the answering may last.
    std::function<void(std::chrono::milliseconds)> whileAnswering;
    // Each answering asked of it, in order: how long at least, and at most.
    struct Answering {
        std::chrono::milliseconds atLeast;
        std::chrono::milliseconds limit;
        bool operator==(const Answering&) const = default;
    };
    const std::vector<Answering>& answerings() const { return m_answerings; }

    const std::vector<PasteboardItem>& items() const { return m_items; }
    // Own clear and write calls, in order ("clear", "write").
    const QStringList& operations() const { return m_operations; }
    int writeCount() const { return static_cast<int>(m_operations.count(QStringLiteral("write"))); }

private:
    std::vector<PasteboardItem> m_items;
    qint64 m_changeCount = 0;
    qint64 m_ownWrite = -1;
    // The windows whose programs read our latest write.
    std::set<quint64> m_readers;
    // Whether the contents are our latest write (no other client's since).
    bool m_ownContents = false;
    std::map<quint64, std::vector<quint64>> m_embedded;
    int m_pasteTargetsResolved = 0;
    bool m_writesLost = false;
    std::set<QString> m_unreadable;
    QStringList m_operations;
    std::vector<Answering> m_answerings;
};

} // namespace hlv
