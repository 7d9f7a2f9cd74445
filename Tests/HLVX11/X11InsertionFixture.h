#pragma once

// The rig of the text-insertion tests on the X server: this process's clipboard, workspace and
// paste poster, and other X clients standing for the windows the text goes to. Include it after
// every other header but Xlib's own: Xlib's macros would clash with them.

#include "HLVPlatform/Events/OwnPostedKeyEvents.h"
#include "HLVPlatform/Events/X11PasteEventPoster.h"
#include "HLVPlatform/Pasteboard/X11Pasteboard.h"
#include "HLVPlatform/Scheduling/QtScheduler.h"
#include "HLVPlatform/Workspace/X11Workspace.h"
#include "HLVPlatform/X11/X11Connection.h"
#include "PasteTargetClient.h"
#include "TestSupport/TestHelpers.h"

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QWindow>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>

#include <unistd.h>
#include <xcb/xproto.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace hlv::x11test {

// Real X round trips between two clients; generous so a loaded machine does not fail the test.
inline constexpr int kWaitMs = 10000;
// Long enough for a key event that should not come to have arrived if it did.
inline constexpr int kQuietMs = 1000;

inline const std::map<QByteArray, QByteArray> kUsersClipboard{
    {"UTF8_STRING", QStringLiteral("the user's own words ✓").toUtf8()},
    {"text/html", "<b>the user's own words</b>"},
};

inline const std::map<QByteArray, QByteArray> kUsersSelection{{"UTF8_STRING", "selected in another window"}};

// What the user had before a dictation: another application owns the clipboard and another the
// PRIMARY selection. A client cannot read a selection it owns itself: a third one reads PRIMARY.
struct UsersSelections {
    static PasteTargetClient::Options
    owner(const char* className, const std::map<QByteArray, QByteArray>& data, const QByteArray& selection) {
        PasteTargetClient::Options options{className, static_cast<long>(::getppid()), data, false};
        options.selection = selection;
        return options;
    }
    bool ready() const { return clipboardOwner.ready() && selectionOwner.ready() && selectionReader.ready(); }

    PasteTargetClient clipboardOwner{owner("HLVClipboardOwner", kUsersClipboard, "CLIPBOARD")};
    PasteTargetClient selectionOwner{owner("HLVSelectionOwner", kUsersSelection, "PRIMARY")};
    PasteTargetClient selectionReader{owner("HLVSelectionReader", {}, "PRIMARY")};
};

// A desktop's clipboard manager (Debian package parcellite), without its tray icon, in a home of its
// own: another program that reads whatever the clipboard holds, again and again.
class ClipboardManagerProcess {
public:
    static constexpr const char* program = "/usr/bin/parcellite";

    // Empty once it runs; otherwise why not. It has started reading once `clipboardOwner` has served
    // a request.
    QString start() {
        if (!QFileInfo(QString::fromLatin1(program)).isExecutable())
            return QStringLiteral("%1 is missing (Debian package parcellite; `make test` installs it)")
                .arg(QString::fromLatin1(program));
        if (!m_home.isValid())
            return QStringLiteral("no home for it");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), m_home.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), m_home.filePath(QStringLiteral("cache")));
        environment.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));
        m_process.setProcessEnvironment(environment);
        // What it reads on its standard input it would copy.
        m_process.setStandardInputFile(QProcess::nullDevice());
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QString::fromLatin1(program), {QStringLiteral("--no-icon")});
        if (!m_process.waitForStarted(kWaitMs))
            return QStringLiteral("the clipboard manager did not start");
        return {};
    }
    bool running() const { return m_process.state() == QProcess::Running; }
    QByteArray output() { return m_process.readAll(); }
    ~ClipboardManagerProcess() {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(kWaitMs)) {
            m_process.kill();
            m_process.waitForFinished(kWaitMs);
        }
    }

private:
    QTemporaryDir m_home;
    QProcess m_process;
};

// Another program reads one type of the clipboard once (xclip, Debian package xclip), as a
// clipboard manager that respects secrets asks only for x-kde-passwordManagerHint. What it got;
// none when it failed. The event loop turns meanwhile, so this process answers.
inline std::optional<QByteArray> readClipboardInAnotherProgram(const QString& type) {
    QProcess reader;
    reader.setStandardInputFile(QProcess::nullDevice());
    reader.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"),
                                           QStringLiteral("clipboard"), QStringLiteral("-t"), type});
    if (!reader.waitForStarted(kWaitMs))
        return std::nullopt;
    if (!test::pumpUntil([&] { return reader.state() == QProcess::NotRunning; }, kWaitMs))
        return std::nullopt;
    if (reader.exitStatus() != QProcess::NormalExit || reader.exitCode() != 0)
        return std::nullopt;
    return reader.readAllStandardOutput();
}

