#pragma once

#include "HLVPrototype/Dictation/DictationState.h"

#include <QAction>
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QMenu;
class QSystemTrayIcon;

namespace hlv {

class IntelCommandTarget;

// The status item of the desktop's tray and its menu: built once, every entry posts its command,
// the icon and the first entry follow the dictation state. The item is made whether or not a
// tray shows it now: Qt docks it into a tray that appears later (a panel started after the app,
// or restarted). Main thread only.
class StatusMenu final : public QObject {
    Q_OBJECT
public:
    static constexpr int iconPixelSize = 22;
    static constexpr int entryIconPixelSize = 16;

    StatusMenu(IntelCommandTarget& commands, QString displayName, QObject* parent = nullptr);
    ~StatusMenu() override;

    // Builds the item and its menu once; true when this call built them.
    bool installIfNeeded();
    bool isInstalled() const { return m_item != nullptr; }

    // The setup entry is hidden exactly when all three permissions are granted.
    void updatePermissionEntry(bool microphone, bool inputMonitoring, bool accessibility);
    // The download entry is hidden while the model is ready or being verified.
    void updateDownloadEntry(bool modelReady, bool verifyingCore);
    // Both may come before the item is built; it starts with the latest.
    void updateDictationState(const DictationState& state);
    void setCopyLastTranscriptEnabled(bool enabled);
    // While an update's installer takes over (its section says "Installing…") neither a dictation
    // nor the speech model's download can begin: both entries are shown disabled meanwhile. A
    // recording under way keeps its Stop.
    void setUpdateInstalling(bool installing);

    // Runs right before the menu shows.
    std::function<void()> onMenuWillOpen;

    // The item, its menu and the kept entries; null before installation.
    QSystemTrayIcon* item() const { return m_item.get(); }
    QMenu* menu() const { return m_menu.get(); }
    QAction* dictationEntry() const { return m_dictationEntry; }
    QAction* setupEntry() const { return m_setupEntry; }
    QAction* downloadEntry() const { return m_downloadEntry; }
    QAction* copyLastTranscriptEntry() const { return m_copyEntry; }
    // The symbol the item shows and the description that goes with it.
    const QString& iconSymbol() const { return m_iconSymbol; }
    const QString& iconDescription() const { return m_iconDescription; }

    // The status item's symbol for a dictation state.
    static QString iconSymbol(DictationState::Kind kind);
    // The status item's symbol drawn as its icon; null when the symbol is unknown.
    static QIcon itemIcon(const QString& symbol);
    // A menu entry's symbol drawn as an icon; null when the symbol is unknown.
    static QIcon entryIcon(const QString& symbol);
    // The dynamic property that holds an entry's symbol and the description of its image.
    static constexpr const char* symbolProperty = "hlvSymbol";
    static constexpr const char* descriptionProperty = "hlvAccessibilityDescription";

private:
    QAction* addEntry(const QString& title, const char* symbol, const QString& description,
                      void (IntelCommandTarget::*command)());
    void setEntrySymbol(QAction& entry, const QString& symbol, const QString& description);
    void setItemSymbol(const QString& symbol);
    void menuAboutToShow();
    void refreshStartEntries();

    IntelCommandTarget& m_commands;
    const QString m_displayName;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_item;
    QPointer<QAction> m_dictationEntry;
    QPointer<QAction> m_setupEntry;
    QPointer<QAction> m_downloadEntry;
    QPointer<QAction> m_copyEntry;
    QString m_iconSymbol;
    QString m_iconDescription;
    std::optional<DictationState> m_state;
    bool m_copyEnabled = false;
    bool m_updateInstalling = false;
};

} // namespace hlv
