// A quit that holds the clipboard, beside clipboard managers that take it at once, answer late or
// never answer.
#include "AppProcessSupport.h"
#include "HLVPlatform/Pasteboard/ClipboardManagerHandover.h"
#include "PasteTargetClient.h"
#include "TestSupport/TestHelpers.h"
#include "TestSupport/ThisTestAgain.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

// After gtest: Xlib defines None, which gtest uses as a name.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <poll.h>
#include <unistd.h>

namespace {

using namespace hlv;
using Clock = std::chrono::steady_clock;

constexpr const char* kRoleVariable = "HLV_TEST_CLIPBOARD_HANDOVER_CHILD";
const QByteArray kCopied = "what the dictation left on the clipboard";

// A desktop's clipboard manager as far as a quitting program sees it: it owns CLIPBOARD_MANAGER and
// gets the program's SAVE_TARGETS request. It takes the clipboard and answers (as most managers
// do), answers late without taking it, or never answers (as xfce4-clipman). Its own connection and
// thread.
class StandInManager {
public:
    enum class Kind { takes, answersLate, ignores };
    // Later than Qt's own wait would end for a quit that does not hand over itself.
    static constexpr auto lateAnswer = std::chrono::seconds(4);

    explicit StandInManager(Kind kind) : m_kind(kind) {
        m_previousHandler = XSetErrorHandler(ignoreErrors);
        m_thread = std::thread([this] { run(); });
    }
    ~StandInManager() {
        m_stop = true;
        m_thread.join();
        XSetErrorHandler(m_previousHandler);
    }
    bool ready() const { return m_ready; }
    int requests() const { return m_requests; }
    QByteArray saved() const {
        std::lock_guard lock(m_mutex);
        return m_saved;
    }

private:
    // An answer to a program that has gone fails; that is no failure of the test.
    static int ignoreErrors(Display*, XErrorEvent*) { return 0; }

    static void answer(Display* display, const XSelectionRequestEvent& request) {
        XEvent notify{};
        notify.xselection.type = SelectionNotify;
        notify.xselection.requestor = request.requestor;
        notify.xselection.selection = request.selection;
        notify.xselection.target = request.target;
        notify.xselection.property = request.property;
        notify.xselection.time = request.time;
        XSendEvent(display, request.requestor, False, 0, &notify);
        XFlush(display);
    }

    void run() {
        Display* display = XOpenDisplay(nullptr);
        if (!display)
            return;
        const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
        const Atom manager = XInternAtom(display, "CLIPBOARD_MANAGER", False);
        const Atom saveTargets = XInternAtom(display, "SAVE_TARGETS", False);
        const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
        const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
        const Atom incoming = XInternAtom(display, "HLV_STAND_IN_SAVED", False);
        XSetSelectionOwner(display, manager, window, CurrentTime);
        XSync(display, False);
        m_ready = XGetSelectionOwner(display, manager) == window;
        std::optional<XSelectionRequestEvent> pending;
        Clock::time_point answerAt;
        while (!m_stop) {
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == SelectionRequest) {
                    const XSelectionRequestEvent& request = event.xselectionrequest;
                    if (request.selection != manager || request.target != saveTargets) {
                        XSelectionRequestEvent refused = request;
                        refused.property = 0;
                        answer(display, refused);
                        continue;
                    }
                    ++m_requests;
                    if (m_kind == Kind::ignores)
                        continue;
                    pending = request;
                    answerAt = Clock::now() + lateAnswer;
                    if (m_kind == Kind::takes)
                        XConvertSelection(display, clipboard, utf8, incoming, window, CurrentTime);
                } else if (event.type == SelectionNotify && m_kind == Kind::takes && pending) {
                    Atom type = 0;
                    int format = 0;
                    unsigned long count = 0, after = 0;
                    unsigned char* data = nullptr;
                    if (event.xselection.property != 0 &&
                        XGetWindowProperty(display, window, incoming, 0, 1 << 20, True, AnyPropertyType,
                                           &type, &format, &count, &after, &data) == Success &&
                        data) {
                        std::lock_guard lock(m_mutex);
                        m_saved =
                            QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(count));
                    }
                    XFree(data);
                    XSetSelectionOwner(display, clipboard, window, CurrentTime);
                    answer(display, *pending);
                    pending.reset();
                }
            }
            if (m_kind == Kind::answersLate && pending && Clock::now() >= answerAt) {
                answer(display, *pending);
                pending.reset();
            }
            pollfd connection{ConnectionNumber(display), POLLIN, 0};
            ::poll(&connection, 1, 10);
        }
        XCloseDisplay(display);
    }

    Kind m_kind;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_ready{false};
    std::atomic<int> m_requests{0};
    mutable std::mutex m_mutex;
    QByteArray m_saved;
    XErrorHandler m_previousHandler = nullptr;
};