// A window of another program embedded in `embedder` (XEmbed, as tabbed holds st), holding the
// focus and pasting on Ctrl+V through its own window: a process of its own, which ends when this
// ends.
class EmbeddedProgram {
public:
    // With a class, its window is named so and pastes PRIMARY on Shift+Insert (not the clipboard on
    // Ctrl+V), as xterm does. Busy, it takes the paste keystroke and reads only when told to.
    explicit EmbeddedProgram(unsigned long embedder, const QString& windowClass = {}, bool busy = false) {
        QStringList arguments;
        if (busy)
            arguments << QStringLiteral("--busy");
        arguments << QString::number(embedder);
        if (!windowClass.isEmpty())
            arguments << windowClass;
        m_process.start(QStringLiteral(HLV_EMBEDDED_PASTE_CLIENT), arguments);
    }
    ~EmbeddedProgram() {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(kWaitMs))
            m_process.kill();
    }
    EmbeddedProgram(const EmbeddedProgram&) = delete;
    EmbeddedProgram& operator=(const EmbeddedProgram&) = delete;

    // Once its window is inside the embedder and has the focus.
    bool ready() {
        readLines();
        return m_ready;
    }
    // Its window, once ready.
    unsigned long window() {
        readLines();
        return m_window;
    }
    QStringList pastedTexts() {
        readLines();
        return m_pasted;
    }
    // Busy: the paste keystrokes it took.
    int heldPastes() {
        readLines();
        return m_held;
    }
    // Busy: reads the selection for the keystroke it holds, with the key event's time.
    void readHeldPaste() {
        m_process.write("r");
        m_process.waitForBytesWritten(kWaitMs);
    }
    // Busy: reads it 40 ms from now, whatever this process does meanwhile.
    void readHeldPasteSoon() {
        m_process.write("l");
        m_process.waitForBytesWritten(kWaitMs);
    }
    // Waits until the server has handled `count` of its requests for a selection (their owner has
    // been sent each), without turning this process's event loop, which would answer them.
    bool waitUntilAsked(int count) {
        QDeadlineTimer deadline(kWaitMs);
        readLines();
        while (m_asked < count) {
            if (deadline.hasExpired() ||
                !m_process.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
                return false;
            readLines();
        }
        return true;
    }

private:
    void readLines() {
        while (m_process.canReadLine()) {
            const QByteArray line = m_process.readLine().trimmed();
            if (line.startsWith("ready ")) {
                m_window = line.mid(6).toULong();
                m_ready = true;
            } else if (line.startsWith("pasted ")) {
                m_pasted << QString::fromUtf8(QByteArray::fromHex(line.mid(7)));
            } else if (line == "held") {
                m_held += 1;
            } else if (line == "asked") {
                m_asked += 1;
            }
        }
    }

    QProcess m_process;
    bool m_ready = false;
    unsigned long m_window = 0;
    QStringList m_pasted;
    int m_held = 0;
    int m_asked = 0;
};

// Notes when Qt receives the property change on its window that the test made.
class ServerTimeWatch final : public QAbstractNativeEventFilter {
public:
    ServerTimeWatch(xcb_window_t window, xcb_atom_t atom) : m_window(window), m_atom(atom) {}
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & ~0x80) == XCB_PROPERTY_NOTIFY) {
            const auto* change = static_cast<const xcb_property_notify_event_t*>(message);
            seen = seen || (change->window == m_window && change->atom == m_atom);
        }
        return false;
    }
    bool seen = false;

private:
    xcb_window_t m_window;
    xcb_atom_t m_atom;
};

class X11Insertion : public ::testing::Test {
protected:
    void SetUp() override {
        connection = X11Connection::open();
        ASSERT_NE(connection, nullptr);
        pasteboard = std::make_unique<X11Pasteboard>(connection, QGuiApplication::clipboard());
        workspace = std::make_unique<X11Workspace>(connection);
        ownKeyEvents = std::make_shared<OwnPostedKeyEvents>();
        poster = std::make_unique<X11PasteEventPoster>(connection, ownKeyEvents);
    }

    std::unique_ptr<PasteTargetClient> startTarget(std::map<QByteArray, QByteArray> clipboard,
                                                   bool takeFocus = true) {
        // A live process other than this one stands for the target application.
        auto client = std::make_unique<PasteTargetClient>(PasteTargetClient::Options{
            "HLVPasteTarget", static_cast<long>(::getppid()), std::move(clipboard), takeFocus});
        EXPECT_TRUE(test::pumpUntil([&] { return client->ready(); }, kWaitMs));
        catchUpWithTheServer();
        return client;
    }

    // Qt claims the clipboard with the last server time it has seen, so a claim of ours made
    // before it heard of the target's loses to it. A property change on a window of Qt's own
    // tells it a later time.
    void catchUpWithTheServer() {
        QWindow window;
        window.create();
        Display* display = connection->display();
        const Atom atom = XInternAtom(display, "HLV_TEST_SERVER_TIME", False);
        ServerTimeWatch watch(static_cast<xcb_window_t>(window.winId()), static_cast<xcb_atom_t>(atom));
        QCoreApplication::instance()->installNativeEventFilter(&watch);
        const long value = 1;
        XChangeProperty(display, static_cast<Window>(window.winId()), atom, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
        connection->sync();
        EXPECT_TRUE(test::pumpUntil([&] { return watch.seen; }, kWaitMs));
        QCoreApplication::instance()->removeNativeEventFilter(&watch);
    }

    std::map<QByteArray, QByteArray> clipboardAsSeenBy(PasteTargetClient& client) {
        client.requestClipboardDump();
        EXPECT_TRUE(test::pumpUntil([&] { return client.dumpReady(); }, kWaitMs));
        return client.dump();
    }

    std::shared_ptr<X11Connection> connection;
    std::unique_ptr<X11Pasteboard> pasteboard;
    std::unique_ptr<X11Workspace> workspace;
    std::shared_ptr<OwnPostedKeyEvents> ownKeyEvents;
    std::unique_ptr<X11PasteEventPoster> poster;
    QtScheduler scheduler;
};

} // namespace hlv::x11test
