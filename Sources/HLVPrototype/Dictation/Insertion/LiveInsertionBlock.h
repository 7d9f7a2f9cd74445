#pragma once

#include "HLVPlatform/Events/PasteKeystroke.h"
#include "HLVPrototype/Core/RawValues.h"

#include <QString>

namespace hlv {

// Why inserting while recording stopped; the raw value is what the summary log records.
enum class LiveInsertionBlock {
    appChanged,
    noTarget,
    targetNotActive,
    secureInput,
    noPermission,
    eventsUnavailable,
    // The window let a paste go without reading it: which key pastes there is not known.
    pasteUnread,
    unknown,
};
template <> struct RawValues<LiveInsertionBlock> {
    static constexpr std::pair<LiveInsertionBlock, const char*> table[] = {
        {LiveInsertionBlock::appChanged, "app_changed"},
        {LiveInsertionBlock::noTarget, "no_target"},
        {LiveInsertionBlock::targetNotActive, "target_not_active"},
        {LiveInsertionBlock::secureInput, "secure_input"},
        {LiveInsertionBlock::noPermission, "no_permission"},
        {LiveInsertionBlock::eventsUnavailable, "events_unavailable"},
        {LiveInsertionBlock::pasteUnread, "paste_unread"},
        {LiveInsertionBlock::unknown, "unknown"},
    };
};

// The window a message is about while another is in front: its name, and whether the one in front
// is another window of the same program (then the window changed, not the application).
struct MessageWindow {
    QString name;
    bool sameProgramInFront = false;
};

// The status text shown when live insertion stopped and the rest went to the clipboard, naming
// the keystroke that pastes it in the window it was meant for (none: that window's own), and that
// window when another is in front, so that its keystroke is not pressed in the wrong one.
QString message(LiveInsertionBlock block, std::optional<PasteKeystroke> keystroke = PasteKeystroke::controlV,
                const MessageWindow& window = {});

} // namespace hlv
