#pragma once

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace hlv::test {

// A stand-in HTTP server of the tests on a Unix socket: it reads each request whole and
// answers with the next scripted reply (or the default one), one connection at a time.
class ScriptedUnixServer {
public:
    struct Reply {
        enum class End {
            close,       // send the bytes, then close: a complete answer
            hold,        // send the bytes, then keep the connection open until the client leaves
            readNothing, // accept and close at once, before reading the request
        };
        QByteArray bytes;
        End end = End::close;
    };

    static Reply ok(const QByteArray& body, const QByteArray& status = "HTTP/1.1 200 OK") {
        return {status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                    QByteArray::number(body.size()) + "\r\n\r\n" + body,
                Reply::End::close};
    }
    static Reply raw(const QByteArray& bytes, Reply::End end = Reply::End::close) { return {bytes, end}; }

    // Listens at `socketPath` (an existing file there is replaced).
    explicit ScriptedUnixServer(const QString& socketPath);
    ~ScriptedUnixServer();
    ScriptedUnixServer(const ScriptedUnixServer&) = delete;
    ScriptedUnixServer& operator=(const ScriptedUnixServer&) = delete;

    bool isListening() const { return m_listenFd >= 0; }
    const QString& socketPath() const { return m_path; }

    void enqueue(Reply reply);
    // Answer for a request when the queue is empty; it sees the request's bytes.
    void setDefault(std::function<Reply(const QByteArray& request)> reply);

    // Every request received so far, whole (head and body).
    std::vector<QByteArray> requests() const;
    // Blocks until `count` requests have arrived (real time, bounded).
    bool waitForRequests(std::size_t count, int timeoutMs = 10000) const;

private:
    void serve();
    void handle(int fd);

    QString m_path;
    int m_listenFd = -1;
    int m_wake[2] = {-1, -1};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::deque<Reply> m_replies;
    std::function<Reply(const QByteArray&)> m_default;
    std::vector<QByteArray> m_requests;
    std::thread m_thread;
};

} // namespace hlv::test
