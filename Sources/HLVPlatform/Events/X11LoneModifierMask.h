#pragma once

#include "HLVPlatform/Events/OwnPostedKeyEvents.h"
#include "HLVPlatform/Keyboard/LoneModifierMask.h"

#include <memory>

struct _XDisplay;

namespace hlv {

class X11Connection;

// A key code that no key symbol is bound to, the highest there is; 0 when every key code has
// one. Its press reaches the focused window as a key without a symbol: it types nothing and no
// toolkit binds it, yet it is "another key" to the code that watches for a modifier alone.
unsigned neutralKeycode(_XDisplay* display);

// Strikes the neutral key through XTest while the user holds a modifier. The keys are reported
// to `ownKeyEvents`, so the app's key tap does not take them for the user's.
class X11LoneModifierMask final : public LoneModifierMask {
public:
    X11LoneModifierMask(std::shared_ptr<X11Connection> connection,
                        std::shared_ptr<OwnPostedKeyEvents> ownKeyEvents);

    void maskHeldModifier() override;

private:
    std::shared_ptr<X11Connection> m_connection;
    std::shared_ptr<OwnPostedKeyEvents> m_ownKeyEvents;
};

} // namespace hlv
