#include "HLVPlatform/Pasteboard/X11Pasteboard.h"

#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/X11/X11Connection.h"

#include <QClipboard>
#include <QMimeData>
#include <QSet>

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace hlv {

namespace {

// Our clipboard contents. Qt asks the mime data for a type's data only when a client requests
// it, so this is where we learn that the paste target has read the transcript.
class TrackingMimeData final : public QMimeData {
public:
    explicit TrackingMimeData(std::shared_ptr<std::atomic<bool>> requested)
        : m_requested(std::move(requested)) {}

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override {
        m_requested->store(true);
        return QMimeData::retrieveData(mimeType, type);
    }

private:
    std::shared_ptr<std::atomic<bool>> m_requested;
};

// WORKAROUND: Qt lists the selection protocol's own targets among a foreign clipboard's
// formats; they are answered by whoever owns the selection and are not contents.
bool isProtocolTarget(const QString& format) {
    static const QSet<QString> targets{
        QStringLiteral("TARGETS"),         QStringLiteral("MULTIPLE"),
        QStringLiteral("TIMESTAMP"),       QStringLiteral("SAVE_TARGETS"),
        QStringLiteral("DELETE"),          QStringLiteral("INSERT_SELECTION"),
        QStringLiteral("INSERT_PROPERTY"), QStringLiteral("_QT_SELECTION"),
        QStringLiteral("CLIPBOARD"),
    };
    return targets.contains(format);
}

} // namespace

X11Pasteboard::X11Pasteboard(std::shared_ptr<X11Connection> connection, QClipboard* clipboard,
                             QClipboard::Mode selection)
    : m_connection(std::move(connection)), m_clipboard(clipboard), m_mode(selection) {
    Display* display = m_connection->display();
    m_selectionAtom = m_connection->atom(m_mode == QClipboard::Selection ? "PRIMARY" : "CLIPBOARD");
    const int base = m_connection->xfixesEventBase();
    if (base >= 0) {
        XFixesSelectSelectionInput(display, m_connection->rootWindow(), m_selectionAtom,
                                   XFixesSetSelectionOwnerNotifyMask |
                                       XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
        m_handlerId = m_connection->addEventHandler([this, base](const XEvent& event) {
            if (event.type != base + XFixesSelectionNotify)
                return;
            const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
            if (notify.selection != m_selectionAtom)
                return;
            // Our own writes are counted when we make them.
            if (notify.subtype == XFixesSetSelectionOwnerNotify && m_ownerWindow != 0 &&
                notify.owner == m_ownerWindow)
                return;
            m_changeCount += 1;
        });
    }
    m_connection->sync();
}

X11Pasteboard::~X11Pasteboard() {
    if (m_handlerId)
        m_connection->removeEventHandler(m_handlerId);
}

bool X11Pasteboard::ownsSelection() {
    return m_ownerWindow != 0 &&
           XGetSelectionOwner(m_connection->display(), m_selectionAtom) == m_ownerWindow && m_ownMimeData &&
           m_clipboard->mimeData(m_mode) == m_ownMimeData.data();
}

void X11Pasteboard::noticeForeignLocalWrite() {
    // Another part of this process wrote through Qt: the selection owner stays Qt's window,
    // so no XFixes event tells us.
    if (m_ownerWindow == 0 || XGetSelectionOwner(m_connection->display(), m_selectionAtom) != m_ownerWindow)
        return;
    const QMimeData* current = m_clipboard->mimeData(m_mode);
    if (current != m_ownMimeData.data() && current != m_countedForeignMimeData) {
        m_countedForeignMimeData = current;
        m_changeCount += 1;
    }
}

qint64 X11Pasteboard::changeCount() {
    m_connection->sync();
    noticeForeignLocalWrite();
    return m_changeCount;
}

std::vector<QStringList> X11Pasteboard::itemTypes() {
    m_connection->sync();
    if (ownsSelection()) {
        if (m_ownItem.values.empty())
            return {};
        QStringList types;
        for (const auto& value : m_ownItem.values)
            types << value.type;
        return {types};
    }
    const QMimeData* mime = m_clipboard->mimeData(m_mode);
    if (!mime)
        return {};
    QStringList types;
    for (const QString& format : mime->formats())
        if (!isProtocolTarget(format) && !types.contains(format))
            types << format;
    if (types.isEmpty())
        return {};
    return {types};
}

std::optional<QByteArray> X11Pasteboard::data(int item, const QString& type) {
    if (item != 0)
        return std::nullopt;
    if (ownsSelection()) {
        // Read our own copy: asking Qt would count as a client's request.
        for (const auto& value : m_ownItem.values)
            if (value.type == type)
                return value.data;
        return std::nullopt;
    }
    const QMimeData* mime = m_clipboard->mimeData(m_mode);
    if (!mime || !mime->hasFormat(type))
        return std::nullopt;
    return mime->data(type);
}

void X11Pasteboard::clearContents() {
    takeClipboard({});
}

void X11Pasteboard::writeItems(const std::vector<PasteboardItem>& items) {
    PasteboardItem merged;
    QSet<QString> seen;
    for (const auto& item : items)
        for (const auto& value : item.values)
            if (!seen.contains(value.type)) {
                seen.insert(value.type);
                merged.values.push_back(value);
            }
    takeClipboard(merged);
}

void X11Pasteboard::takeClipboard(const PasteboardItem& item) {
    m_connection->sync(); // count what others did before this write
    m_requested = std::make_shared<std::atomic<bool>>(false);
    auto* mime = new TrackingMimeData(m_requested);
    for (const auto& value : item.values)
        mime->setData(value.type, value.data);
    m_ownItem = item;
    m_ownMimeData = mime;
    m_clipboard->setMimeData(mime, m_mode); // Qt takes the selection synchronously
    m_ownerWindow = XGetSelectionOwner(m_connection->display(), m_selectionAtom);
    if (!m_ownMimeData || m_clipboard->mimeData(m_mode) != m_ownMimeData.data() || m_ownerWindow == 0) {
        // Qt claims the selection with the last server time it has seen; a claim by another
        // client that Qt has not heard of yet can be newer, and the server then keeps that
        // client as the owner. The change count moves, so nobody mistakes it for our text.
        Log::warning("clipboard", QStringLiteral("clipboard_claim_failed=true"));
        m_ownerWindow = 0;
    }
    m_changeCount += 1;
    m_connection->sync(); // our own owner change arrives now and is skipped
}

bool X11Pasteboard::contentsWereRequested() {
    return ownsSelection() && m_requested->load();
}

} // namespace hlv
