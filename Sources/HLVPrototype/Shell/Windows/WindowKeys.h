#pragma once

#include <QObject>

namespace hlv {

class IntelCommandTarget;

// The keys the tray menu shows, working wherever the user presses them: Ctrl+, opens the settings
// and Ctrl+Q quits from any of the app's windows, the open menu included. Escape and Ctrl+W close
// the settings window, the setup window and the app's dialogs; Ctrl+W closes the app's other windows
// too. An open menu or drop-down list keeps its Escape, and so does a field that takes it (the
// language search clears on it). A window that takes every key for itself (the shortcut recorder)
// filters them before this sees them.
class WindowKeys : public QObject {
    Q_OBJECT
public:
    // Filters the application's key presses while it lives. Main thread only.
    explicit WindowKeys(IntelCommandTarget& commands, QObject* parent = nullptr);
    ~WindowKeys() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    IntelCommandTarget& m_commands;
    // The Escape on its way in closed an open list already.
    bool m_escapeClosedList = false;
};

} // namespace hlv
