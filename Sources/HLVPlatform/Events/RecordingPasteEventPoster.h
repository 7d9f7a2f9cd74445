#pragma once

#include "HLVPlatform/Events/PasteEventPoster.h"

#include <functional>
#include <vector>

namespace hlv {

// Records the keystrokes it is asked to post; the conditions are set by the test, and onPost
// lets a test play the target (read the clipboard) or another writer at the moment of the paste.
class RecordingPasteEventPoster final : public PasteEventPoster {
public:
    bool hasPostEventAccess() override { return postEventAccess; }
    bool isSecureEventInputEnabled() override { return secureEventInput; }
    bool canCreatePasteEvents() override { return eventsAvailable; }
    bool postPaste(const RunningApplication& target) override {
        if (!targetHasFocus)
            return false;
        posted.push_back(target);
        if (onPost)
            onPost(target);
        return true;
    }

    bool postEventAccess = true;
    bool secureEventInput = false;
    bool eventsAvailable = true;
    bool targetHasFocus = true;
    std::function<void(const RunningApplication&)> onPost;
    std::vector<RunningApplication> posted;
};

} // namespace hlv
