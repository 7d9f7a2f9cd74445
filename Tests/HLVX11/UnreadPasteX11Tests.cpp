#include "HLVPlatform/Pasteboard/X11Pasteboard.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVPrototype/Dictation/DictationState.h"
#include "HLVPrototype/Dictation/Insertion/ClipboardTransaction.h"
#include "HLVPrototype/Dictation/Insertion/TextInsertionService.h"
#include "PasteTargetClient.h"
#include "TestSupport/TestHelpers.h"

#include <QClipboard>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <unistd.h>

// Last: Xlib's macros would clash with the headers above.
#include "X11InsertionFixture.h"

using namespace hlv;
using namespace hlv::x11test;

namespace {

// Runs the delivery on virtual time, turning the event loop between steps, until it is over.
TextDeliveryResult deliver(QCoro::Task<TextDeliveryResult> delivery, VirtualScheduler& time) {
    for (int step = 0; step < 100 && !delivery.isReady(); ++step) {
        time.advance(TextInsertionService::activationPollInterval);
        test::pumpUntil([] { return false; }, test::kOnePass);
    }
    EXPECT_TRUE(delivery.isReady());
    return test::await(std::move(delivery));
}

// A window that takes the paste keystroke for something else never asks for the transcript. The
// dictation is then left on the clipboard as a copy is, the user's PRIMARY selection comes back,
// and the copy's message does not name the keystroke that did nothing there.
TEST_F(X11Insertion, AWindowThatTookThePasteKeystrokeForSomethingElseLeavesTheDictationToPaste) {
    // The second gets Shift+Insert, which reads PRIMARY: the transcript goes there too, and the
    // selection must come back all the same.
    const char* const windowClasses[] = {
        "HLVUnlistedTerminal", // gets Ctrl+V and hands it to its program
        "XTerm",               // gets Shift+Insert, bound to something else
    };
    X11Pasteboard primary(connection, QGuiApplication::clipboard(), QClipboard::Selection);
    for (const char* windowClass : windowClasses) {
        SCOPED_TRACE(windowClass);
        UsersSelections user;
        PasteTargetClient::Options targetOptions{windowClass, static_cast<long>(::getppid()), {}, true};
        targetOptions.terminal = true;
        PasteTargetClient target(std::move(targetOptions));
        ASSERT_TRUE(test::pumpUntil([&] { return user.ready() && target.ready(); }, kWaitMs));
        catchUpWithTheServer();

        VirtualScheduler time;
        TextInsertionService service(
            *pasteboard, *workspace, *poster, time, [] { return true; }, &primary);
        service.beginDictationSession();
        ASSERT_TRUE(service.applicationAtRecordingStart().has_value());
        EXPECT_EQ(service.applicationAtRecordingStart()->window, target.window());
        const QString transcript = QStringLiteral("dictated into %1 %2").arg(windowClass).arg(::getpid());
        EXPECT_EQ(deliver(service.insertOrCopy(transcript, false), time), TextDeliveryResult::insertionSent);
        // The keystroke arrived and went elsewhere; the window asks for nothing.
        ASSERT_TRUE(test::pumpUntil([&] { return target.ignoredKeystrokes() == 1; }, kWaitMs));
        // Where Shift+Insert reads, the transcript took PRIMARY (seen without reading it, which
        // would count as the paste).
        if (qstrcmp(windowClass, "XTerm") == 0) {
            EXPECT_TRUE(test::pumpUntil([&] { return !user.selectionOwner.ownsClipboard(); }, kWaitMs));
        }

        auto cleanup = service.pasteCleanup().finish();
        time.advance(TextInsertionService::transcriptRequestTimeout);
        ASSERT_TRUE(cleanup.isReady());
        EXPECT_EQ(test::await(std::move(cleanup)), TextDeliveryResult::copiedFallback);
        service.endDictationSession();
        EXPECT_TRUE(target.pastedTexts().isEmpty());

        // Another application reads the dictation from the clipboard, kept for good (no owner
        // marker) and still marked for clipboard managers.
        auto clipboard = clipboardAsSeenBy(user.clipboardOwner);
        EXPECT_EQ(clipboard["UTF8_STRING"], transcript.toUtf8());
        EXPECT_EQ(clipboard.count(ClipboardTransaction::ownershipType().toLatin1()), 0u);
        EXPECT_EQ(clipboard.count("org.nspasteboard.ConcealedType"), 1u);
        EXPECT_EQ(clipboardAsSeenBy(user.selectionReader)["UTF8_STRING"], kUsersSelection.at("UTF8_STRING"));
        EXPECT_EQ(DictationState::copied(service.copiedTextKeystroke()).title(),
                  QStringLiteral("Copied \u2014 press that window\u2019s own paste key"));
    }
}

} // namespace