// Another program asks for the text of the clipboard and of the selection while the quitting program
// handles no events (between a quit's serving and its hand-over); each request is answered, or
// refused once the selection is given up (no property), or never. Its own connection.
class WaitingRequests {
public:
    WaitingRequests() : m_display(XOpenDisplay(nullptr)) {
        if (m_display)
            m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
    }
    ~WaitingRequests() {
        if (m_display)
            XCloseDisplay(m_display);
    }
    WaitingRequests(const WaitingRequests&) = delete;
    WaitingRequests& operator=(const WaitingRequests&) = delete;

    // Once the server has handled them: their owner has been sent each.
    bool send() {
        if (!m_display)
            return false;
        const Atom utf8 = XInternAtom(m_display, "UTF8_STRING", False);
        // Each into a property of its own, so that one answer never takes the other's place.
        for (const char* selection : kSelections)
            XConvertSelection(
                m_display, XInternAtom(m_display, selection, False), utf8,
                XInternAtom(m_display, (QByteArray("HLV_WAITING_") + selection).constData(), False), m_window,
                CurrentTime);
        XSync(m_display, False);
        return true;
    }

    // Each selection's answer within `waitMs`: its text, empty when refused; none when none came.
    std::map<QByteArray, std::optional<QByteArray>> answers(int waitMs) {
        std::map<QByteArray, std::optional<QByteArray>> answered;
        const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
        while (m_display && answered.size() < std::size(kSelections) && Clock::now() < deadline) {
            XEvent event;
            if (!XCheckTypedWindowEvent(m_display, m_window, SelectionNotify, &event)) {
                pollfd connection{ConnectionNumber(m_display), POLLIN, 0};
                ::poll(&connection, 1, 10);
                continue;
            }
            char* name = XGetAtomName(m_display, event.xselection.selection);
            const QByteArray selection(name);
            XFree(name);
            QByteArray text;
            if (event.xselection.property != 0) {
                Atom type = 0;
                int format = 0;
                unsigned long count = 0, after = 0;
                unsigned char* data = nullptr;
                if (XGetWindowProperty(m_display, m_window, event.xselection.property, 0, 1 << 20, True,
                                       AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
                    data && format == 8)
                    text = QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(count));
                if (data)
                    XFree(data);
            }
            answered[selection] = text;
        }
        return answered;
    }

    static constexpr const char* kSelections[] = {"CLIPBOARD", "PRIMARY"};

private:
    Display* m_display;
    Window m_window = 0;
};

// In the child: from the hand-over's start to the end of the process, after Qt's clipboard has gone
// (the exit's own handlers, a leak check among them, follow).
Clock::time_point quitBegan;
void reportQuitTime() {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - quitBegan);
    std::printf("quit-took-ms=%lld\n", static_cast<long long>(took.count()));
    std::fflush(stdout);
}

// The child: a program that holds the clipboard and the selection, hands them over and ends, its
// application object going as the app's does.
void quitHoldingTheClipboard() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setText(QString::fromUtf8(kCopied), QClipboard::Clipboard);
    clipboard->setText(QString::fromUtf8(kCopied), QClipboard::Selection);
    ASSERT_TRUE(clipboard->ownsClipboard() && clipboard->ownsSelection());
    // Another program asks for both meanwhile, its requests waiting for this process.
    std::printf("holding\n");
    std::fflush(stdout);
    char go = 0;
    ASSERT_EQ(::read(STDIN_FILENO, &go, 1), 1);
    quitBegan = Clock::now();
    std::atexit(reportQuitTime);
    const auto outcome = ClipboardManagerHandover::run();
    std::printf("outcome=%d handover-ms=%lld\n", static_cast<int>(outcome),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - quitBegan).count()));
    std::fflush(stdout);
    // Qt finds nothing of its own to hand over when it goes.
    EXPECT_FALSE(clipboard->ownsClipboard());
    EXPECT_FALSE(clipboard->ownsSelection());
}

} // namespace

