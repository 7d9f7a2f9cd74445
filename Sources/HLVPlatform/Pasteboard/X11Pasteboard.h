#pragma once

#include "HLVPlatform/Pasteboard/Pasteboard.h"

#include <QClipboard>
#include <QPointer>

#include <atomic>
#include <memory>

class QMimeData;

namespace hlv {

class X11Connection;

// An X11 selection through Qt: CLIPBOARD, or PRIMARY for the windows that paste that. Qt serves and reads the
// data; our own connection watches the selection owner with XFixes so the change count also moves when
// another client takes the clipboard, at the moment we ask. The X11 clipboard holds one item: several items
// are written as one, the first item's data winning for a type that repeats.
class X11Pasteboard final : public Pasteboard {
public:
    X11Pasteboard(std::shared_ptr<X11Connection> connection, QClipboard* clipboard,
                  QClipboard::Mode selection = QClipboard::Clipboard);
    ~X11Pasteboard() override;

    qint64 changeCount() override;
    std::vector<QStringList> itemTypes() override;
    std::optional<QByteArray> data(int item, const QString& type) override;
    void clearContents() override;
    void writeItems(const std::vector<PasteboardItem>& items) override;
    // True once another client asked for the data of our latest write (Qt renders our data
    // on demand, so each request passes through our mime data).
    bool contentsWereRequested() override;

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
    PasteboardItem m_ownItem;
    QPointer<QMimeData> m_ownMimeData;
    const QMimeData* m_countedForeignMimeData = nullptr;
    std::shared_ptr<std::atomic<bool>> m_requested = std::make_shared<std::atomic<bool>>(false);
};

} // namespace hlv
