#include "HLVPlatform/Events/X11PasteEventPoster.h"

#include "HLVPlatform/Events/PasteKeystroke.h"
#include "HLVPlatform/Events/X11LoneModifierMask.h"
#include "HLVPlatform/X11/X11Connection.h"
#include "HLVPlatform/X11/X11FocusPath.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <vector>

namespace hlv {

namespace {

// Far enough ahead that the server's clock cannot have reached it, well inside the half of the
// 32-bit millisecond clock that counts as later.
constexpr unsigned long kProbeTimeAhead = 24ul * 60 * 60 * 1000;

KeyCode keycodeFor(Display* display, KeySym sym) {
    return XKeysymToKeycode(display, sym);
}

// Keys bound to a modifier (Shift, Control, Mod1–Mod5) that are down right now. Lock is left
// alone: releasing Caps Lock's key does not change the lock.
std::vector<KeyCode> heldModifierKeys(Display* display) {
    std::vector<KeyCode> held;
    char keys[32] = {};
    XQueryKeymap(display, keys);
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map)
        return held;
    for (int modifier = 0; modifier < 8; ++modifier) {
        if (modifier == LockMapIndex)
            continue;
        for (int k = 0; k < map->max_keypermod; ++k) {
            const KeyCode code = map->modifiermap[modifier * map->max_keypermod + k];
            if (code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0 &&
                std::find(held.begin(), held.end(), code) == held.end())
                held.push_back(code);
        }
    }
    XFreeModifiermap(map);
    return held;
}

} // namespace

X11PasteEventPoster::X11PasteEventPoster(std::shared_ptr<X11Connection> connection,
                                         std::shared_ptr<OwnPostedKeyEvents> ownKeyEvents)
    : m_connection(std::move(connection)), m_ownKeyEvents(std::move(ownKeyEvents)), m_clock(m_connection) {}

X11PasteEventPoster::~X11PasteEventPoster() = default;

bool X11PasteEventPoster::hasPostEventAccess() {
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    return XTestQueryExtension(m_connection->display(), &eventBase, &errorBase, &major, &minor) != 0;
}

bool X11PasteEventPoster::isSecureEventInputEnabled() {
    Display* display = m_connection->display();
    X11ErrorTrap trap(display);
    // Only one client can grab the keyboard. The server answers AlreadyGrabbed before it looks
    // at the time; a time a day ahead is then refused without a grab being taken, so the
    // focused window sees no FocusOut/FocusIn (a grab, however short, makes a browser fire blur).
    // Without the server's time only a real grab can tell.
    Time time = m_clock.now();
    if (time != CurrentTime) {
        // The server's clock is 32 bits of milliseconds and wraps.
        time = (time + kProbeTimeAhead) & 0xffffffffUL;
        if (time == CurrentTime)
            time = 1;
    }
    const int status =
        XGrabKeyboard(display, m_connection->rootWindow(), False, GrabModeAsync, GrabModeAsync, time);
    if (status == GrabSuccess) {
        XUngrabKeyboard(display, CurrentTime);
        XSync(display, False);
        return false;
    }
    return status == AlreadyGrabbed || status == GrabFrozen;
}

bool X11PasteEventPoster::canCreatePasteEvents() {
    Display* display = m_connection->display();
    return keycodeFor(display, XK_v) != 0 && keycodeFor(display, XK_Control_L) != 0;
}

bool X11PasteEventPoster::focusIsWithin(unsigned long window) {
    // The focus may sit in a child of the top-level window.
    return X11FocusPath::ofFocus(*m_connection).contains(window);
}

bool X11PasteEventPoster::postPaste(const RunningApplication& target) {
    Display* display = m_connection->display();
    const PasteKeystroke keystroke = pasteKeystrokeFor(target);
    // The keystroke as its modifiers and its key, each pressed in order and released in reverse.
    std::vector<KeyCode> chord;
    switch (keystroke) {
    case PasteKeystroke::controlV:
        chord = {keycodeFor(display, XK_Control_L), keycodeFor(display, XK_v)};
        break;
    case PasteKeystroke::controlShiftV:
        chord = {keycodeFor(display, XK_Control_L), keycodeFor(display, XK_Shift_L),
                 keycodeFor(display, XK_v)};
        break;
    case PasteKeystroke::shiftInsert:
        chord = {keycodeFor(display, XK_Shift_L), keycodeFor(display, XK_Insert)};
        break;
    }
    if (std::find(chord.begin(), chord.end(), KeyCode(0)) != chord.end() || !focusIsWithin(target.window))
        return false;
    X11ErrorTrap trap(display);
    const auto held = heldModifierKeys(display);
    // A key that types nothing, struck while held modifiers are down, before they are let go and
    // after they are pressed again: none of them then reads as pressed and released alone, by the
    // window or by the user's own release (Alt alone hands the keyboard to the menu bar).
    const unsigned neutral = held.empty() ? 0 : neutralKeycode(display);
    std::vector<OwnPostedKeyEvents::Key> keys;
    const auto strikeNeutral = [&] {
        if (neutral != 0) {
            keys.push_back({neutral, true});
            keys.push_back({neutral, false});
        }
    };
    strikeNeutral();
    for (KeyCode code : held)
        keys.push_back({code, false});
    for (KeyCode code : chord)
        keys.push_back({code, true});
    for (auto code = chord.rbegin(); code != chord.rend(); ++code)
        keys.push_back({*code, false});
    // Put back what the user is still holding, so the desktop's idea of the keyboard stays true.
    for (KeyCode code : held)
        keys.push_back({code, true});
    strikeNeutral();

    m_ownKeyEvents->willPost();
    for (const OwnPostedKeyEvents::Key& key : keys)
        XTestFakeKeyEvent(display, key.keycode, key.press ? True : False, CurrentTime);
    XSync(display, False);
    m_ownKeyEvents->didPost(keys);
    return true;
}

} // namespace hlv
