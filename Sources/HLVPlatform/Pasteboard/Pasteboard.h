#pragma once

#include "HLVPlatform/Pasteboard/PasteTarget.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <vector>

namespace hlv {

// One clipboard item: its types in order, each with its data.
struct PasteboardItem {
    struct Value {
        QString type;
        QByteArray data;
        bool operator==(const Value&) const = default;
    };
    std::vector<Value> values;
    bool operator==(const PasteboardItem&) const = default;
};

// The system clipboard as the dictation core sees it: a change counter that moves on every
// write (ours or anyone else's), items with several types each, and whether the program a paste
// was meant for has asked for what we wrote.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    // Moves whenever the contents are replaced, by us or by another client.
    virtual qint64 changeCount() = 0;
    // The types of each item, in the item's order; empty when the clipboard holds nothing.
    virtual std::vector<QStringList> itemTypes() = 0;
    // The data of one type of one item; none when it cannot be read.
    virtual std::optional<QByteArray> data(int item, const QString& type) = 0;
    // The data of a type of the first item.
    std::optional<QByteArray> dataForType(const QString& type) { return data(0, type); }

    // Takes the clipboard with nothing on it.
    virtual void clearContents() = 0;
    // Puts the items on the clipboard in one write (after clearContents()).
    virtual void writeItems(const std::vector<PasteboardItem>& items) = 0;
    // The change count our latest write left: the reads contentsWereRequestedBy() compares are
    // that write's.
    virtual qint64 ownWriteChangeCount() = 0;
    // Takes a type out of our latest write while the clipboard still holds it, without writing
    // anew: a new write takes the clipboard with a new time, and a window whose request carries
    // the older time of its key event would then be refused. The change count stays.
    virtual void removeOwnType(const QString& type) = 0;

    // Whose reads count for a paste into `window`, worked out now, while the window is there: its
    // program, and the programs whose windows are embedded in it. Without a window (0), anyone's.
    virtual PasteTarget pasteTargetFor(quint64 window) = 0;
    // True once the target asked for the data of our latest write, through any client of its own;
    // what anyone else reads does not count (a clipboard manager reads every write). Only requests
    // we answered while the write was on the clipboard are noted, so a read stays known after
    // another client took the clipboard, however soon: whether the contents are still ours is
    // changeCount()'s to tell. Compares the requests noted so far; asks the display nothing.
    virtual bool contentsWereRequestedBy(const PasteTarget& target) = 0;
    // A program reads a selection in parts, each asked once the last is answered: the types, the
    // data, for some (Diodon) the types again. Parts follow one another within milliseconds, on a
    // loaded machine within a tenth of a second: no request for this long, and those reading have
    // finished.
    static constexpr std::chrono::milliseconds readersQuiet{200};

    // Answers the requests other programs make for this process's selections (every one of them,
    // not only this) for `atLeast`, then until none has come for `readersQuiet`, `limit` at most in
    // all, then those already made by its end, so that the reads noted are all that were asked by
    // then: a quit finishing its pastes, and keeping the user's contents until the programs that
    // read them have finished. Nothing waits on a clipboard kept in this process alone.
    virtual void answerRequestsUntilQuiet(std::chrono::milliseconds atLeast,
                                          std::chrono::milliseconds limit) {
        (void)atLeast;
        (void)limit;
    }
};

} // namespace hlv
