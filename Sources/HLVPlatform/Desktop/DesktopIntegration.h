#pragma once

#include "HLVPlatform/Events/PasteEventPoster.h"
#include "HLVPlatform/Pasteboard/Pasteboard.h"
#include "HLVPlatform/Workspace/Workspace.h"

#include <memory>

class QClipboard;

namespace hlv {

class X11Connection;

// The clipboard, the desktop's applications and the paste keystroke for the session we run
// in: the X11 implementations when Qt runs on xcb and the display opens; otherwise pieces that
// say plainly that nothing can be pasted (no front application, no posting access) and keep
// copied text in this process.
struct DesktopIntegration {
    std::shared_ptr<X11Connection> connection; // null when not on X11
    std::unique_ptr<Pasteboard> pasteboard;
    std::unique_ptr<Workspace> workspace;
    std::unique_ptr<PasteEventPoster> pasteEventPoster;

    bool isSupported() const { return connection != nullptr; }
    static DesktopIntegration create(QClipboard* clipboard);
};

} // namespace hlv
