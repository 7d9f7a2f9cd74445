// A quit right after a paste, beside a clipboard manager that polls the clipboard (ClipIt, Diodon
// and Parcellite at their defaults): what the user ends with on the clipboard.
#include "HLVPlatform/Pasteboard/ClipboardManagerHandover.h"
#include "HLVPrototype/Dictation/Insertion/TextInsertionService.h"
#include "PasteTargetClient.h"
#include "TestSupport/TestHelpers.h"
#include "TestSupport/ThisTestAgain.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include <poll.h>
#include <unistd.h>

// Last: Xlib's macros would clash with the headers above.
#include "X11InsertionFixture.h"

#include <X11/extensions/Xfixes.h>

using namespace hlv;
using namespace hlv::x11test;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRoleVariable = "HLV_TEST_PASTE_QUIT_CHILD";

// A clipboard manager as ClipIt, Diodon and Parcellite are at their defaults: it owns no
// CLIPBOARD_MANAGER, reads the clipboard's text every half second, and once the clipboard has no
// owner takes it with the last text it finished reading. Like Diodon, it may ask for the types before
// the text and again after it: a read whose last answer does not come is not finished. Its own
// connection and thread.
class PollingClipboardManager {
public:
    static constexpr auto interval = std::chrono::milliseconds(500);
    // Diodon handles the text it read before it asks for the types again: tens of milliseconds.
    static constexpr auto typesAgainAfter = std::chrono::milliseconds(50);

    explicit PollingClipboardManager(bool asksTypesAround = false)
        : m_asksTypesAround(asksTypesAround), m_thread([this] { run(); }) {}
    ~PollingClipboardManager() {
        m_stop = true;
        m_thread.join();
    }
    PollingClipboardManager(const PollingClipboardManager&) = delete;
    PollingClipboardManager& operator=(const PollingClipboardManager&) = delete;

    // Every text it read that differs from the one before, in order.
    QList<QByteArray> seen() const {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }
    // How often it took the emptied clipboard.
    int putBack() const { return m_putBack; }

private:
    void run() {
        Display* display = XOpenDisplay(nullptr);
        if (!display)
            return;
        const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
        const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
        const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
        const Atom targets = XInternAtom(display, "TARGETS", False);
        const Atom incoming = XInternAtom(display, "HLV_POLLED", False);
        QByteArray last;
        auto nextPoll = Clock::now();
        while (!m_stop) {
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type != SelectionRequest)
                    continue;
                // It serves what it put back.
                const XSelectionRequestEvent& request = event.xselectionrequest;
                XEvent notify{};
                notify.xselection.type = SelectionNotify;
                notify.xselection.requestor = request.requestor;
                notify.xselection.selection = request.selection;
                notify.xselection.target = request.target;
                notify.xselection.time = request.time;
                notify.xselection.property = request.property;
                if (request.target == utf8) {
                    XChangeProperty(display, request.requestor, request.property, utf8, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(last.constData()),
                                    static_cast<int>(last.size()));
                } else if (request.target == targets) {
                    const Atom offered[] = {targets, utf8};
                    XChangeProperty(display, request.requestor, request.property, XA_ATOM, 32,
                                    PropModeReplace, reinterpret_cast<const unsigned char*>(offered), 2);
                } else {
                    notify.xselection.property = 0;
                }
                XSendEvent(display, request.requestor, False, 0, &notify);
                XFlush(display);
            }
            if (Clock::now() >= nextPoll) {
                nextPoll += interval;
                const Window owner = XGetSelectionOwner(display, clipboard);
                if (owner == 0 && !last.isEmpty()) {
                    XSetSelectionOwner(display, clipboard, window, CurrentTime);
                    XFlush(display);
                    ++m_putBack;
                } else if (owner != 0 && owner != window) {
                    QByteArray text;
                    if (!m_asksTypesAround ||
                        !read(display, window, clipboard, targets, incoming).isEmpty()) {
                        text = read(display, window, clipboard, utf8, incoming);
                        if (m_asksTypesAround) {
                            std::this_thread::sleep_for(typesAgainAfter);
                            if (read(display, window, clipboard, targets, incoming).isEmpty())
                                text.clear();
                        }
                    }
                    std::lock_guard lock(m_mutex);
                    if (!text.isEmpty() && text != last) {
                        last = text;
                        m_seen.append(text);
                    }
                }
            }
            pollfd connection{ConnectionNumber(display), POLLIN, 0};
            ::poll(&connection, 1, 10);
        }
        XCloseDisplay(display);
    }

    // One target of the clipboard; empty when the owner did not give it.
    static QByteArray read(Display* display, Window window, Atom clipboard, Atom target, Atom incoming) {
        XConvertSelection(display, clipboard, target, incoming, window, CurrentTime);
        XFlush(display);
        const auto deadline = Clock::now() + std::chrono::milliseconds(300);
        XEvent event;
        while (Clock::now() < deadline) {
            if (XCheckTypedWindowEvent(display, window, SelectionNotify, &event)) {
                if (event.xselection.property == 0)
                    return {};
                Atom type = 0;
                int format = 0;
                unsigned long count = 0, after = 0;
                unsigned char* data = nullptr;
                QByteArray text;
                if (XGetWindowProperty(display, window, incoming, 0, 1 << 20, True, AnyPropertyType, &type,
                                       &format, &count, &after, &data) == Success &&
                    data && count > 0)
                    // The types are a list of atoms: only whether they came counts.
                    text = format == 8 ? QByteArray(reinterpret_cast<const char*>(data),
                                                    static_cast<qsizetype>(count))
                                       : QByteArray("types");
                if (data)
                    XFree(data);
                return text;
            }
            pollfd connection{ConnectionNumber(display), POLLIN, 0};
            ::poll(&connection, 1, 5);
        }
        return {};
    }

    const bool m_asksTypesAround;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_putBack{0};
    mutable std::mutex m_mutex;
    QList<QByteArray> m_seen;
    std::thread m_thread;
};

