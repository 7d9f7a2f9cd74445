#pragma once

#include "HLVPlatform/Events/OwnPostedKeyEvents.h"
#include "HLVPlatform/Events/PasteEventPoster.h"
#include "HLVPlatform/Keyboard/KeyboardEvent.h"
#include "HLVPlatform/Keyboard/LoneModifierMask.h"
#include "HLVPlatform/Pasteboard/Pasteboard.h"
#include "HLVPlatform/Workspace/WindowPing.h"
#include "HLVPlatform/Workspace/Workspace.h"

#include <memory>

class QClipboard;

namespace hlv {

class X11Connection;

// The clipboard, the desktop's applications, the paste keystroke and the session key tap for
// the session we run in: the X11 implementations when Qt runs on xcb and the display opens;
// otherwise pieces that say plainly that nothing can be pasted or heard (no front application,
// no posting or listening access) and keep copied text in this process. The poster and the tap
// share one record of the keys we post, so the tap never hears our own keystrokes.
struct DesktopIntegration {
    std::shared_ptr<X11Connection> connection; // null when not on X11
    std::unique_ptr<Pasteboard> pasteboard;
    // The PRIMARY selection, which some windows paste instead of the clipboard.
    std::unique_ptr<Pasteboard> primarySelection;
    std::unique_ptr<Workspace> workspace;
    std::unique_ptr<PasteEventPoster> pasteEventPoster;
    std::shared_ptr<OwnPostedKeyEvents> ownKeyEvents;
    std::unique_ptr<KeyEventTap> keyEventTap;
    // Null where there is no display to post keys to.
    std::unique_ptr<LoneModifierMask> loneModifierMask;
    // Null where no window can be asked whether it is busy.
    std::unique_ptr<WindowPing> windowPing;

    bool isSupported() const { return connection != nullptr; }
    static DesktopIntegration create(QClipboard* clipboard);
};

} // namespace hlv
