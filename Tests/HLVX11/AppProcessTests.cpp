// The built app as a user starts it, on the test X server.
#include "AppProcessSupport.h"
#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPrototype/Settings/HistoryRepository.h"
#include "HLVPrototype/Settings/KeychainEncryptionKeyStore.h"
#include "PasteTargetClient.h"
#include "TestSupport/PrivatePulseAudio.h"
#include "TestSupport/PrivateSecretService.h"
#include "TestSupport/PrivateSessionBus.h"
#include "TestSupport/TestHelpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// After gtest: Xlib defines None, which gtest uses as a name.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "WindowProperties.h"

namespace {

using namespace hlv;
using test::appEnvironment;
using test::AppUnderTest;
using test::childrenOfThisProcess;
using test::failForEachChildLeft;

// What the tiny models' scripted encoder makes of any speech, once the app has written it.
constexpr const char* kTinyModelText = "Hello, world \u0451\u043b\u043a\u0438? end extra";

std::string executableOf(int pid) {
    return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath().toStdString();
}

// Every process whose parent is `pid`, and theirs. Each thread keeps its own list of the
// children it forked.
std::vector<int> descendantsOf(int pid) {
    std::vector<int> found;
    std::vector<int> parents{pid};
    while (!parents.empty()) {
        const QString task = QStringLiteral("/proc/%1/task").arg(parents.back());
        parents.pop_back();
        for (const QString& thread : QDir(task).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            std::ifstream children(
                (task + QLatin1Char('/') + thread + QStringLiteral("/children")).toStdString());
            for (int child = 0; children >> child;) {
                found.push_back(child);
                parents.push_back(child);
            }
        }
    }
    return found;
}

// The process (_NET_WM_PID) of the top-level window holding the keyboard focus; 0 for none.
long focusedProcess(Display* display) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    for (Window current = focus;
         current != 0 && current != PointerRoot && current != DefaultRootWindow(display);) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* value = nullptr;
        XGetWindowProperty(display, current, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False,
                           XA_CARDINAL, &type, &format, &items, &after, &value);
        if (value) {
            const long pid = items == 1 ? *reinterpret_cast<long*>(value) : 0;
            XFree(value);
            return pid;
        }
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, current, &root, &parent, &children, &count))
            return 0;
        if (children)
            XFree(children);
        current = parent;
    }
    return 0;
}

// The tiny models where the app keeps a downloaded speech model, in the home of `home`.
void installTinySpeechModel(const QTemporaryDir& home) {
    const QString models = home.filePath(QStringLiteral("data/FluidAudio/Models/parakeet-tdt-0.6b-v3"));
    ASSERT_TRUE(QDir().mkpath(models));
    for (const char* name :
         {"config.json", "vocab.txt", "encoder-model.int8.onnx", "decoder_joint-model.int8.onnx"})
        ASSERT_TRUE(QFile::copy(QStringLiteral(HLV_TINY_SPEECH_MODEL "/") + QLatin1String(name),
                                models + QLatin1Char('/') + QLatin1String(name)));
}

QString tinyModelsAppIdentifier() {
    const Bundle appBundle(
        QFileInfo(QStringLiteral(HLV_TINY_MODELS_APP)).dir().filePath(QStringLiteral("..")));
    return appBundle.string(QStringLiteral("CFBundleIdentifier")).value_or(QString());
}

// The tiny-models app's user defaults in the home of `home`.
void writeDefaults(const QTemporaryDir& home, const QByteArray& json) {
    const QString bundleIdentifier = tinyModelsAppIdentifier();
    ASSERT_FALSE(bundleIdentifier.isEmpty());
    ASSERT_TRUE(QDir().mkpath(home.filePath(QStringLiteral("config/halvane"))));
    QFile defaults(home.filePath(QStringLiteral("config/halvane/%1.json").arg(bundleIdentifier)));
    ASSERT_TRUE(defaults.open(QIODevice::WriteOnly));
    defaults.write(json);
}

