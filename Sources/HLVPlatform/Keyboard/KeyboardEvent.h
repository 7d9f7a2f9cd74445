#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace hlv {

// Device-independent modifier bits of a keyboard event (the values shortcut settings store).
namespace KeyModifier {
inline constexpr std::uint64_t capsLock = 0x10000;
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t option = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
inline constexpr std::uint64_t function = 0x800000;
} // namespace KeyModifier

// Virtual key codes of the keys as they sit on a US keyboard.
namespace VirtualKey {
inline constexpr std::uint16_t command = 55;
inline constexpr std::uint16_t rightCommand = 54;
inline constexpr std::uint16_t shift = 56;
inline constexpr std::uint16_t rightShift = 60;
inline constexpr std::uint16_t capsLock = 57;
inline constexpr std::uint16_t option = 58;
inline constexpr std::uint16_t rightOption = 61;
inline constexpr std::uint16_t control = 59;
inline constexpr std::uint16_t rightControl = 62;
inline constexpr std::uint16_t function = 63;
// A key without a virtual code: matches no shortcut, still counts as "some other key".
inline constexpr std::uint16_t unmapped = 0xFFFF;
} // namespace VirtualKey

// One key press, release or modifier change, in virtual key codes and modifier bits.
struct KeyboardEvent {
    enum Type : std::uint32_t { keyDown = 10, keyUp = 11, flagsChanged = 12 };

    Type type = keyDown;
    std::uint64_t modifierFlags = 0; // after the event; Caps Lock bit while the lock is on
    std::uint16_t keyCode = VirtualKey::unmapped;
    bool isAutoRepeat = false;
    // The display server's time of the event in milliseconds, when the source knows it: the
    // same physical key seen by two sources carries the same value.
    std::optional<std::uint32_t> serverTime;
    // The key's text with no modifier but Shift applied (UTF-8), when the source knows it.
    std::string characters;

    bool operator==(const KeyboardEvent&) const = default;
};

// Listen-only source of every key event of the session. It never alters or swallows an event.
class KeyEventTap {
public:
    using Handler = std::function<void(const KeyboardEvent&)>;
    virtual ~KeyEventTap() = default;

    // Whether a tap can be made here (the display offers what the tap needs).
    virtual bool hasListenAccess() = 0;
    // Starts delivering events to `handler` on the main thread; false when that fails.
    virtual bool create(Handler handler) = 0;
    virtual bool exists() const = 0;
    // Makes sure an existing tap delivers.
    virtual void enable() = 0;
    virtual void remove() = 0;
};

// The application's own key events, before its windows get them.
class LocalKeyMonitor {
public:
    // Returns true to swallow the event.
    using Handler = std::function<bool(const KeyboardEvent&)>;
    virtual ~LocalKeyMonitor() = default;

    virtual void install(Handler handler) = 0;
    virtual void remove() = 0;
};

} // namespace hlv