// Another program that reads every new clipboard as soon as it is taken (as autocutsel does), and
// keeps nothing. Its own connection and thread.
class PromptReader {
public:
    PromptReader() : m_thread([this] { run(); }) {}
    ~PromptReader() {
        m_stop = true;
        m_thread.join();
    }
    PromptReader(const PromptReader&) = delete;
    PromptReader& operator=(const PromptReader&) = delete;

    bool ready() const { return m_ready; }
    QList<QByteArray> read() const {
        std::lock_guard lock(m_mutex);
        return m_read;
    }

private:
    void run() {
        Display* display = XOpenDisplay(nullptr);
        if (!display)
            return;
        int eventBase = 0, errorBase = 0;
        if (!XFixesQueryExtension(display, &eventBase, &errorBase)) {
            XCloseDisplay(display);
            return;
        }
        const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
        const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
        const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
        const Atom incoming = XInternAtom(display, "HLV_PROMPTLY_READ", False);
        XFixesSelectSelectionInput(display, window, clipboard, XFixesSetSelectionOwnerNotifyMask);
        XSync(display, False);
        m_ready = true;
        while (!m_stop) {
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == eventBase + XFixesSelectionNotify) {
                    const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
                    if (notify.owner == 0)
                        continue;
                    XConvertSelection(display, clipboard, utf8, incoming, window, CurrentTime);
                    XFlush(display);
                } else if (event.type == SelectionNotify && event.xselection.property != 0) {
                    Atom type = 0;
                    int format = 0;
                    unsigned long count = 0, after = 0;
                    unsigned char* data = nullptr;
                    if (XGetWindowProperty(display, window, incoming, 0, 1 << 20, True, AnyPropertyType,
                                           &type, &format, &count, &after, &data) == Success &&
                        data && format == 8) {
                        std::lock_guard lock(m_mutex);
                        m_read.append(
                            QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(count)));
                    }
                    if (data)
                        XFree(data);
                }
            }
            pollfd connection{ConnectionNumber(display), POLLIN, 0};
            ::poll(&connection, 1, 10);
        }
        XCloseDisplay(display);
    }

    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_ready{false};
    mutable std::mutex m_mutex;
    QList<QByteArray> m_read;
    std::thread m_thread;
};

const QString kDictation = QStringLiteral("dictated just before the quit");

} // namespace

