#pragma once

#include <vector>

namespace hlv {

class X11Connection;

// The window with the keyboard focus and every window above it, up to its top level (the root
// window's child): where the focus sits inside a window, and inside which program's window (an
// embedder such as tabbed holds another program's window). Read once, at the moment asked.
class X11FocusPath {
public:
    // Round trips, one per level. Empty when no window has the focus (None or PointerRoot), or
    // when a window on the way vanished meanwhile.
    static X11FocusPath ofFocus(X11Connection& connection);

    // The focused window first, its top level last.
    const std::vector<unsigned long>& windows() const { return m_windows; }
    bool empty() const { return m_windows.empty(); }
    bool contains(unsigned long window) const;
    // 0 when empty.
    unsigned long topLevel() const { return m_windows.empty() ? 0 : m_windows.back(); }

private:
    std::vector<unsigned long> m_windows;
};

} // namespace hlv
