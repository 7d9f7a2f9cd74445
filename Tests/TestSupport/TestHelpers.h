#pragma once

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>
#include <QVariantMap>

#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace hlv::test {

namespace awaiting {
template <class T> QCoro::Task<std::optional<T>> capture(QCoro::Task<T> task, std::exception_ptr& error) {
    try {
        co_return co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    co_return std::nullopt;
}
inline QCoro::Task<bool> captureVoid(QCoro::Task<void> task, std::exception_ptr& error) {
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    co_return true;
}
} // namespace awaiting

// Runs a coroutine to completion, spinning the Qt event loop meanwhile, and rethrows what it
// threw (QCoro::waitFor alone never returns when the task ends with an exception).
template <class T> T await(QCoro::Task<T> task) {
    std::exception_ptr error;
    std::optional<T> result = QCoro::waitFor(awaiting::capture(std::move(task), error));
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}
inline void await(QCoro::Task<void> task) {
    std::exception_ptr error;
    QCoro::waitFor(awaiting::captureVoid(std::move(task), error));
    if (error)
        std::rethrow_exception(error);
}

// A bundle folder with Info.json and the resource folders, made the main bundle while it lives.
class TemporaryBundle {
public:
    explicit TemporaryBundle(const QVariantMap& info = defaultInfo());
    ~TemporaryBundle();
    QString root() const { return m_dir.path(); }
    void writeInfo(const QVariantMap& info);
    static QVariantMap defaultInfo();

private:
    QTemporaryDir m_dir;
};

// Points XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR at a temporary folder while it lives.
class TemporaryHome {
public:
    TemporaryHome();
    ~TemporaryHome();
    QString root() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    std::optional<QByteArray> m_saved[3];
};

// Sets environment variables for this process and the children it starts, and puts them back
// when it goes.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    // Takes every variable of `environment` (another process's, which this one starts for).
    explicit ScopedEnvironment(const QProcessEnvironment& environment);
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment();
    void set(const QByteArray& name, const QByteArray& value);
    void unset(const QByteArray& name);

private:
    void save(const QByteArray& name);
    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> m_saved;
};

QString fixturePath(const QString& relative);

// The limit of a pumpUntil that runs what is already posted, once, and waits no further.
inline constexpr int kOnePass = 0;

// Spins the event loop until `done` holds; the work it waits for runs on other threads or
// in child processes. Bounded in real time so a fault fails the test instead of hanging it.
// Between events it sleeps, waking every few milliseconds for conditions no event announces.
// What is already posted runs at least once; with kOnePass that is all, so a unit test on
// virtual time shows that nothing follows without waiting in real time. A test that shows
// something does not happen within a time expects false.
inline bool pumpUntil(const std::function<bool()>& done, int limitMs = 20000) {
    if (done())
        return true;
    QElapsedTimer clock;
    clock.start();
    QTimer tick;
    tick.start(5);
    QEventLoop::ProcessEventsFlags flags = QEventLoop::AllEvents;
    do {
        QCoreApplication::processEvents(flags);
        // As a running event loop would: objects the test's own calls let go of go now.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (done())
            return true;
        flags |= QEventLoop::WaitForMoreEvents;
    } while (clock.elapsed() < limitMs);
    return done();
}

// A deep copy of `text` on the heap. A literal's QString points at static data, so a string
// destroyed twice goes unnoticed; this one makes such a fault show.
inline QString builtAtRunTime(const QString& text) {
    QString copy;
    copy.reserve(text.size() + 1);
    copy.append(text);
    return copy;
}

} // namespace hlv::test