// A quit just after a paste the window read, beside a clipboard manager that polls: the quit gives
// the user's contents back and keeps them until the manager has finished reading them, so the
// clipboard the manager puts back once the quit has emptied it holds the user's contents, not the
// dictation, which the user's next paste would insert a second time. So it is when the manager asks
// for the types again after the text (as Diodon does), and when another program reads the user's
// contents first. Beside no manager the quit stays quick.
TEST_F(X11Insertion, AQuitJustAfterAReadPasteLeavesAPollingManagerTheUsersContents) {
    if (qEnvironmentVariableIsSet(kRoleVariable)) {
        // The child: a dictation pasted into a window that reads it at once; the quit comes while
        // the dictation is still on the clipboard (within the restore delay after the keystroke, a
        // polling manager's look after it went there), then the process ends as the app does.
        auto target = startTarget({});
        TextInsertionService service(*pasteboard, *workspace, *poster, scheduler, [] { return true; });
        service.beginDictationSession();
        auto delivery = service.insertFinalText(kDictation, service.editingApplication());
        ASSERT_TRUE(test::pumpUntil([&] { return delivery.isReady(); }, kWaitMs));
        EXPECT_EQ(test::await(std::move(delivery)).result, TextDeliveryResult::insertionSent);
        const auto sent = Clock::now();
        ASSERT_TRUE(
            test::pumpUntil([&] { return target->pastedTexts() == QStringList{kDictation}; }, kWaitMs));
        test::pumpUntil([&] { return Clock::now() - sent >= std::chrono::milliseconds(600); });
        ASSERT_LT(Clock::now() - sent, TextInsertionService::clipboardRestoreDelay);

        const auto began = Clock::now();
        service.restorePendingClipboardNow();
        service.endDictationSession();
        ClipboardManagerHandover::run();
        std::printf("quit-took-ms=%lld\n",
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()));
        std::fflush(stdout);
        return;
    }
    enum class Manager { none, polls, asksTypesAround };
    const struct {
        const char* name;
        Manager manager;
        bool promptReader;
    } cases[] = {
        {"beside no manager", Manager::none, false},
        {"beside a manager that polls", Manager::polls, false},
        {"beside a manager that asks for the types again after the text", Manager::asksTypesAround, false},
        {"beside a manager that polls and a program that reads at once", Manager::polls, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool managed = c.manager != Manager::none;
        UsersSelections user;
        ASSERT_TRUE(test::pumpUntil([&] { return user.ready(); }, kWaitMs));
        std::optional<PollingClipboardManager> manager;
        if (managed) {
            manager.emplace(c.manager == Manager::asksTypesAround);
            ASSERT_TRUE(test::pumpUntil([&] { return !manager->seen().isEmpty(); }, kWaitMs));
        }
        std::optional<PromptReader> reader;
        if (c.promptReader) {
            reader.emplace();
            ASSERT_TRUE(test::pumpUntil([&] { return reader->ready(); }, kWaitMs));
        }
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kRoleVariable), QStringLiteral("1"));
        test::startThisTestAgain(child, environment);
        // The user's clipboard owner answers the child's paste from this process's threads.
        ASSERT_TRUE(test::pumpUntil([&] { return child.state() == QProcess::NotRunning; }, 60'000));
        const QString output = QString::fromLocal8Bit(child.readAll());
        EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
        const auto quit = QRegularExpression(QStringLiteral("quit-took-ms=(\\d+)")).match(output);
        ASSERT_TRUE(quit.hasMatch()) << output.toStdString();
        const qint64 quitMs = quit.captured(1).toLongLong();
        std::printf("[ quit took %lld ms %s ]\n", static_cast<long long>(quitMs), c.name);
        // The rest of the restore delay, and a polling manager's look, each served on while programs
        // still read, with a loaded machine's slack.
        EXPECT_LT(quitMs, 300 +
                              std::chrono::duration_cast<std::chrono::milliseconds>(
                                  TextInsertionService::pollingManagerSight +
                                  2 * TextInsertionService::readersFinishLimit)
                                  .count() +
                              1000)
            << output.toStdString();
        if (reader) {
            EXPECT_TRUE(reader->read().contains(kUsersClipboard.at("UTF8_STRING")))
                << "it read the user's contents given back";
        }
        if (!managed)
            continue;
        // The manager saw the dictation: without the quit's care it would put that back.
        EXPECT_TRUE(manager->seen().contains(kDictation.toUtf8()))
            << manager->seen().join(" | ").toStdString();
        ASSERT_TRUE(test::pumpUntil([&] { return manager->putBack() > 0; }, kWaitMs));
        PasteTargetClient nextPaste({.className = "HLVClipboardReader", .takeFocus = false});
        ASSERT_TRUE(test::pumpUntil([&] { return nextPaste.ready(); }, kWaitMs));
        EXPECT_EQ(clipboardAsSeenBy(nextPaste)["UTF8_STRING"], kUsersClipboard.at("UTF8_STRING"));
    }
}
