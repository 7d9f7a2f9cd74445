#pragma once

#include "HLVPlatform/Workspace/WindowPing.h"

#include <algorithm>
#include <set>
#include <vector>

namespace hlv {

// Records whom it asks; the test says which windows take part and which of them answer.
class RecordingWindowPing final : public WindowPing {
public:
    bool ask(const RunningApplication& window) override {
        if (!askable.contains(window.window))
            return false;
        asked.push_back(window);
        return true;
    }
    bool answered(const RunningApplication& window) override {
        return answering.contains(window.window) &&
               std::ranges::any_of(
                   asked, [&](const RunningApplication& one) { return one.window == window.window; });
    }

    std::set<quint64> askable;
    std::set<quint64> answering;
    std::vector<RunningApplication> asked;
};

} // namespace hlv
