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
#include <mutex>
#include <optional>
#include <thread>

#include <poll.h>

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
// seconds.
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<StandInManager> standIn;
        test::ClipboardManager desktopManager;
        if (c.kind) {
            standIn.emplace(*c.kind);
            ASSERT_TRUE(test::pumpUntil([&] { return standIn->ready(); }, 10'000));
        } else {
            const QString failure = desktopManager.start();
            ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
        }
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kRoleVariable), QStringLiteral("1"));
        test::startThisTestAgain(child, environment);
        ASSERT_TRUE(child.waitForFinished(60'000));
        const QString output = QString::fromLocal8Bit(child.readAll());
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
        EXPECT_LE(handoverMs, ClipboardManagerHandover::limit.count() + 300) << output.toStdString();
        EXPECT_LE(quitMs, ClipboardManagerHandover::limit.count() + endSlackMs) << output.toStdString();
        if (c.outcome == Outcome::taken) {
            EXPECT_LT(handoverMs, ClipboardManagerHandover::limit.count()) << "it ended with the take";
        }
        if (c.kind == Kind::takes) {
            EXPECT_EQ(standIn->saved(), kCopied);
        }
        if (!c.kind) {
            // What the program held is on the clipboard after it has gone.
            PasteTargetClient reader({.className = "HLVClipboardReader", .takeFocus = false});
            ASSERT_TRUE(test::pumpUntil([&] { return reader.ready(); }, 10'000));
            reader.requestClipboardDump();
            ASSERT_TRUE(test::pumpUntil([&] { return reader.dumpReady(); }, 10'000));
            EXPECT_EQ(reader.dump()["UTF8_STRING"], kCopied);
        }
    }
}
