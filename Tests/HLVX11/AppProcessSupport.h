#pragma once

// The built app started as a user starts it, and what a test checks around it.
#include "HLVInstall/UserNotice.h"
#include "HLVPlatform/Paths/XdgPaths.h"
#include "TestSupport/BundleFileList.h"
#include "TestSupport/TestHelpers.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// After gtest: Xlib defines None, which gtest uses as a name.
#include <X11/Xlib.h>

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace hlv::test {

struct Child {
    int pid;
    std::string name;
};

// Processes whose parent is this one (orphans of a child are handed here while this process is
// a subreaper).
inline std::vector<Child> childrenOfThisProcess() {
    std::vector<Child> children;
    DIR* proc = ::opendir("/proc");
    while (const dirent* entry = proc ? ::readdir(proc) : nullptr) {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...: the name may hold spaces, so read after the last ')'.
        const auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        int parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid() && state != "Z")
            children.push_back({pid, line.substr(line.find('(') + 1, close - line.find('(') - 1)});
    }
    if (proc)
        ::closedir(proc);
    return children;
}

// Fails for every child of this process but those in `expected`, and kills it. A helper whose app
// has just ended is killed by its parent-death signal a moment later, and is given that moment (a
// loaded machine takes a while to deliver it).
inline void failForEachChildLeft(const std::vector<int>& expected = {}) {
    const auto unexpected = [&] {
        std::vector<Child> left;
        for (const auto& child : childrenOfThisProcess()) {
            if (std::find(expected.begin(), expected.end(), child.pid) == expected.end())
                left.push_back(child);
        }
        return left;
    };
    test::pumpUntil([&] { return unexpected().empty(); }, 2'000);
    for (const auto& child : unexpected()) {
        ADD_FAILURE() << "left running: " << child.pid << " " << child.name;
        ::kill(child.pid, SIGKILL);
    }
}

// The app's environment: its own home, data and settings, the test X server.
inline QProcessEnvironment appEnvironment(const QTemporaryDir& home) {
    QDir(home.path()).mkpath(QStringLiteral("runtime"));
    QFile::setPermissions(home.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("runtime")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    return environment;
}

// The app as a user starts it, with its own home, runtime folder and session bus.
class AppUnderTest {
public:
    explicit AppUnderTest(const QString& busAddress) : m_environment(appEnvironment(m_home)) {
        m_environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
        m_environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.info=true"));
    }

    void start(QProcess& process, const QStringList& arguments = {}) const {
        start(process, arguments, m_environment);
    }
    // The same in `environment` (the user's, with a change).
    static void start(QProcess& process, const QStringList& arguments,
                      const QProcessEnvironment& environment) {
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(HLV_APP_EXECUTABLE), arguments);
    }

    // Reads the running app's output until it holds `text`.
    static bool waitForOutput(QProcess& process, QByteArray& output, const QByteArray& text,
                              int limitMs = 60'000) {
        test::pumpUntil(
            [&] {
                output += process.readAll();
                return output.contains(text) || process.state() == QProcess::NotRunning;
            },
            limitMs);
        return output.contains(text);
    }

    // Where the app's instance lock and socket live: one folder for the user on the test display.
    static QString instanceFolder() {
        return XdgPaths::instanceDirectory(qEnvironmentVariable("DISPLAY")).value_or(QString());
    }
    const QProcessEnvironment& environment() const { return m_environment; }

private:
    QTemporaryDir m_home;
    QProcessEnvironment m_environment;
};

// What a start tells the user in desktop notices goes through notify-send: this one writes it down.
class NoticeRecorder {
public:
    NoticeRecorder() {
        QFile notifySend(m_folder.filePath(QStringLiteral("notify-send")));
        EXPECT_TRUE(notifySend.open(QIODevice::WriteOnly));
        notifySend.write("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + QFile::encodeName(noticesPath()) + "'\n");
        notifySend.close();
        notifySend.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    // `environment` with this notify-send found first.
    QProcessEnvironment around(QProcessEnvironment environment) const {
        environment.insert(QStringLiteral("PATH"),
                           m_folder.path() + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
        return environment;
    }

    // What was shown so far, one notice a line.
    QString shown() const {
        QFile file(noticesPath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Waits for `notice` to be shown (the notifier runs on its own).
    bool saw(const user_notice::Notice& notice) const {
        return test::pumpUntil(
            [&] {
                const QString all = shown();
                return all.contains(QString::fromStdString(notice.summary)) &&
                       all.contains(QString::fromStdString(notice.text));
            },
            10'000);
    }

private:
    QString noticesPath() const { return m_folder.filePath(QStringLiteral("notices")); }
    QTemporaryDir m_folder;
};

// Another copy of the same release, in a bundle of its own at `copy`, as build `version`.
inline bool makeCopyOfTheApp(const QString& copy, const char* version) {
    if (!QDir().mkpath(copy + QStringLiteral("/bin")) ||
        !QFile::copy(QStringLiteral(HLV_APP_EXECUTABLE), copy + QStringLiteral("/bin/HLVPrototype")))
        return false;
    QFile info(copy + QStringLiteral("/Info.json"));
    if (!info.open(QIODevice::WriteOnly))
        return false;
    info.write(QJsonDocument(QJsonObject{{"CFBundleIdentifier", "app.halvane.mac"},
                                         {"CFBundleName", "Halvane"},
                                         {"CFBundleVersion", QString::fromLatin1(version)}})
                   .toJson());
    info.close();
    return test::writeBundleFileList(copy);
}

// A desktop's clipboard manager (Debian package cinnamon-settings-daemon): it owns the
// CLIPBOARD_MANAGER selection, and a program that quits hands it the clipboard (SAVE_TARGETS),
// which it then keeps.
class ClipboardManager {
public:
    static constexpr const char* program = "/usr/lib/x86_64-linux-gnu/cinnamon-settings-daemon/csd-clipboard";

    // Empty once it owns the selection; otherwise why not.
    QString start() {
        if (!QFileInfo(QString::fromLatin1(program)).isExecutable())
            return QStringLiteral(
                       "%1 is missing (Debian package cinnamon-settings-daemon; `make test` installs it)")
                .arg(QString::fromLatin1(program));
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QString::fromLatin1(program), {});
        if (!m_process.waitForStarted(10'000))
            return QStringLiteral("the clipboard manager did not start");
        Display* display = XOpenDisplay(nullptr);
        if (!display)
            return QStringLiteral("no X display");
        const Atom manager = XInternAtom(display, "CLIPBOARD_MANAGER", False);
        const bool owns = pumpUntil([&] { return XGetSelectionOwner(display, manager) != 0; }, 20'000);
        XCloseDisplay(display);
        return owns ? QString()
                    : QStringLiteral("the clipboard manager never took its selection: ") +
                          QString::fromLocal8Bit(m_process.readAll());
    }
    int pid() const { return static_cast<int>(m_process.processId()); }
    ~ClipboardManager() {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(10'000)) {
            m_process.kill();
            m_process.waitForFinished(10'000);
        }
    }

private:
    QProcess m_process;
};

} // namespace hlv::test
