#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <QString>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <functional>
#include <type_traits>

namespace hlv {

// One thread that runs its work strictly in order: the stand-in for a serial dispatch queue
// or an actor. `co_await queue.run(fn)` runs fn there and resumes the caller on its own
// thread (the main thread for app code). Work must not throw across the queue: return a
// result value instead.
class SerialQueue {
public:
    explicit SerialQueue(QString name);
    // Waits for the work already queued to finish.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    template <class F> auto run(F fn) -> QCoro::Task<std::invoke_result_t<F>> {
        auto future = QtConcurrent::run(&m_pool, std::move(fn));
        co_return co_await future;
    }

    // Fire and forget, still in order with run().
    void post(std::function<void()> fn);

    // Blocks until everything queued so far has run (tests and shutdown only).
    void drain();

    const QString& name() const { return m_name; }

private:
    QString m_name;
    QThreadPool m_pool;
};

} // namespace hlv