TEST(AppProcessTest, WithoutASessionBusTheAppStartsNoneAndLeavesNoProcessBehind) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    QTemporaryDir home;
    auto environment = appEnvironment(home);
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    QProcess app;
    app.setProcessEnvironment(environment);
    app.start(QStringLiteral(HLV_APP_EXECUTABLE), {QStringLiteral("--hlv-release-launch-smoke")});
    ASSERT_TRUE(app.waitForFinished(60'000)) << app.readAllStandardError().toStdString();
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0) << app.readAllStandardError().toStdString();

    failForEachChildLeft();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Dictation as a user does it, every part real: a microphone (a private PulseAudio whose source
// plays speech), the shortcut held and released on the X server, the speech worker on the tiny
// models (the app build that pins them), no refinement, the text pasted into another program's
// window, the history sealed with a key in the keyring, and the clipboard given back. The app
// ends as when the terminal that started it is closed, and the desktop's clipboard manager keeps
// what the user had copied.
TEST(AppProcessTest, HeldShortcutDictatesSpeechIntoTheFocusedWindow) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    test::PrivateSecretService secrets;
    if (const QString why = secrets.start(); !why.isEmpty()) {
        if (!secrets.skipReason().isEmpty())
            GTEST_SKIP() << secrets.skipReason().toStdString();
        FAIL() << why.toStdString();
    }
    test::PrivatePulseAudio pulse;
    ASSERT_TRUE(pulse.ready) << pulse.log().toStdString();

    // Speech as 16-bit mono at the source's rate.
    const QString wav = pulse.folder() + QStringLiteral("/speech.wav");
    const QString raw = pulse.folder() + QStringLiteral("/speech.raw");
    ASSERT_TRUE(
        test::run(QStringLiteral("espeak-ng"),
                  {QStringLiteral("-w"), wav, QStringLiteral("Hello world, this is a dictation test.")}));
    ASSERT_TRUE(
        test::run(QStringLiteral("sox"),
                  {wav, QStringLiteral("-r"), QString::number(test::kPulseDeviceRate), QStringLiteral("-c"),
                   QStringLiteral("1"), QStringLiteral("-b"), QStringLiteral("16"), QStringLiteral("-e"),
                   QStringLiteral("signed-integer"), QStringLiteral("-t"), QStringLiteral("raw"), raw}));
    QFile rawFile(raw);
    ASSERT_TRUE(rawFile.open(QIODevice::ReadOnly));
    const QByteArray speech = rawFile.readAll();
    test::ClipboardManager clipboardManager;
    const QString managerFailure = clipboardManager.start();
    ASSERT_TRUE(managerFailure.isEmpty()) << managerFailure.toStdString();
    // The bus, the keyring, the sound server and the clipboard manager are the test's own.
    std::vector<int> testServices;
    for (const auto& child : childrenOfThisProcess())
        testServices.push_back(child.pid);

    // The tiny models where the app keeps a downloaded speech model; history is on, as a user
    // would turn it on before dictating.
    QTemporaryDir home;
    ASSERT_NO_FATAL_FAILURE(installTinySpeechModel(home));
    const QString bundleIdentifier = tinyModelsAppIdentifier();
    ASSERT_NO_FATAL_FAILURE(writeDefaults(home, R"({"settings.historyEnabled": true})"));

    QProcess app;
    app.setProcessEnvironment(appEnvironment(home));
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(QStringLiteral(HLV_TINY_MODELS_APP), {});
    ASSERT_TRUE(app.waitForStarted(10'000));
    const int appPid = static_cast<int>(app.processId());
    const std::string worker = QFileInfo(QStringLiteral(HLV_TINY_MODELS_APP))
                                   .dir()
                                   .filePath(QStringLiteral("../Resources/Workers/hlv-fluidaudio-worker"))
                                   .toStdString();
    const std::string workerPath =
        QFileInfo(QString::fromStdString(worker)).canonicalFilePath().toStdString();
    // Ready once the speech worker runs on the verified models.
    const auto workerRunning = [&] {
        for (const int pid : descendantsOf(appPid))
            if (executableOf(pid) == workerPath)
                return true;
        return false;
    };
    QByteArray output;
    const auto appSays = [&](const QByteArray& text) {
        output += app.readAll();
        return output.contains(text);
    };
    ASSERT_TRUE(test::pumpUntil(workerRunning, 60'000)) << output.toStdString();
    // The app opens its window at launch; then the user goes to another program, whose window
    // takes the focus, and copies something there.
    ASSERT_TRUE(test::pumpUntil([&] { return appSays("event=show_window"); }, 30'000))
        << output.toStdString();
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    // Without a window manager the app's window takes the focus itself once it is mapped, which
    // may come after its log line; the other program must take it after that.
    ASSERT_TRUE(test::pumpUntil([&] { return focusedProcess(display) == appPid; }, 30'000))
        << output.toStdString();
    PasteTargetClient target(
        {.processIdentifier = ::getpid(), .clipboard = {{"UTF8_STRING", "what the user had copied"}}});
    ASSERT_TRUE(test::pumpUntil([&] { return target.ready(); }, 10'000));
    ASSERT_EQ(focusedProcess(display), ::getpid());

    const KeyCode shortcut = XKeysymToKeycode(display, XK_Control_R);
    XTestFakeKeyEvent(display, shortcut, True, CurrentTime);
    XFlush(display);
    // The recording has begun once the app reads the microphone.
    const auto recording = [&] {
        QByteArray streams;
        return test::run(QStringLiteral("pactl"),
                         {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")},
                         &streams) &&
               !streams.trimmed().isEmpty();
    };
    const bool started = test::pumpUntil(recording, 20'000);
    if (started) {
        const int fd = ::open(pulse.fifo().toLocal8Bit().constData(), O_WRONLY | O_CLOEXEC);
        std::atomic<bool> spoken = false;
        // At the pace of a microphone, 20 ms at a time, while the user holds the shortcut.
        std::thread speaker([&] {
            constexpr qsizetype block = test::kPulseDeviceRate / 50 * 2;
            const auto start = std::chrono::steady_clock::now();
            qsizetype written = 0;
            for (int index = 0; fd >= 0 && written < speech.size(); ++index) {
                std::this_thread::sleep_until(start + std::chrono::milliseconds(20) * index);
                const qsizetype end = std::min(speech.size(), written + block);
                while (written < end) {
                    const auto n =
                        ::write(fd, speech.constData() + written, static_cast<size_t>(end - written));
                    if (n <= 0)
                        break;
                    written += n;
                }
                if (written < end)
                    break;
            }
            spoken = true;
        });
        EXPECT_TRUE(test::pumpUntil([&] { return spoken.load(); }, 60'000));
        speaker.join();
        // The source hands on what it read as it reads it: the app has the speech once the
        // pipe is empty.
        EXPECT_TRUE(test::pumpUntil(
            [&] {
                int queued = 0;
                return fd >= 0 && ::ioctl(fd, FIONREAD, &queued) == 0 && queued == 0;
            },
            30'000));
        if (fd >= 0)
            ::close(fd);
    }
    XTestFakeKeyEvent(display, shortcut, False, CurrentTime);
    XFlush(display);
    XCloseDisplay(display);
    ASSERT_TRUE(started) << (output + app.readAll()).toStdString();

    ASSERT_TRUE(test::pumpUntil([&] { return !target.pastedTexts().isEmpty(); }, 60'000))
        << (output + app.readAll()).toStdString();
    const QString expected = QString::fromUtf8(kTinyModelText);
    EXPECT_EQ(target.pastedTexts(), QStringList{expected});
    // The window kept the focus from the press to the text (a browser fires blur on any loss).
    EXPECT_TRUE(target.focusEvents().isEmpty())
        << target.focusEvents().join(QStringLiteral(", ")).toStdString();

    // The clipboard holds again what the user had copied.
    EXPECT_TRUE(test::pumpUntil(
        [&] {
            target.requestClipboardDump();
            if (!test::pumpUntil([&] { return target.dumpReady(); }, 5'000))
                return false;
            const auto dump = target.dump();
            const auto text = dump.find("UTF8_STRING");
            return text != dump.end() && text->second == "what the user had copied";
        },
        10'000));

    // A hang-up (the terminal closed) ends the app and everything it started, as SIGTERM does.
    ASSERT_EQ(::kill(appPid, SIGHUP), 0);
    EXPECT_TRUE(app.waitForFinished(30'000));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    const QString appLog = QString::fromUtf8(output + app.readAll());
    EXPECT_EQ(app.exitCode(), 0) << appLog.toStdString();
    EXPECT_TRUE(appLog.contains(QStringLiteral("event=terminate"))) << appLog.toStdString();
    failForEachChildLeft(testServices);

    // The app held the clipboard it gave back; on its way out it handed it to the manager.
    std::map<QByteArray, QByteArray> kept;
    target.requestClipboardDump();
    EXPECT_TRUE(test::pumpUntil([&] { return target.dumpReady(); }, 10'000));
    kept = target.dump();
    EXPECT_EQ(kept[QByteArrayLiteral("UTF8_STRING")], QByteArrayLiteral("what the user had copied"))
        << appLog.toStdString();

    // The history holds the dictation, sealed with the app's key in the keyring.
    HistoryRepository history(
        home.filePath(QStringLiteral("data/HLV/history.sealed")),
        std::make_shared<KeychainEncryptionKeyStore>(QStringLiteral("history"), bundleIdentifier));
    ASSERT_EQ(history.entries().size(), 1) << appLog.toStdString();
    EXPECT_EQ(history.entries().front().text, expected);

    secrets.stop();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The smallest system tray a desktop can have: a window that owns the tray selection of the
// screen, as the freedesktop tray protocol asks. It shows nothing; items only find it there.
class TrayHost {
public:
    bool start() {
        m_display = XOpenDisplay(nullptr);
        if (!m_display)
            return false;
        const int screen = DefaultScreen(m_display);
        const Window root = RootWindow(m_display, screen);
        m_window = XCreateSimpleWindow(m_display, root, 0, 0, 1, 1, 0, 0, 0);
        const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
        const Atom selection = XInternAtom(m_display, name.c_str(), False);
        XSetSelectionOwner(m_display, selection, m_window, CurrentTime);
        if (XGetSelectionOwner(m_display, selection) != m_window)
            return false;
        XEvent manager{};
        manager.xclient.type = ClientMessage;
        manager.xclient.window = root;
        manager.xclient.message_type = XInternAtom(m_display, "MANAGER", False);
        manager.xclient.format = 32;
        manager.xclient.data.l[0] = CurrentTime;
        manager.xclient.data.l[1] = static_cast<long>(selection);
        manager.xclient.data.l[2] = static_cast<long>(m_window);
        XSendEvent(m_display, root, False, StructureNotifyMask, &manager);
        XSync(m_display, False);
        return true;
    }

    // Waits for an item to ask this tray to dock it (the tray protocol's SYSTEM_TRAY_REQUEST_DOCK).
    bool waitForDockRequest(int limitMs) {
        const Atom opcode = XInternAtom(m_display, "_NET_SYSTEM_TRAY_OPCODE", False);
        return test::pumpUntil(
            [&] {
                while (XPending(m_display) > 0) {
                    XEvent event{};
                    XNextEvent(m_display, &event);
                    if (event.type == ClientMessage && event.xclient.message_type == opcode &&
                        event.xclient.data.l[1] == 0)
                        return true;
                }
                return false;
            },
            limitMs);
    }
    ~TrayHost() {
        if (!m_display)
            return;
        if (m_window)
            XDestroyWindow(m_display, m_window);
        XCloseDisplay(m_display);
    }

private:
    Display* m_display = nullptr;
    Window m_window = 0;
};

// The names of the viewable top-level windows of the display.
std::vector<std::string> viewableWindowNames() {
    std::vector<std::string> names;
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return names;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes{};
            if (!XGetWindowAttributes(display, children[i], &attributes) ||
                attributes.map_state != IsViewable)
                continue;
            // The raw bytes of WM_NAME, whatever its encoding: the parts compared are ASCII.
            XTextProperty name{};
            if (XGetWMName(display, children[i], &name) && name.value) {
                names.emplace_back(reinterpret_cast<const char*>(name.value), name.nitems);
                XFree(name.value);
            }
        }
        if (children)
            XFree(children);
    }
    XCloseDisplay(display);
    return names;
}

bool anyNameContains(const std::vector<std::string>& names, const std::string& part) {
    for (const auto& name : names)
        if (name.find(part) != std::string::npos)
            return true;
    return false;
}

void runTheAppOnce(bool withTray) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    test::PrivateSessionBus bus;
    const QString busFailure = bus.start();
    ASSERT_TRUE(busFailure.isEmpty()) << busFailure.toStdString();
    std::unique_ptr<TrayHost> tray;
    if (withTray) {
        tray = std::make_unique<TrayHost>();
        ASSERT_TRUE(tray->start());
    }
    AppUnderTest user(bus.address());
    QProcess app;
    QByteArray output;
    user.start(app);
    ASSERT_TRUE(app.waitForStarted(30'000));

    // Fresh defaults: the setup window, and the status item whether or not a tray is there.
    ASSERT_TRUE(AppUnderTest::waitForOutput(app, output, "event=show_window window=setup"))
        << output.toStdString();
    EXPECT_TRUE(output.contains(withTray ? "event=status_item installed=true tray=true"
                                         : "event=status_item installed=true tray=false"))
        << output.toStdString();
    if (withTray) {
        EXPECT_TRUE(tray->waitForDockRequest(20'000));
    } else {
        // A panel that starts after the app still gets the item.
        tray = std::make_unique<TrayHost>();
        ASSERT_TRUE(tray->start());
        EXPECT_TRUE(tray->waitForDockRequest(20'000));
    }
    EXPECT_TRUE(
        test::pumpUntil([] { return anyNameContains(viewableWindowNames(), "Welcome to "); }, 20'000));

    // A second launch raises the running instance's window and exits at once.
    QProcess second;
    QByteArray secondOutput;
    user.start(second);
    ASSERT_TRUE(second.waitForFinished(60'000));
    secondOutput = second.readAll();
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << secondOutput.toStdString();
    EXPECT_TRUE(secondOutput.contains("event=raised_running_instance")) << secondOutput.toStdString();
    EXPECT_FALSE(secondOutput.contains("event=show_window")) << secondOutput.toStdString();
    EXPECT_TRUE(AppUnderTest::waitForOutput(app, output, "event=raise_requested")) << output.toStdString();
    EXPECT_EQ(app.state(), QProcess::Running);

    // SIGTERM: an orderly quit that leaves no child behind.
    app.terminate();
    ASSERT_TRUE(app.waitForFinished(60'000));
    output += app.readAll();
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("event=termination_signal")) << output.toStdString();
    EXPECT_TRUE(output.contains("event=terminate")) << output.toStdString();

    failForEachChildLeft({bus.pid()});
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(AppProcessTest, WithoutATrayTheAppShowsItsWindowRaisesItForASecondLaunchAndEndsOnSigterm) {
    runTheAppOnce(false);
}

TEST(AppProcessTest, WithATrayTheAppInstallsItsItemAndBehavesTheSame) {
    runTheAppOnce(true);
}

// A set-up app (setup finished, the speech model in place, a microphone on the sound server) opens
// its settings at every launch, never the Welcome window: the microphone is the audio helper's to
// read, and the launch waits for its first answer.
TEST(AppProcessTest, ASetUpAppOpensItsSettingsAtEveryLaunchNotTheWelcomeWindow) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    test::PrivatePulseAudio pulse;
    ASSERT_TRUE(pulse.ready) << pulse.log().toStdString();
    QTemporaryDir home;
    ASSERT_NO_FATAL_FAILURE(installTinySpeechModel(home));
    ASSERT_NO_FATAL_FAILURE(writeDefaults(home, R"({"onboarding.completed": true})"));
    auto environment = appEnvironment(home);
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.info=true"));

    for (int launch = 1; launch <= 3; ++launch) {
        SCOPED_TRACE(launch);
        QProcess app;
        app.setProcessEnvironment(environment);
        app.setProcessChannelMode(QProcess::MergedChannels);
        app.start(QStringLiteral(HLV_TINY_MODELS_APP), {});
        ASSERT_TRUE(app.waitForStarted(30'000));
        QByteArray output;
        ASSERT_TRUE(AppUnderTest::waitForOutput(app, output, "event=show_window")) << output.toStdString();
        EXPECT_TRUE(output.contains("event=show_window window=settings")) << output.toStdString();
        EXPECT_FALSE(output.contains("window=setup")) << output.toStdString();
        EXPECT_TRUE(
            test::pumpUntil([] { return anyNameContains(viewableWindowNames(), " Settings"); }, 20'000));
        EXPECT_FALSE(anyNameContains(viewableWindowNames(), "Welcome to "));

        app.terminate();
        ASSERT_TRUE(app.waitForFinished(60'000));
        output += app.readAll();
        EXPECT_EQ(app.exitCode(), 0) << output.toStdString();
        EXPECT_FALSE(output.contains("window=setup")) << output.toStdString();
    }
    failForEachChildLeft({static_cast<int>(pulse.processId())});
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The file's inode, or 0 when it is not there.
ino_t inodeOf(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

TEST(AppProcessTest, ALaunchWhileTheRunningInstanceIsStoppedExitsAndLeavesItsSocketAlone) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    test::PrivateSessionBus bus;
    const QString busFailure = bus.start();
    ASSERT_TRUE(busFailure.isEmpty()) << busFailure.toStdString();
    AppUnderTest user(bus.address());
    QProcess first;
    QByteArray firstOutput;
    user.start(first);
    ASSERT_TRUE(AppUnderTest::waitForOutput(first, firstOutput, "event=show_window"))
        << firstOutput.toStdString();
    const QString socket = AppUnderTest::instanceFolder() + QStringLiteral("/instance.socket");
    const ino_t socketInode = inodeOf(socket);
    ASSERT_NE(socketInode, 0u);

    // Stopped, as a debugger or a busy machine can hold it: it answers nobody.
    const pid_t firstPid = static_cast<pid_t>(first.processId());
    ASSERT_EQ(::kill(firstPid, SIGSTOP), 0);
    const test::NoticeRecorder notices;
    QProcess second;
    AppUnderTest::start(second, {}, notices.around(user.environment()));
    const bool secondEnded = second.waitForFinished(30'000);
    const QByteArray secondOutput = second.readAll();
    ::kill(firstPid, SIGCONT);
    ASSERT_TRUE(secondEnded) << secondOutput.toStdString();
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << secondOutput.toStdString();
    EXPECT_TRUE(secondOutput.contains("event=running_instance_did_not_answer")) << secondOutput.toStdString();
    EXPECT_FALSE(secondOutput.contains("event=launch")) << secondOutput.toStdString();
    EXPECT_EQ(inodeOf(socket), socketInode);
    // The user who made the start sees no window, and is told why.
    EXPECT_TRUE(notices.saw(user_notice::noticeOf(user_notice::StartEnd::notResponding)))
        << notices.shown().toStdString();

    // Running again, the first reads the request it was sent and still serves later launches.
    EXPECT_TRUE(AppUnderTest::waitForOutput(first, firstOutput, "event=raise_requested"))
        << firstOutput.toStdString();
    QProcess third;
    user.start(third);
    ASSERT_TRUE(third.waitForFinished(30'000));
    const QByteArray thirdOutput = third.readAll();
    EXPECT_EQ(third.exitCode(), 0);
    EXPECT_TRUE(thirdOutput.contains("event=raised_running_instance")) << thirdOutput.toStdString();
    EXPECT_EQ(first.state(), QProcess::Running);

    first.terminate();
    ASSERT_TRUE(first.waitForFinished(60'000));
    EXPECT_EQ(first.exitCode(), 0);
    // It took its socket file with it.
    EXPECT_EQ(inodeOf(socket), 0u);
    failForEachChildLeft({bus.pid()});
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(AppProcessTest, ARelaunchedInstanceWaitsUntilTheOldOneHasGoneThenTakesOver) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    test::PrivateSessionBus bus;
    const QString busFailure = bus.start();
    ASSERT_TRUE(busFailure.isEmpty()) << busFailure.toStdString();
    AppUnderTest user(bus.address());
    QProcess old;
    QByteArray oldOutput;
    user.start(old);
    ASSERT_TRUE(AppUnderTest::waitForOutput(old, oldOutput, "event=show_window")) << oldOutput.toStdString();

    QProcess fresh;
    QByteArray freshOutput;
    const test::NoticeRecorder notices;
    AppUnderTest::start(fresh, {QStringLiteral("--hlv-relaunched-from"), QString::number(old.processId())},
                        notices.around(user.environment()));
    ASSERT_TRUE(fresh.waitForStarted(30'000));
    // While the old instance runs, the new one neither asks it to raise nor starts itself.
    EXPECT_FALSE(AppUnderTest::waitForOutput(fresh, freshOutput, "event=", 3'000))
        << freshOutput.toStdString();
    EXPECT_EQ(fresh.state(), QProcess::Running);
    EXPECT_FALSE(oldOutput.contains("event=raise_requested"));
    // Past a few seconds, the user learns what it waits for, once.
    EXPECT_TRUE(notices.saw(user_notice::noticeOf(user_notice::Wait::previousCopy)))
        << notices.shown().toStdString();

    old.terminate();
    ASSERT_TRUE(old.waitForFinished(60'000));
    EXPECT_TRUE(AppUnderTest::waitForOutput(fresh, freshOutput, "event=show_window window=setup"))
        << freshOutput.toStdString();
    EXPECT_FALSE(freshOutput.contains("event=raised_running_instance"));

    EXPECT_EQ(notices.shown().count(QLatin1Char('\n')), 1) << notices.shown().toStdString();

    fresh.terminate();
    ASSERT_TRUE(fresh.waitForFinished(60'000));
    EXPECT_EQ(fresh.exitCode(), 0);
    failForEachChildLeft({bus.pid()});
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The values of a desktop entry's [Desktop Entry] group.
std::map<QString, QString> desktopEntry(const QString& path) {
    std::map<QString, QString> values;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return values;
    bool inGroup = false;
    for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1Char('[')))
            inGroup = line == QStringLiteral("[Desktop Entry]");
        else if (const qsizetype equals = line.indexOf(QLatin1Char('=')); inGroup && equals > 0)
            values[line.left(equals).trimmed()] = line.mid(equals + 1).trimmed();
    }
    return values;
}

// The program and arguments of an Exec value as a launcher reads them: the string's own escapes
// first, then the quoting of arguments; "%%" stands for "%".
QStringList execArguments(const QString& value) {
    QString text;
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] != QLatin1Char('\\') || i + 1 == value.size()) {
            text += value[i];
            continue;
        }
        const QChar next = value[++i];
        text += next == QLatin1Char('s')   ? QChar(u' ')
                : next == QLatin1Char('n') ? QChar(u'\n')
                : next == QLatin1Char('t') ? QChar(u'\t')
                : next == QLatin1Char('r') ? QChar(u'\r')
                                           : next;
    }
    QStringList arguments;
    QString current;
    bool quoted = false, started = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted && c == QLatin1Char('\\') && i + 1 < text.size()) {
            current += text[++i];
        } else if (c == QLatin1Char('"')) {
            quoted = !quoted;
            started = true;
        } else if (c == QLatin1Char(' ') && !quoted) {
            if (started || !current.isEmpty())
                arguments << current;
            current.clear();
            started = false;
        } else {
            current += c;
        }
    }
    if (started || !current.isEmpty())
        arguments << current;
    for (QString& argument : arguments)
        argument.replace(QStringLiteral("%%"), QStringLiteral("%"));
    return arguments;
}

// The app as the desktop's menu starts it: installed under a prefix whose path a launcher must
// unquote, its entry valid and naming the installed launcher and an icon the theme finds there,
// and each of its windows carrying the class the entry names, the app's icon and its own title.
TEST(AppProcessTest, TheInstalledDesktopEntryStartsTheAppAndNamesItsWindows) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    QTemporaryDir root;
    const QString prefix = root.filePath(QStringLiteral("a \"quoted\" $HOME 100% prefix"));
    QProcess install;
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(QStringLiteral("cmake"), {QStringLiteral("--install"), QStringLiteral(HLV_BINARY_DIR),
                                            QStringLiteral("--prefix"), prefix});
    ASSERT_TRUE(install.waitForFinished(120'000));
    ASSERT_EQ(install.exitCode(), 0) << install.readAll().toStdString();

    const QString entryPath = prefix + QStringLiteral("/share/applications/halvane.desktop");
    QProcess validate;
    validate.setProcessChannelMode(QProcess::MergedChannels);
    validate.start(QStringLiteral("desktop-file-validate"), {entryPath});
    ASSERT_TRUE(validate.waitForFinished(30'000))
        << "desktop-file-validate (Debian package desktop-file-utils) did not run";
    const QByteArray complaints = validate.readAll();
    EXPECT_EQ(validate.exitCode(), 0) << complaints.toStdString();
    EXPECT_TRUE(complaints.trimmed().isEmpty()) << complaints.toStdString();

    const auto entry = desktopEntry(entryPath);
    ASSERT_TRUE(entry.count(QStringLiteral("Exec")));
    const QStringList exec = execArguments(entry.at(QStringLiteral("Exec")));
    // The launcher beside the bundle, which becomes the app (same process) when no update waits.
    ASSERT_EQ(exec, QStringList{prefix + QStringLiteral("/bin/halvane")});
    ASSERT_TRUE(QFileInfo(exec.front()).isExecutable());
    EXPECT_EQ(entry.at(QStringLiteral("Name")), QStringLiteral("Halvane"));
    EXPECT_EQ(entry.at(QStringLiteral("Categories")), QStringLiteral("Utility;Accessibility;"));
    EXPECT_EQ(entry.at(QStringLiteral("Icon")), QStringLiteral("halvane"));
    QFile installedIcon(prefix + QStringLiteral("/share/icons/hicolor/scalable/apps/halvane.svg"));
    QFile sourceIcon(QStringLiteral(HLV_SOURCE_DIR "/Resources/Icons/halvane.svg"));
    ASSERT_TRUE(installedIcon.open(QIODevice::ReadOnly));
    ASSERT_TRUE(sourceIcon.open(QIODevice::ReadOnly));
    EXPECT_TRUE(installedIcon.readAll() == sourceIcon.readAll());
    ASSERT_TRUE(entry.count(QStringLiteral("StartupWMClass")));
    const std::string windowClassName = entry.at(QStringLiteral("StartupWMClass")).toStdString();
    EXPECT_EQ(windowClassName, "Halvane");

    test::PrivateSessionBus bus;
    const QString busFailure = bus.start();
    ASSERT_TRUE(busFailure.isEmpty()) << busFailure.toStdString();
    TrayHost tray;
    ASSERT_TRUE(tray.start());
    QTemporaryDir home;
    auto environment = appEnvironment(home);
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.info=true"));
    QProcess app;
    app.setProcessEnvironment(environment);
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(exec.front(), exec.mid(1));
    ASSERT_TRUE(app.waitForStarted(30'000));
    QByteArray output;
    ASSERT_TRUE(AppUnderTest::waitForOutput(app, output, "event=show_window window=setup"))
        << output.toStdString();

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const long pid = app.processId();
    std::vector<Window> windows;
    EXPECT_TRUE(test::pumpUntil(
        [&] {
            windows = test::viewableWindowsOf(display, pid);
            return std::any_of(windows.begin(), windows.end(), [&](Window w) {
                return test::windowTitle(display, w).startsWith(QStringLiteral("Welcome to "));
            });
        },
        20'000));
    for (const Window window : windows) {
        const QString title = test::windowTitle(display, window);
        SCOPED_TRACE(title.toStdString());
        EXPECT_EQ(test::windowClass(display, window),
                  std::make_pair(std::string("halvane"), windowClassName));
        EXPECT_TRUE(title.contains(QStringLiteral("Halvane")));
        EXPECT_FALSE(title.contains(QStringLiteral("HLVPrototype")));
        const auto icons = test::windowIconSizes(display, window);
        EXPECT_TRUE(
            std::any_of(icons.begin(), icons.end(), [](const auto& size) { return size.first >= 32; }))
            << icons.size() << " icon images";
    }
    XCloseDisplay(display);

    app.terminate();
    ASSERT_TRUE(app.waitForFinished(60'000));
    EXPECT_EQ(app.exitCode(), 0) << (output + app.readAll()).toStdString();
    failForEachChildLeft({bus.pid()});
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

} // namespace
