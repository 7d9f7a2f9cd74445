#pragma once

// The text-insertion tests' rig: the service on an in-memory clipboard and workspace, a recording
// paste poster, and virtual time. The target reads the transcript when the keystroke arrives, as a
// real one does, unless a test says otherwise.
#include "HLVPlatform/Events/RecordingPasteEventPoster.h"
#include "HLVPlatform/Pasteboard/InMemoryPasteboard.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVPlatform/Workspace/InMemoryWorkspace.h"
#include "HLVPlatform/Workspace/RecordingWindowPing.h"
#include "HLVPrototype/Dictation/Insertion/TextInsertionService.h"
#include "TestSupport/TestHelpers.h"

#include <gtest/gtest.h>

namespace hlv::insertiontest {

inline const RunningApplication editor{4242, QStringLiteral("org.example.Editor"), 11};
inline const RunningApplication browser{5151, QStringLiteral("org.example.Browser"), 22};
inline const RunningApplication ourselves{1000, QStringLiteral("app.halvane.mac"), 33};
inline const RunningApplication controlCenter{77, QStringLiteral("com.apple.controlcenter"), 44};

inline std::vector<PasteboardItem> userContents() {
    return {PasteboardItem{{{"text/plain", "user's words"}, {"text/html", "<i>user's words</i>"}}},
            PasteboardItem{{{"image/png", "PNGDATA"}}}};
}

template <class T> T resultOf(QCoro::Task<T>& task) {
    EXPECT_TRUE(task.isReady());
    return test::await(std::move(task));
}

class TextInsertion : public ::testing::Test {
protected:
    void SetUp() override {
        workspace.setFrontmost(editor);
        pasteboard.simulateExternalWrite(userContents());
        // The target asks for the transcript when the keystroke arrives, as a real one does.
        poster.onPost = [this](const RunningApplication& app) {
            pasted << QString::fromUtf8(
                pasteboard.simulateExternalRead("text/plain", app.window).value_or("<none>"));
        };
    }

    QCoro::Task<TextDeliveryResult> finishCleanup() {
        auto r = co_await service.pasteCleanup().finish();
        co_return r.value_or(TextDeliveryResult::copiedFallback);
    }

    VirtualScheduler scheduler;
    InMemoryPasteboard pasteboard;
    InMemoryWorkspace workspace{ourselves.processIdentifier};
    RecordingPasteEventPoster poster;
    // No window lets itself be asked whether it is busy unless a test says so.
    RecordingWindowPing ping;
    bool restoreSetting = true;
    TextInsertionService service{pasteboard, workspace, poster, scheduler, [this] { return restoreSetting; },
                                 nullptr,    &ping};
    QStringList pasted;
};

} // namespace hlv::insertiontest
