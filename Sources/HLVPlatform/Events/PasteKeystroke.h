#pragma once

#include "HLVPlatform/Workspace/Workspace.h"

#include <QString>

#include <optional>

namespace hlv {

// The keystroke that pastes in a window. Most applications paste the clipboard on Ctrl+V;
// terminal emulators pass Ctrl+V on to the program running in them and paste the clipboard on
// Ctrl+Shift+V. xterm and rxvt bind no key to the clipboard at all, and Emacs and gvim take
// Ctrl+V for a command or a literal: they paste on Shift+Insert, reading the PRIMARY selection
// (Emacs reads the clipboard), so a paste there needs the text on both.
enum class PasteKeystroke { controlV, controlShiftV, shiftInsert };

// The keystroke a window of this class expects (the class part of its WM_CLASS; the case of
// the letters does not matter). Classes not in the table get Ctrl+V.
PasteKeystroke pasteKeystrokeForWindowClass(const QString& windowClass);
// The keystroke the window with the keyboard focus expects: inside an embedder (tabbed), the
// embedded window's, which gets the key.
PasteKeystroke pasteKeystrokeFor(const RunningApplication& application);

// The keystroke as the user would press it: "Ctrl+V", "Ctrl+Shift+V" or "Shift+Insert".
QString pasteKeystrokeName(PasteKeystroke keystroke);
// The same, or, for none (a window that did not paste on the keystroke its class gets), words
// that send the user to the window's own paste key instead of naming one that does nothing.
QString pasteKeystrokeName(std::optional<PasteKeystroke> keystroke);

// Whether the keystroke pastes the PRIMARY selection rather than (only) the clipboard.
inline bool pastesPrimarySelection(PasteKeystroke keystroke) {
    return keystroke == PasteKeystroke::shiftInsert;
}

} // namespace hlv
