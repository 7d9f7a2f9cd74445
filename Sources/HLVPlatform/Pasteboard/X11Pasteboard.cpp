#include "HLVPlatform/Pasteboard/X11Pasteboard.h"

#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/X11/X11Connection.h"
#include "HLVPlatform/X11/X11EventBarrier.h"

#include <QAbstractNativeEventFilter>
#include <QClipboard>
#include <QCoreApplication>
#include <QMimeData>
#include <QSet>

#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <iterator>
#include <vector>

namespace hlv {

// The requestor window of the selection request Qt is answering; 0 between requests.
struct X11Pasteboard::RequestWatch final : QAbstractNativeEventFilter {
    explicit RequestWatch(unsigned long selectionAtom) : selection(selectionAtom) {}

    // Every event Qt reads passes here before Qt handles it, and Qt renders the data of a request
    // while it handles that request: the next event ends it.
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        requestor = 0;
        if ((event->response_type & ~0x80) == XCB_SELECTION_REQUEST) {
            const auto* request = static_cast<const xcb_selection_request_event_t*>(message);
            if (request->selection == selection)
                requestor = request->requestor;
        }
        return false;
    }

    unsigned long selection;
    unsigned long requestor = 0;
};

// The clients that read one write of ours, each once; a client's process is filled in after Qt has
// answered its request.
struct X11Pasteboard::Readers {
    std::vector<X11Client> clients;
};

namespace {

// Our clipboard contents. Qt asks the mime data for a type's data only when a client requests
// it, so this is where we learn who has read the transcript.
class TrackingMimeData final : public QMimeData {
public:
    TrackingMimeData(std::shared_ptr<X11Pasteboard::RequestWatch> watch,
                     std::shared_ptr<X11Pasteboard::Readers> readers,
                     std::shared_ptr<X11ClientLookup> clients, std::shared_ptr<X11Connection> connection)
        : m_watch(std::move(watch)), m_readers(std::move(readers)), m_clients(std::move(clients)),
          m_connection(std::move(connection)) {}

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override {
        // Runs inside Qt's answer to the request, on Qt's connection: only the client is noted here,
        // from the requestor's id. Its process takes a round trip on our own connection, made once
        // Qt has answered, while the reader is normally still connected.
        const unsigned long requestor = m_watch->requestor;
        const unsigned long base = m_clients->baseOf(requestor);
        const auto sameClient = [base](const X11Client& reader) { return reader.base == base; };
        if (requestor != 0 && std::ranges::none_of(m_readers->clients, sameClient)) {
            m_readers->clients.push_back(X11Client{base, 0});
            if (m_clients->knowsProcesses()) {
                // Held weakly: a call still posted keeps neither the readers nor the connection.
                std::weak_ptr<X11Pasteboard::Readers> readers = m_readers;
                std::weak_ptr<X11ClientLookup> lookup = m_clients;
                auto lookUpProcess = [readers, lookup, requestor, sameClient] {
                    const auto noted = readers.lock();
                    const auto clients = lookup.lock();
                    if (!noted || !clients)
                        return;
                    const qint64 process = clients->clientOf(requestor).processIdentifier;
                    if (const auto reader = std::ranges::find_if(noted->clients, sameClient);
                        reader != noted->clients.end())
                        reader->processIdentifier = process;
                };
                QMetaObject::invokeMethod(m_connection.get(), std::move(lookUpProcess), Qt::QueuedConnection);
            }
        }
        return QMimeData::retrieveData(mimeType, type);
    }

private:
    std::shared_ptr<X11Pasteboard::RequestWatch> m_watch;
    std::shared_ptr<X11Pasteboard::Readers> m_readers;
    std::shared_ptr<X11ClientLookup> m_clients;
    std::shared_ptr<X11Connection> m_connection;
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
                             QClipboard::Mode selection, X11ClientLookup::Processes readers)
    : m_connection(std::move(connection)), m_clipboard(clipboard), m_mode(selection),
      m_clients(std::make_shared<X11ClientLookup>(m_connection, readers)),
      m_readers(std::make_shared<Readers>()) {
    Display* display = m_connection->display();
    m_selectionAtom = m_connection->atom(m_mode == QClipboard::Selection ? "PRIMARY" : "CLIPBOARD");
    m_watch = std::make_shared<RequestWatch>(m_selectionAtom);
    if (QCoreApplication::instance())
        QCoreApplication::instance()->installNativeEventFilter(m_watch.get());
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
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(m_watch.get());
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
    m_readers = std::make_shared<Readers>();
    auto* mime = new TrackingMimeData(m_watch, m_readers, m_clients, m_connection);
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
    m_ownWrite = m_changeCount;
    m_connection->sync(); // our own owner change arrives now and is skipped
}

void X11Pasteboard::removeOwnType(const QString& type) {
    m_connection->sync();
    if (!ownsSelection())
        return;
    std::erase_if(m_ownItem.values, [&](const PasteboardItem::Value& value) { return value.type == type; });
    m_ownMimeData->removeFormat(type);
}

PasteTarget X11Pasteboard::pasteTargetFor(quint64 window) {
    if (window == 0)
        return PasteTarget::anyReader();
    PasteTarget target;
    std::vector<unsigned long> windows{static_cast<unsigned long>(window)};
    std::ranges::copy(m_clients->windowsOfOtherClientsIn(window), std::back_inserter(windows));
    for (const unsigned long shown : windows) {
        const X11Client client = m_clients->clientOf(shown);
        target.addClient(client.base);
        target.addProcess(client.processIdentifier);
    }
    // A toolkit may read the clipboard through another connection of its own.
    for (const unsigned long base : m_clients->clientsOfProcesses(target.processes))
        target.addClient(base);
    return target;
}

void X11Pasteboard::answerRequestsUntilQuiet(std::chrono::milliseconds atLeast,
                                             std::chrono::milliseconds limit) {
    // Called as the app quits, its own loop over: Qt answers only while its events are handled.
    X11EventBarrier barrier;
    if (!barrier.available())
        return;
    barrier.runUntilQuiet(atLeast, readersQuiet, limit);
    barrier.pass(barrierLimit);
    // The readers' processes, looked up once Qt had answered.
    QCoreApplication::sendPostedEvents(m_connection.get(), QEvent::MetaCall);
}

bool X11Pasteboard::contentsWereRequestedBy(const PasteTarget& target) {
    return std::ranges::any_of(m_readers->clients, [&](const X11Client& reader) {
        return target.includes(reader.base, reader.processIdentifier);
    });
}

} // namespace hlv