// A quit ends promptly beside every kind of manager: at once when the manager takes the clipboard
// (which then holds what the program held; a desktop's own manager too), and within the hand-over's
// limit when the manager answers late or never, where Qt alone would wait for the answer up to five
// seconds. A request another program made of either selection before the hand-over, while the
// program handled no events, is answered or refused, never left for its requestor to wait on. The
// selection goes with the program: PRIMARY is empty afterwards, beside every manager.
TEST(ClipboardHandover, AQuitEndsWithinTheLimitWhateverTheManagerDoes) {
    if (qEnvironmentVariableIsSet(kRoleVariable))
        return quitHoldingTheClipboard();
    using Outcome = ClipboardManagerHandover::Outcome;
    using Kind = StandInManager::Kind;
    // The desktop's manager of the other tests (cinnamon-settings-daemon's), not a stand-in.
    constexpr std::optional<Kind> desktops = std::nullopt;
    // A loaded machine's end of a process that holds nothing more.
    constexpr qint64 endSlackMs = 1500;
    const struct {
        const char* name;
        std::optional<Kind> kind;
        Outcome outcome;
    } cases[] = {
        {"a desktop's clipboard manager", desktops, Outcome::taken},
        {"a manager that takes the clipboard", Kind::takes, Outcome::taken},
        {"a manager that answers late", Kind::answersLate, Outcome::unanswered},
        {"a manager that never answers", Kind::ignores, Outcome::unanswered},
        {"no manager", desktops, Outcome::noManager},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<StandInManager> standIn;
        test::ClipboardManager desktopManager;
        if (c.kind) {
            standIn.emplace(*c.kind);
            ASSERT_TRUE(test::pumpUntil([&] { return standIn->ready(); }, 10'000));
        } else if (c.outcome != Outcome::noManager) {
            const QString failure = desktopManager.start();
            ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
        }
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kRoleVariable), QStringLiteral("1"));
        test::startThisTestAgain(child, environment);
        QByteArray held;
        ASSERT_TRUE(test::pumpUntil(
            [&] {
                held += child.readAll();
                return held.contains("holding\n") || child.state() == QProcess::NotRunning;
            },
            60'000));
        WaitingRequests requests;
        ASSERT_TRUE(requests.send());
        child.write("g");
        ASSERT_TRUE(child.waitForFinished(60'000));
        const QString output = QString::fromLocal8Bit(held + child.readAll());
        EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
        const auto outcome =
            QRegularExpression(QStringLiteral("outcome=(\\d+) handover-ms=(\\d+)")).match(output);
        const auto quit = QRegularExpression(QStringLiteral("quit-took-ms=(\\d+)")).match(output);
        ASSERT_TRUE(outcome.hasMatch() && quit.hasMatch()) << output.toStdString();
        EXPECT_EQ(outcome.captured(1).toInt(), static_cast<int>(c.outcome)) << output.toStdString();
        if (standIn) {
            EXPECT_EQ(standIn->requests(), 1);
        }
        const qint64 handoverMs = outcome.captured(2).toLongLong();
        const qint64 quitMs = quit.captured(1).toLongLong();
        std::printf("[ hand-over took %lld ms, the quit %lld ms: %s ]\n", static_cast<long long>(handoverMs),
                    static_cast<long long>(quitMs), c.name);
        EXPECT_LE(handoverMs, ClipboardManagerHandover::limit.count() + 300) << output.toStdString();
        EXPECT_LE(quitMs, ClipboardManagerHandover::limit.count() + endSlackMs) << output.toStdString();
        if (c.outcome == Outcome::taken) {
            EXPECT_LT(handoverMs, ClipboardManagerHandover::limit.count()) << "it ended with the take";
        }
        if (c.kind == Kind::takes) {
            EXPECT_EQ(standIn->saved(), kCopied);
        }
        const auto answers = requests.answers(10'000);
        for (const char* selection : WaitingRequests::kSelections) {
            SCOPED_TRACE(selection);
            const auto answer = answers.find(selection);
            ASSERT_TRUE(answer != answers.end() && answer->second) << "the request waited for nothing";
            if (!answer->second->isEmpty()) {
                EXPECT_EQ(*answer->second, kCopied);
            }
        }
        // What the README says a quit leaves on PRIMARY.
        Display* display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        EXPECT_EQ(XGetSelectionOwner(display, XA_PRIMARY), 0u);
        XCloseDisplay(display);
        if (!c.kind && c.outcome == Outcome::taken) {
            // What the program held is on the clipboard after it has gone.
            PasteTargetClient reader({.className = "HLVClipboardReader", .takeFocus = false});
            ASSERT_TRUE(test::pumpUntil([&] { return reader.ready(); }, 10'000));
            reader.requestClipboardDump();
            ASSERT_TRUE(test::pumpUntil([&] { return reader.dumpReady(); }, 10'000));
            EXPECT_EQ(reader.dump()["UTF8_STRING"], kCopied);
        }
    }
}
