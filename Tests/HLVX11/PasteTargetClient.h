#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

// Another X client, as a text editor would be: its own connection and thread, one top-level
// window with a class name and a process id, the keyboard focus (it plays the window manager
// too: it sets _NET_ACTIVE_WINDOW), and a paste handler that asks the CLIPBOARD owner for
// UTF8_STRING when Ctrl+V (a terminal: Ctrl+Shift+V) arrives. It can also own the clipboard with several
// types and read every type of whatever the clipboard holds.
class PasteTargetClient {
public:
    struct Options {
        QByteArray className = "HLVPasteTarget";
        long processIdentifier = 0;                 // _NET_WM_PID
        std::map<QByteArray, QByteArray> clipboard; // target name → data it owns at start
        bool takeFocus = true;
        // Names itself the active window after taking the focus, as the window manager would;
        // false stands for a window manager that has not caught up yet.
        bool nameActive = true;
        // Pastes like a terminal emulator: on Ctrl+Shift+V only; Ctrl+V goes to its program.
        bool terminal = false;
        // The selection it owns, takes again and dumps (its paste keystroke reads CLIPBOARD).
        QByteArray selection = "CLIPBOARD";
        // Busy at the paste: it takes the keystroke but reads only when told to
        // (readHeldPaste()), asking with the time of the key event, as mousepad does.
        bool busy = false;
        // Lists _NET_WM_PING in WM_PROTOCOLS and answers the question on the root window with this
        // event mask (GTK's SubstructureNotify|SubstructureRedirect, Qt's StructureNotify|
        // SubstructureRedirect); 0: lists nothing. Busy, it answers only once it has read.
        long pingAnswerMask = 0;
    };

    explicit PasteTargetClient(Options options);
    ~PasteTargetClient();

    // True once the window is mapped, focused and owns the clipboard (when asked to).
    bool ready() const { return m_ready; }
    unsigned long window() const { return m_window; }

    QStringList pastedTexts() const;
    // Paste keystrokes it did not take for paste: Ctrl+V in a terminal, and Shift+Insert.
    int ignoredKeystrokes() const { return m_ignored; }
    // The modifier state (X key-event state bits) of each paste keystroke received.
    std::vector<unsigned int> pasteKeyStates() const;
    int selectionRequestsServed() const { return m_requestsServed; }
    // Busy: paste keystrokes taken and not read yet.
    int heldPastes() const { return m_held; }
    // Busy: reads the clipboard for the latest held keystroke, with its time.
    void readHeldPaste() { m_readHeld = true; }
    // Questions whether it handles events that it has answered.
    int pingsAnswered() const { return m_pingsAnswered; }
    // Every FocusIn and FocusOut its window received since it became ready, as
    // "FocusOut NotifyGrab" (the mode), in order.
    QStringList focusEvents() const;

    // Reads every target of the current clipboard (except the protocol's own) in the client's
    // thread; done once dumpReady().
    void requestClipboardDump();
    bool dumpReady() const { return m_dumpReady; }
    std::map<QByteArray, QByteArray> dump() const;

    // Takes the clipboard again with new contents (another application copying).
    void requestOwnClipboard(std::map<QByteArray, QByteArray> contents);
    bool ownsClipboard() const { return m_owns; }

private:
    void run();

    Options m_options;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_ready{false};
    std::atomic<bool> m_owns{false};
    std::atomic<unsigned long> m_window{0};
    std::atomic<int> m_requestsServed{0};
    std::atomic<int> m_ignored{0};
    std::atomic<int> m_held{0};
    std::atomic<bool> m_readHeld{false};
    std::atomic<int> m_pingsAnswered{0};
    std::atomic<bool> m_dumpRequested{false};
    std::atomic<bool> m_dumpReady{false};
    std::atomic<bool> m_ownRequested{false};
    mutable std::mutex m_mutex;
    QStringList m_pasted;
    QStringList m_focusEvents;
    std::vector<unsigned int> m_pasteStates;
    std::map<QByteArray, QByteArray> m_dump;
    std::map<QByteArray, QByteArray> m_nextContents;
};
