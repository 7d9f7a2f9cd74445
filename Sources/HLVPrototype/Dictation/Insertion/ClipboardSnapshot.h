#pragma once

#include "HLVPlatform/Pasteboard/Pasteboard.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace hlv {

// Everything the clipboard held: every item with every type that could be read.
struct ClipboardSnapshot {
    struct Item {
        struct Value {
            QString type;
            QByteArray data;
            bool operator==(const Value&) const = default;
        };
        std::vector<Value> values;
        bool operator==(const Item&) const = default;
    };
    std::vector<Item> items;
    bool operator==(const ClipboardSnapshot&) const = default;

    static ClipboardSnapshot capture(Pasteboard& pasteboard);
    // The marker types that ask clipboard managers not to record the transcript.
    static const QStringList& privatePasteboardTypes();
    // The transcript item: plain text, the don't-record markers and, when given, the owner marker.
    static ClipboardSnapshot privateTranscript(const QString& text,
                                               const std::optional<QByteArray>& ownershipMarker);
    // Clears the clipboard and writes every item (an empty snapshot leaves it cleared).
    void restore(Pasteboard& pasteboard) const;
};

namespace PasteboardTypes {
inline const QString plainText = QStringLiteral("text/plain");
inline const QString transient = QStringLiteral("org.nspasteboard.TransientType");
inline const QString concealed = QStringLiteral("org.nspasteboard.ConcealedType");
// KDE's clipboard history and other Linux clipboard managers skip items with this hint.
inline const QString passwordManagerHint = QStringLiteral("x-kde-passwordManagerHint");
inline const QByteArray passwordManagerHintValue = QByteArrayLiteral("secret");
} // namespace PasteboardTypes

} // namespace hlv
