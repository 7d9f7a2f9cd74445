#pragma once

#include "HLVPrototype/Dictation/Insertion/ClipboardSnapshot.h"

namespace hlv {

// Proof that the clipboard still holds our transcript: the owner marker we wrote and the
// change count right after writing it.
struct ClipboardOwnership {
    QByteArray marker;
    qint64 changeCount = 0;
    bool operator==(const ClipboardOwnership&) const = default;
};

// One paste's use of the clipboard: what was there before and how to recognise our transcript.
class ClipboardTransaction {
public:
    static const QString& ownershipType() {
        static const QString type = QStringLiteral("app.halvane.temporary-transcript-owner");
        return type;
    }

    // Saves the current contents, then writes the transcript with a fresh owner marker.
    ClipboardTransaction(const QString& text, Pasteboard& pasteboard);
    // Writes the transcript over contents of our own (an earlier transcript still there), keeping
    // `previous` as what the user had.
    ClipboardTransaction(const QString& text, Pasteboard& pasteboard, ClipboardSnapshot previous);

    bool stillOwnsTemporaryContents() const;

    Pasteboard& pasteboard() const { return *m_pasteboard; }
    const ClipboardSnapshot& previous() const { return m_previous; }
    const ClipboardOwnership& ownership() const { return m_ownership; }

private:
    Pasteboard* m_pasteboard;
    ClipboardSnapshot m_previous;
    ClipboardOwnership m_ownership;
};

} // namespace hlv
