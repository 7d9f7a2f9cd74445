/*
 * Checks that the twelve command actions each become a bare notification, known by its name alone.
 * A Recorder listens on a notification centre and copies what arrives, while the target under test
 * posts into that same centre. The actions table pairs methods with literal names, so a changed
 * constant shows up as a failure. The first two tests run on the main thread, where delivery is
 * immediate, and the last sends from a second thread and has to turn the event loop.
 */
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPrototype/Shell/Kit/IntelCommandTarget.h"
#include "TestSupport/TestHelpers.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <thread>

using namespace hlv;

namespace {

// A copy of the notification, as the observer gets it only by reference for the length of the
// call. The object pointer is compared with null and never followed.
struct Posted {
    QString name;
    const void* object;
    QVariantMap userInfo;
    bool onMainThread;
};

// Observes all twelve names on a centre of its own.
struct Recorder {
    NotificationCenter center;
    std::vector<Posted> posted;
    // Declared last, so the tokens are destroyed before the list and the centre that the observers
    // use.
    std::vector<ObserverToken> tokens;

    // The observers capture this, so a Recorder has to stay where it was built.
    Recorder() {
        for (IntelCommand command : allIntelCommands)
            tokens.push_back(center.addObserver(intelCommandName(command), [this](const Notification& n) {
                posted.push_back({n.name, n.object, n.userInfo, QThread::currentThread() == qApp->thread()});
            }));
    }
};

struct ActionCase {
    void (IntelCommandTarget::*action)();
    const char* name;
};

// Rows stand in the order of allIntelCommands, as the order test compares the two by index.
const ActionCase actions[] = {
    {&IntelCommandTarget::toggleDictation, "HLV.Intel.ToggleDictation"},
    {&IntelCommandTarget::openSettings, "HLV.Intel.OpenSettings"},
    {&IntelCommandTarget::openSetup, "HLV.Intel.OpenSetup"},
    {&IntelCommandTarget::revealApplication, "HLV.Intel.RevealApplication"},
    {&IntelCommandTarget::downloadSpeechModel, "HLV.Intel.DownloadSpeechModel"},
    {&IntelCommandTarget::cancelSpeechModelDownload, "HLV.Intel.CancelSpeechModelDownload"},
    {&IntelCommandTarget::requestMicrophone, "HLV.Intel.RequestMicrophone"},
    {&IntelCommandTarget::openMicrophoneSettings, "HLV.Intel.OpenMicrophoneSettings"},
    {&IntelCommandTarget::requestInputMonitoring, "HLV.Intel.RequestInputMonitoring"},
    {&IntelCommandTarget::requestAutomaticPaste, "HLV.Intel.RequestAutomaticPaste"},
    {&IntelCommandTarget::copyLastTranscript, "HLV.Intel.CopyLastTranscript"},
    {&IntelCommandTarget::quit, "HLV.Intel.Quit"},
};

} // namespace

TEST(IntelCommandTarget, EachActionPostsItsNameOnceWithNoObjectOrUserInfo) {
    for (const auto& [action, name] : actions) {
        // A fresh recorder for each row, so the counts start at zero.
        Recorder recorder;
        IntelCommandTarget target(recorder.center);
        (target.*action)();
        // No event loop has run yet, so a post from the main thread arrives before the action
        // returns.
        ASSERT_EQ(recorder.posted.size(), 1u) << name;
        EXPECT_EQ(recorder.posted[0].name, QString::fromLatin1(name));
        EXPECT_EQ(recorder.posted[0].object, nullptr);
        EXPECT_TRUE(recorder.posted[0].userInfo.isEmpty());
        (target.*action)();
        // A second trigger posts again: the target does not merge or drop repeats.
        ASSERT_EQ(recorder.posted.size(), 2u) << name;
        EXPECT_EQ(recorder.posted[1].name, QString::fromLatin1(name));
    }
}

TEST(IntelCommandTarget, NamesAreDistinctAndInObserverOrder) {
    QStringList names;
    for (IntelCommand command : allIntelCommands)
        names << intelCommandName(command);
    // Stops here on a wrong count, since the loop below indexes the names by table row.
    ASSERT_EQ(names.size(), 12);
    for (std::size_t i = 0; i < std::size(actions); ++i)
        EXPECT_EQ(names[static_cast<int>(i)], QString::fromLatin1(actions[i].name));
    names.removeDuplicates();
    EXPECT_EQ(names.size(), 12);
}

// A command sent from another thread arrives on the main thread, in a later turn of its loop.
TEST(IntelCommandTarget, CommandFromAnotherThreadIsDeliveredOnTheMainThread) {
    Recorder recorder;
    IntelCommandTarget target(recorder.center);
    std::thread sender([&target] {
        target.downloadSpeechModel();
        target.quit();
    });
    // After the join both commands have been sent but the main loop has not turned, so an empty
    // list shows that they were queued and not delivered on the sending thread.
    sender.join();
    EXPECT_TRUE(recorder.posted.empty());
    ASSERT_TRUE(test::pumpUntil([&] { return recorder.posted.size() >= 2; }));
    // The wait accepts two or more, so the exact count is checked apart.
    ASSERT_EQ(recorder.posted.size(), 2u);
    EXPECT_EQ(recorder.posted[0].name, QString::fromLatin1(intelDownloadSpeechModel));
    EXPECT_EQ(recorder.posted[1].name, QString::fromLatin1(intelQuit));
    EXPECT_TRUE(recorder.posted[0].onMainThread);
    EXPECT_TRUE(recorder.posted[1].onMainThread);
}
