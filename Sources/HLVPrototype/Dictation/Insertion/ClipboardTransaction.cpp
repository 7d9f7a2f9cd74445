/*
 * Puts a transcript on the clipboard and later tells whether it is still there. The two-argument
 * constructor captures the old contents before the delegated one overwrites them.
 */
#include "HLVPrototype/Dictation/Insertion/ClipboardTransaction.h"

#include "HLVPlatform/Util/Uuid.h"

namespace hlv {

ClipboardTransaction::ClipboardTransaction(const QString& text, Pasteboard& pasteboard)
    : ClipboardTransaction(text, pasteboard, ClipboardSnapshot::capture(pasteboard)) {}

ClipboardTransaction::ClipboardTransaction(const QString& text, Pasteboard& pasteboard,
                                           ClipboardSnapshot previous)
    : m_pasteboard(&pasteboard), m_previous(std::move(previous)) {
    const QByteArray marker = makeUuidString().toUtf8();
    ClipboardSnapshot::privateTranscript(text, marker).restore(pasteboard);
    // The count is read only after the write, since clearing and writing may themselves change it.
    m_ownership = {marker, pasteboard.changeCount()};
}

bool ClipboardTransaction::stillOwnsTemporaryContents() const {
    if (m_pasteboard->changeCount() != m_ownership.changeCount)
        return false;
    // An equal count is not enough: the marker must also be readable and match.
    const auto data = m_pasteboard->dataForType(ownershipType());
    return data && *data == m_ownership.marker;
}

} // namespace hlv
