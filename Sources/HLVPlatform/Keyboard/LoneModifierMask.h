#pragma once

namespace hlv {

// Makes a modifier the user is holding count, for the window with the keyboard focus, as used
// together with another key, so that releasing it is not the lone-modifier gesture (Alt pressed
// and released alone hands the keyboard to the window's menu bar). Main thread only.
class LoneModifierMask {
public:
    virtual ~LoneModifierMask() = default;
    virtual void maskHeldModifier() = 0;
};

} // namespace hlv
