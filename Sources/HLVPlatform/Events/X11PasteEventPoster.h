#pragma once

#include "HLVPlatform/Events/OwnPostedKeyEvents.h"
#include "HLVPlatform/Events/PasteEventPoster.h"
#include "HLVPlatform/X11/X11ServerClock.h"

#include <memory>

namespace hlv {

class X11Connection;

// The paste keystroke through XTest: Ctrl+V, Ctrl+Shift+V or Shift+Insert, by the
// target's window class (see PasteKeystroke). XTest events go to whatever window has the
// keyboard focus, so the focus is checked against the target right before posting; modifiers
// the user is still holding (the dictation shortcut, say) are released around the keystroke
// and pressed again afterwards. Every batch of events is reported to `ownKeyEvents`, so the
// app's own key tap does not take them for the user's. Posting access means the XTest
// extension is there; secure input means another client holds an active keyboard grab, found
// without taking one of our own.
class X11PasteEventPoster final : public PasteEventPoster {
public:
    X11PasteEventPoster(std::shared_ptr<X11Connection> connection,
                        std::shared_ptr<OwnPostedKeyEvents> ownKeyEvents);
    ~X11PasteEventPoster() override;
    X11PasteEventPoster(const X11PasteEventPoster&) = delete;
    X11PasteEventPoster& operator=(const X11PasteEventPoster&) = delete;

    bool hasPostEventAccess() override;
    bool isSecureEventInputEnabled() override;
    bool canCreatePasteEvents() override;
    bool postPaste(const RunningApplication& target) override;

    // Whether the keyboard focus is the window or inside it.
    bool focusIsWithin(unsigned long window);

private:
    std::shared_ptr<X11Connection> m_connection;
    std::shared_ptr<OwnPostedKeyEvents> m_ownKeyEvents;
    X11ServerClock m_clock;
};

} // namespace hlv
