#pragma once

#include "HLVPlatform/Net/CurlHandleSettings.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class QObject;

namespace hlv {

// One HTTP GET with libcurl on a thread of its own. What arrives is delivered to the thread that
// started it (or written to a file on the transfer's thread), through that thread's event loop, never inside
// a call of this class; the receivers may destroy the fetch.
class CurlFetch {
public:
    enum class Error {
        none,
        transport,  // no answer: address, connection, TLS or a redirect failed
        timedOut,   // nothing arrived for the stall time-out
        httpStatus, // the server answered with a status outside 2xx; its body is not delivered
        tooLarge,   // the body is, or is announced as, longer than allowed
        cancelled,
        writeFailed, // the body could not be written to the request's file
    };

    struct Request {
        std::string url;
        CurlHandleSettings handle;
        // Nothing arriving for this long fails the fetch, connecting included; zero: no limit.
        std::chrono::milliseconds stallTimeout{0};
        // A longer body fails the fetch before more than this is delivered; negative: no limit.
        std::int64_t maximumBytes = -1;
        // An open file the body is written to as it arrives, on the transfer's own thread, so a
        // slow disk never holds up the caller's thread; nothing of the body is delivered then, only
        // progress. The caller keeps it open until `finished`. Negative: none.
        int bodyFile = -1;
    };

    struct Result {
        Error error = Error::none;
        int status = 0;             // the final HTTP status; 0 when none arrived
        QString message;            // what went wrong, in words
        bool schemeRefused = false; // a redirect led to a scheme the request does not allow
        QByteArray body;            // the whole body, when there is no data receiver nor file
        qint64 received = 0;        // with a body file: the bytes written to it
        int writeError = 0;         // errno of the failed write, with Error::writeFailed
    };

    struct Receivers {
        // The body piece by piece; unset: it is kept and handed over with the result.
        std::function<void(const QByteArray& data)> data;
        // After each delivery; `total` is -1 until the server has announced a length.
        std::function<void(qint64 received, qint64 total)> progress;
        std::function<void(const Result& result)> finished;
    };

    // Starts at once; the calling thread must run a Qt event loop.
    CurlFetch(Request request, Receivers receivers);
    // Stops the transfer and waits for its thread; nothing more is delivered.
    ~CurlFetch();
    CurlFetch(const CurlFetch&) = delete;
    CurlFetch& operator=(const CurlFetch&) = delete;

    // Stops the transfer: no data nor progress follows, and `finished` comes with Error::cancelled
    // unless the result was already on its way.
    void cancel();

private:
    struct Shared;
    struct Worker;
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<QObject> m_context; // what deliveries are posted to
    std::thread m_worker;
};

} // namespace hlv
