#pragma once

#include "HLVPlatform/Pasteboard/Pasteboard.h"
#include "HLVPlatform/X11/X11ClientLookup.h"

#include <QClipboard>
#include <QPointer>

#include <memory>

class QMimeData;

namespace hlv {

class X11Connection;

// An X11 selection through Qt: CLIPBOARD, or PRIMARY for the windows that paste that. Qt serves and reads the
// data; our own connection watches the selection owner with XFixes so the change count also moves when
// another client takes the clipboard, at the moment we ask. The X11 clipboard holds one item: several items
// are written as one, the first item's data winning for a type that repeats. Each request Qt answers is
// seen on its way in, so a read is known by the client that made it.
class X11Pasteboard final : public Pasteboard {
public:
    // Who read our contents: its process too where the server tells, or only its client.
    X11Pasteboard(std::shared_ptr<X11Connection> connection, QClipboard* clipboard,
                  QClipboard::Mode selection = QClipboard::Clipboard,
                  X11ClientLookup::Processes readers = X11ClientLookup::Processes::askServer);
    ~X11Pasteboard() override;

    qint64 changeCount() override;
    std::vector<QStringList> itemTypes() override;
    std::optional<QByteArray> data(int item, const QString& type) override;
    void clearContents() override;
    void writeItems(const std::vector<PasteboardItem>& items) override;
    qint64 ownWriteChangeCount() override { return m_ownWrite; }
    // Qt lists the mime data's formats afresh for every request, so a type taken out of it is no
    // longer offered, while the selection stays claimed at its first time.
    void removeOwnType(const QString& type) override;
    // The window's client and process, and those of the windows of other clients inside it, with
    // every other client of those processes: round trips, made once per paste.
    PasteTarget pasteTargetFor(quint64 window) override;
    // Qt renders our data on demand, so each request passes through our mime data, where the
    // client behind the request Qt is answering is noted.
    bool contentsWereRequestedBy(const PasteTarget& target) override;
    // Qt's events are handled (no timer and no input meanwhile: see X11EventBarrier), then until a
    // barrier: a request sent before it reaches Qt ahead of it. Both selections are Qt's to answer.
    void answerRequestsUntilQuiet(std::chrono::milliseconds atLeast,
                                  std::chrono::milliseconds limit) override;

    // How long the barrier after serving may take: a round trip to the server, which one in trouble
    // does not get to hold a quit for.
    static constexpr std::chrono::milliseconds barrierLimit{1000};

    struct RequestWatch;
    struct Readers;

private:
    void takeClipboard(const PasteboardItem& item);
    bool ownsSelection();
    void noticeForeignLocalWrite();

    std::shared_ptr<X11Connection> m_connection;
    QClipboard* m_clipboard;
    QClipboard::Mode m_mode;
    int m_handlerId = 0;
    unsigned long m_selectionAtom = 0;
    unsigned long m_ownerWindow = 0;
    qint64 m_changeCount = 0;
    qint64 m_ownWrite = -1;
    PasteboardItem m_ownItem;
    QPointer<QMimeData> m_ownMimeData;
    const QMimeData* m_countedForeignMimeData = nullptr;
    std::shared_ptr<X11ClientLookup> m_clients;
    std::shared_ptr<RequestWatch> m_watch;
    std::shared_ptr<Readers> m_readers;
};

} // namespace hlv
