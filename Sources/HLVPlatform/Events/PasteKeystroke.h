#pragma once

#include <QString>

namespace hlv {

// The keystroke that pastes the clipboard in a window. Most applications paste on Ctrl+V;
// terminal emulators pass Ctrl+V on to the program running in them and paste on Ctrl+Shift+V.
enum class PasteKeystroke { controlV, controlShiftV };

// The keystroke a window of this class expects (the class part of its WM_CLASS; the case of
// the letters does not matter). Classes not in the table get Ctrl+V.
PasteKeystroke pasteKeystrokeForWindowClass(const QString& windowClass);

} // namespace hlv
