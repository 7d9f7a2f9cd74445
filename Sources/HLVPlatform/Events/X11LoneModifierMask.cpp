/*
 * Finds a key code with no symbol bound to it and strikes it through XTest, so a held modifier no
 * longer counts as pressed alone. The mapping is read afresh for each strike, and observers are
 * told before and after the batch.
 */
#include "HLVPlatform/Events/X11LoneModifierMask.h"

#include "HLVPlatform/X11/X11Connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <vector>

namespace hlv {

unsigned neutralKeycode(Display* display) {
    int first = 0, last = 0;
    XDisplayKeycodes(display, &first, &last);
    int perKeycode = 0;
    KeySym* symbols =
        XGetKeyboardMapping(display, static_cast<KeyCode>(first), last - first + 1, &perKeycode);
    if (!symbols)
        return 0;
    unsigned found = 0;
    // From the top: the evdev rules leave the codes past the last real keys empty, and the lowest
    // code (8) stands for no key at all.
    for (int code = last; code > first && found == 0; --code) {
        bool bound = false;
        // Each key code owns a row of perKeycode symbols, counted from first: with first 8 and 7
        // per code, code 255 starts at index 1729.
        for (int level = 0; level < perKeycode && !bound; ++level)
            bound = symbols[(code - first) * perKeycode + level] != NoSymbol;
        if (!bound)
            found = static_cast<unsigned>(code);
    }
    XFree(symbols);
    return found;
}

X11LoneModifierMask::X11LoneModifierMask(std::shared_ptr<X11Connection> connection,
                                         std::shared_ptr<OwnPostedKeyEvents> ownKeyEvents)
    : m_connection(std::move(connection)), m_ownKeyEvents(std::move(ownKeyEvents)) {}

void X11LoneModifierMask::maskHeldModifier() {
    Display* display = m_connection->display();
    X11ErrorTrap trap(display);
    const unsigned code = neutralKeycode(display);
    // Returning before willPost() keeps its calls paired with didPost().
    if (code == 0)
        return;
    const std::vector<OwnPostedKeyEvents::Key> keys{{code, true}, {code, false}};
    m_ownKeyEvents->willPost();
    for (const OwnPostedKeyEvents::Key& key : keys)
        XTestFakeKeyEvent(display, key.keycode, key.press ? True : False, CurrentTime);
    // Xlib buffers requests; didPost() promises observers that the server has already processed
    // the batch.
    XSync(display, False);
    m_ownKeyEvents->didPost(keys);
}

} // namespace hlv
