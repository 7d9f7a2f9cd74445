/*
 * Copies the clipboard into plain values and writes such values back. Saved user contents and a
 * transcript share one form, so restore() can put either on the pasteboard. Nothing here remembers
 * which of the two a snapshot holds; that is left to its holder.
 */
#include "HLVPrototype/Dictation/Insertion/ClipboardSnapshot.h"

#include "HLVPrototype/Dictation/Insertion/ClipboardTransaction.h"

namespace hlv {

ClipboardSnapshot ClipboardSnapshot::capture(Pasteboard& pasteboard) {
    ClipboardSnapshot snapshot;
    const auto types = pasteboard.itemTypes();
    for (std::size_t i = 0; i < types.size(); ++i) {
        Item item;
        for (const QString& type : types[i]) {
            // A type that is listed but yields no data is left out, so a later restore() does not
            // offer it.
            if (auto data = pasteboard.data(static_cast<int>(i), type))
                item.values.push_back({type, *data});
        }
        // Pushed even when no type could be read, which keeps items[i] matching pasteboard item i.
        snapshot.items.push_back(std::move(item));
    }
    return snapshot;
}

const QStringList& ClipboardSnapshot::privatePasteboardTypes() {
    static const QStringList types{PasteboardTypes::transient, PasteboardTypes::concealed};
    return types;
}

// Puts all the types on a single item: four values without an owner marker (text, two markers, the
// hint), five with one.
ClipboardSnapshot ClipboardSnapshot::privateTranscript(const QString& text,
                                                       const std::optional<QByteArray>& ownershipMarker) {
    Item item;
    item.values.push_back({PasteboardTypes::plainText, text.toUtf8()});
    for (const QString& type : privatePasteboardTypes())
        item.values.push_back({type, QByteArray()});
    item.values.push_back({PasteboardTypes::passwordManagerHint, PasteboardTypes::passwordManagerHintValue});
    if (ownershipMarker)
        item.values.push_back({ClipboardTransaction::ownershipType(), *ownershipMarker});
    return ClipboardSnapshot{{std::move(item)}};
}

void ClipboardSnapshot::restore(Pasteboard& pasteboard) const {
    pasteboard.clearContents();
    std::vector<PasteboardItem> built;
    for (const auto& item : items) {
        PasteboardItem out;
        for (const auto& value : item.values)
            out.values.push_back({value.type, value.data});
        built.push_back(std::move(out));
    }
    if (!built.empty())
        pasteboard.writeItems(built);
}

} // namespace hlv
