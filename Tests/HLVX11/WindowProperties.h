#pragma once

// What the desktop reads of a window: its class, title, icon and process.
#include <QString>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>
#include <utility>
#include <vector>

namespace hlv::test {

// A property's 8-, 16- or 32-bit items (32-bit ones as Xlib hands them: one long each).
inline std::vector<unsigned char> windowProperty(Display* display, Window window, const char* name, Atom type,
                                                 int* format = nullptr, unsigned long* items = nullptr) {
    Atom actualType = 0;
    int actualFormat = 0;
    unsigned long count = 0, after = 0;
    unsigned char* value = nullptr;
    std::vector<unsigned char> bytes;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1 << 20, False, type,
                           &actualType, &actualFormat, &count, &after, &value) == Success &&
        value) {
        const std::size_t unit =
            actualFormat == 32 ? sizeof(long) : static_cast<std::size_t>(actualFormat / 8);
        bytes.assign(value, value + count * unit);
        XFree(value);
    }
    if (format)
        *format = actualFormat;
    if (items)
        *items = count;
    return bytes;
}

// WM_CLASS: the instance name and the class.
inline std::pair<std::string, std::string> windowClass(Display* display, Window window) {
    XClassHint hint{};
    if (!XGetClassHint(display, window, &hint))
        return {};
    std::pair<std::string, std::string> names{hint.res_name ? hint.res_name : "",
                                              hint.res_class ? hint.res_class : ""};
    XFree(hint.res_name);
    XFree(hint.res_class);
    return names;
}

// _NET_WM_NAME, the title a task bar shows.
inline QString windowTitle(Display* display, Window window) {
    const auto bytes =
        windowProperty(display, window, "_NET_WM_NAME", XInternAtom(display, "UTF8_STRING", False));
    return QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()),
                             static_cast<qsizetype>(bytes.size()));
}

// The sizes of the images in _NET_WM_ICON (width, height, then width × height ARGB pixels, repeated);
// empty when the property is missing or malformed.
inline std::vector<std::pair<long, long>> windowIconSizes(Display* display, Window window) {
    unsigned long items = 0;
    const auto bytes = windowProperty(display, window, "_NET_WM_ICON", XA_CARDINAL, nullptr, &items);
    const long* values = reinterpret_cast<const long*>(bytes.data());
    std::vector<std::pair<long, long>> sizes;
    for (unsigned long at = 0; at + 2 <= items;) {
        const long width = values[at], height = values[at + 1];
        if (width <= 0 || height <= 0 || static_cast<unsigned long>(width * height) > items - at - 2)
            return {};
        sizes.emplace_back(width, height);
        at += 2 + static_cast<unsigned long>(width * height);
    }
    return sizes;
}

// The viewable top-level windows of the process `pid` (by _NET_WM_PID).
inline std::vector<Window> viewableWindowsOf(Display* display, long pid) {
    std::vector<Window> windows;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return windows;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
            continue;
        unsigned long items = 0;
        const auto value = windowProperty(display, children[i], "_NET_WM_PID", XA_CARDINAL, nullptr, &items);
        if (items == 1 && *reinterpret_cast<const long*>(value.data()) == pid)
            windows.push_back(children[i]);
    }
    if (children)
        XFree(children);
    return windows;
}

} // namespace hlv::test
