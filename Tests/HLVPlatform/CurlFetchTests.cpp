/*
 * Runs CurlFetch against a loopback https server whose script can split, delay, redirect, refuse
 * or hold an answer. A test builds a request, hands it over with receivers that write into a
 * Delivered record, and pumps this thread's event loop until the fetch has ended. The receivers
 * run from that loop, so nothing arrives while a test does not pump. The record then shows what
 * came, in which order, and whether anything came after a cancel. The body can take three routes,
 * and the tests check that it takes just one: whole in the result, piece by piece to the data
 * receiver, or into a file descriptor.
 */
#include "HLVPlatform/Net/CurlFetch.h"

#include "HLVDownloadManifest/LoopbackHttpServer.h"
#include "HLVUpdater/TestCertificate.h"
#include "TestSupport/TestHelpers.h"

#include <QScopeGuard>
#include <QSocketNotifier>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace hlv {
namespace {

using Error = CurlFetch::Error;

// A body that shows where each byte belongs.
std::string bodyOf(std::size_t size) {
    // The letters step by 7 modulo 26 (a, h, o, v, c and so on) and repeat only after 26 bytes. A
    // 16 KiB chunk is 4 bytes more than a multiple of 26, so two such chunks that changed places
    // would not compare equal.
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>('a' + (i * 7) % 26);
    return body;
}

// What one fetch delivered, in order.
struct Delivered {
    // Set by the finished receiver, so it stays empty until the fetch has reported its end.
    std::optional<CurlFetch::Result> result;
    QByteArray data;
    // Pairs of bytes received so far and the announced total.
    std::vector<std::pair<qint64, qint64>> progress;
    int afterCancel = 0; // data or progress delivered after cancel() was called
    // Raised by the test itself, just before it calls cancel(); the receivers only read it.
    bool cancelled = false;
};

class Fetch : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running against a server that is not up.
    void SetUp() override {
        ASSERT_TRUE(certificate.isValid());
        ASSERT_TRUE(server.isRunning());
    }

    // The test certificate is added as an authority, since no system store knows it. The default
    // maximum of -1 sets no limit.
    CurlFetch::Request request(const std::string& path, std::int64_t maximumBytes = -1) const {
        CurlFetch::Request request;
        request.url = server.baseAddress() + path;
        request.handle.userAgent = "HLVPlatformTests";
        request.handle.extraCertificateAuthorities = {certificate.certificate().toStdString()};
        request.stallTimeout = std::chrono::seconds(10);
        request.maximumBytes = maximumBytes;
        return request;
    }

    // Receivers that record into `into`; with `streaming`, the body comes piece by piece.
    static CurlFetch::Receivers recording(Delivered& into, bool streaming) {
        // The receivers keep a reference to `into`, so the record must outlive the fetch. Without
        // a data receiver the whole body comes in the result instead.
        CurlFetch::Receivers receivers;
        if (streaming) {
            receivers.data = [&into](const QByteArray& data) {
                into.afterCancel += into.cancelled ? 1 : 0;
                into.data += data;
            };
        }
        receivers.progress = [&into](qint64 received, qint64 total) {
            into.afterCancel += into.cancelled ? 1 : 0;
            into.progress.emplace_back(received, total);
        };
        receivers.finished = [&into](const CurlFetch::Result& result) { into.result = result; };
        return receivers;
    }

    // Starts one fetch and pumps until it reports its end. The record is declared before the fetch
    // and so outlives it. If the end does not come in time, the record returns without a result,
    // which is why callers assert on the result before they read it.
    Delivered run(CurlFetch::Request request, bool streaming = false) {
        Delivered delivered;
        CurlFetch fetch(std::move(request), recording(delivered, streaming));
        EXPECT_FALSE(delivered.result) << "nothing is delivered inside the call that starts it";
        EXPECT_TRUE(test::pumpUntil([&] { return delivered.result.has_value(); }));
        return delivered;
    }

    // Must stay above the server, which is built from its identity: members are initialized in the
    // order of their declaration.
    test::TestCertificate certificate;
    test::LoopbackHttpServer server{certificate.serverIdentity()};
};

TEST_F(Fetch, TheBodyArrivesWithItsProgress) {
    const std::string body = bodyOf(256 * 1024);
    server.putFile("file.bin", body);
    // 256 KiB in chunks of 16 KiB makes 16 delayed pieces, so the progress has steps to show.
    server.setScript({{"routes", {{"/file.bin", {{"default", {{"chunk", 16 * 1024}, {"delay", 0.005}}}}}}}});
    for (const bool streaming : {false, true}) {
        SCOPED_TRACE(streaming ? "piece by piece" : "whole");
        const Delivered delivered = run(request("file.bin"), streaming);
        ASSERT_TRUE(delivered.result);
        EXPECT_EQ(delivered.result->error, Error::none) << delivered.result->message.toStdString();
        EXPECT_EQ(delivered.result->status, 200);
        EXPECT_EQ(delivered.result->received, qint64(body.size()));
        EXPECT_EQ((streaming ? delivered.data : delivered.result->body).toStdString(), body);
        // The route not chosen must stay empty, so the body is not delivered twice.
        EXPECT_TRUE(streaming ? delivered.result->body.isEmpty() : delivered.data.isEmpty());
        ASSERT_FALSE(delivered.progress.empty());
        for (std::size_t i = 0; i < delivered.progress.size(); ++i) {
            EXPECT_EQ(delivered.progress[i].second, qint64(body.size())) << "the announced length";
            if (i > 0) {
                // Strictly rising: a report that repeats the last count fails as well.
                EXPECT_GT(delivered.progress[i].first, delivered.progress[i - 1].first);
            }
        }
        EXPECT_EQ(delivered.progress.back().first, qint64(body.size()));
    }
}

TEST_F(Fetch, AnAnswerOutside2xxFailsWithItsStatus) {
    server.putFile("file.txt", "the file");
    struct Case {
        const char* name;
        const char* path;
        nlohmann::json step; // what the server does instead of serving the file
        Error error;
        int status;
    };
    // A redirect is followed, and the status is that of the last answer, hence 200. The missing
    // file needs no scripted step, because it was never put on the server.
    const Case cases[] = {
        {"served", "file.txt", nlohmann::json::object(), Error::none, 200},
        {"redirected", "moved.txt", {{"redirect", "/file.txt"}}, Error::none, 200},
        {"not found", "missing.txt", nlohmann::json::object(), Error::httpStatus, 404},
        {"server error", "file.txt", {{"status", 500}}, Error::httpStatus, 500},
        {"unavailable", "file.txt", {{"status", 503}}, Error::httpStatus, 503},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.setScript({{"routes", {{std::string("/") + c.path, {{"default", c.step}}}}}});
        for (const bool streaming : {false, true}) {
            const Delivered delivered = run(request(c.path), streaming);
            ASSERT_TRUE(delivered.result);
            EXPECT_EQ(delivered.result->error, c.error) << delivered.result->message.toStdString();
            EXPECT_EQ(delivered.result->status, c.status);
            const QByteArray body = streaming ? delivered.data : delivered.result->body;
            EXPECT_EQ(body, c.error == Error::none ? QByteArray("the file") : QByteArray())
                << "an error page is not a body";
        }
    }
}

TEST_F(Fetch, ABodyLongerThanAllowedFailsBeforeAnyOfItIsDelivered) {
    const std::string body = bodyOf(64 * 1024);
    server.putFile("file.bin", body);
    struct Case {
        std::int64_t maximum;
        Error error;
    };
    // The body has 65536 bytes: a maximum of 65535 is one too few, while a maximum equal to the
    // length still passes.
    const Case cases[] = {
        {std::int64_t(body.size()) - 1, Error::tooLarge},
        {std::int64_t(body.size()), Error::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maximum);
        // Streaming, so that even one piece handed out before the failure would show in the data.
        const Delivered delivered = run(request("file.bin", c.maximum), true);
        ASSERT_TRUE(delivered.result);
        EXPECT_EQ(delivered.result->error, c.error) << delivered.result->message.toStdString();
        EXPECT_EQ(delivered.data.size(), c.error == Error::none ? qsizetype(body.size()) : 0);
    }
}

TEST_F(Fetch, ACancelledFetchDeliversNothingMoreAndSaysSo) {
    const std::string body = bodyOf(1 << 20);
    server.putFile("slow.bin", body);
    // 1 MiB in chunks of 16 KiB makes 64 delayed pieces, so most of the body is still to come when
    // the first piece cancels the fetch.
    server.setScript({{"routes", {{"/slow.bin", {{"default", {{"chunk", 16 * 1024}, {"delay", 0.05}}}}}}}});
    Delivered delivered;
    CurlFetch::Receivers receivers = recording(delivered, true);
    std::unique_ptr<CurlFetch> fetch;
    // Replaces the recording data receiver with one that cancels from inside its own call. The
    // flag goes up before cancel(), so anything delivered during that call is counted too. The
    // progress receiver stays the recording one.
    receivers.data = [&](const QByteArray& data) {
        delivered.afterCancel += delivered.cancelled ? 1 : 0;
        delivered.data += data;
        delivered.cancelled = true;
        fetch->cancel();
    };
    fetch = std::make_unique<CurlFetch>(request("slow.bin"), std::move(receivers));
    ASSERT_TRUE(test::pumpUntil([&] { return delivered.result.has_value(); }));
    // A cancelled fetch still reports its end, unlike a destroyed one, so the test can wait for
    // the result.
    EXPECT_EQ(delivered.result->error, Error::cancelled);
    EXPECT_TRUE(delivered.result->body.isEmpty());
    EXPECT_EQ(delivered.afterCancel, 0);
    EXPECT_TRUE(delivered.progress.empty()) << "the receiver cancelled before its progress was shown";
    EXPECT_LT(delivered.data.size(), qsizetype(body.size()));
}

TEST_F(Fetch, AFetchDestroyedByItsReceiverDeliversNothingMore) {
    const std::string body = bodyOf(1 << 20);
    server.putFile("slow.bin", body);
    server.putFile("small.txt", "small");
    server.setScript({{"routes", {{"/slow.bin", {{"default", {{"chunk", 16 * 1024}, {"delay", 0.05}}}}}}}});
    Delivered gone;
    CurlFetch::Receivers receivers = recording(gone, true);
    std::unique_ptr<CurlFetch> fetch;
    // Destroys the fetch while its own receiver is running. The data is appended first, because
    // this lambda was handed to the fetch and may go with it.
    receivers.data = [&](const QByteArray& data) {
        gone.data += data;
        fetch.reset();
    };
    fetch = std::make_unique<CurlFetch>(request("slow.bin"), std::move(receivers));
    // No result will come from a destroyed fetch, so the wait is for the pointer to become null.
    ASSERT_TRUE(test::pumpUntil([&] { return !fetch; }));
    const qsizetype kept = gone.data.size();
    // Anything the gone fetch had posted would arrive before the end of one started later.
    const Delivered later = run(request("small.txt"));
    ASSERT_TRUE(later.result);
    EXPECT_EQ(later.result->body, "small");
    EXPECT_EQ(gone.data.size(), kept);
    EXPECT_TRUE(gone.progress.empty());
    // Destruction ends a fetch silently: not even the finished receiver is called.
    EXPECT_FALSE(gone.result);
}

// The body goes into a pipe that only this thread's event loop drains: were it written on this
// thread, the first write that fills the pipe would never return.
TEST_F(Fetch, ABodyFileIsWrittenOnTheTransfersOwnThread) {
    const std::string body = bodyOf(1 << 20);
    server.putFile("file.bin", body);
    server.setScript({{"routes", {{"/file.bin", {{"default", {{"chunk", 64 * 1024}}}}}}}});
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // Declared before the notifier, so the descriptors are closed only after the notifier that
    // watches one of them is gone.
    const auto closeBoth = qScopeGuard([&] {
        ::close(ends[0]);
        ::close(ends[1]);
    });
    QByteArray drained;
    QSocketNotifier readable(ends[0], QSocketNotifier::Read);
    QObject::connect(&readable, &QSocketNotifier::activated, [&] {
        char buffer[16 * 1024];
        // Takes at most 16 KiB a time. The notifier fires again while the pipe still holds data,
        // so no loop is needed, and a read made only on activation does not block the event loop.
        const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
        if (got > 0)
            drained.append(buffer, got);
    });
    CurlFetch::Request toPipe = request("file.bin");
    toPipe.bodyFile = ends[1];
    // A data receiver is set on purpose: with a body file given, it must still get nothing.
    const Delivered delivered = run(toPipe, true);
    ASSERT_TRUE(delivered.result);
    EXPECT_EQ(delivered.result->error, Error::none) << delivered.result->message.toStdString();
    EXPECT_EQ(delivered.result->received, qint64(body.size()));
    EXPECT_TRUE(delivered.data.isEmpty()) << "nothing of the body is delivered";
    EXPECT_TRUE(delivered.result->body.isEmpty());
    ASSERT_FALSE(delivered.progress.empty());
    EXPECT_EQ(delivered.progress.back().first, qint64(body.size()));
    // The fetch ends once its last write is done, when those bytes may still be in the pipe, so
    // the draining goes on after the result.
    EXPECT_TRUE(test::pumpUntil([&] { return drained.size() == qsizetype(body.size()); }));
    EXPECT_EQ(drained.toStdString(), body);
}

TEST_F(Fetch, ABodyFileThatCannotBeWrittenEndsTheFetchWithItsCause) {
    server.putFile("file.bin", bodyOf(256 * 1024));
    struct Case {
        const char* name;
        const char* path;
        int flags;
        int error;
    };
    // Linux fails every write to /dev/full with ENOSPC, and a write to a descriptor opened for
    // reading only with EBADF. Both causes therefore come up without filling a disk.
    const Case cases[] = {
        {"a full disk", "/dev/full", O_WRONLY, ENOSPC},
        {"a file open for reading only", "/dev/null", O_RDONLY, EBADF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = ::open(c.path, c.flags | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        CurlFetch::Request toFile = request("file.bin");
        toFile.bodyFile = fd;
        // The fetch is gone when run() returns, so the descriptor can be closed right after it.
        const Delivered delivered = run(toFile);
        ::close(fd);
        ASSERT_TRUE(delivered.result);
        EXPECT_EQ(delivered.result->error, Error::writeFailed) << delivered.result->message.toStdString();
        EXPECT_EQ(delivered.result->writeError, c.error);
        // Bytes that came over the network but could not be written do not count as received.
        EXPECT_EQ(delivered.result->received, 0);
        EXPECT_TRUE(delivered.progress.empty());
    }
}

TEST_F(Fetch, WhatCannotBeTrustedOrReachedInTimeFails) {
    server.putFile("file.txt", "the file");
    // Built without a certificate identity, so it speaks plain http.
    test::LoopbackHttpServer plain;
    plain.putFile("file.txt", "the file");
    server.setScript({{"routes", {{"/held.txt", {{"default", {{"hold", 5}}}}}}}});
    struct Case {
        const char* name;
        CurlFetch::Request request;
        Error error;
    };
    CurlFetch::Request untrusted = request("file.txt");
    // The only change from a request that works, so the failure comes from the missing authority.
    untrusted.handle.extraCertificateAuthorities.clear();
    CurlFetch::Request insecure = request("file.txt");
    insecure.url = plain.baseAddress() + "file.txt";
    CurlFetch::Request held = request("held.txt");
    // Cut from the fixture's 10 seconds, so that the held answer runs into it quickly.
    held.stallTimeout = std::chrono::milliseconds(200);
    const Case cases[] = {
        {"a certificate nobody trusts", untrusted, Error::transport},
        {"plain http where https is required", insecure, Error::transport},
        {"a server that does not answer", held, Error::timedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Delivered delivered = run(c.request);
        ASSERT_TRUE(delivered.result);
        EXPECT_EQ(delivered.result->error, c.error) << delivered.result->message.toStdString();
        // Each of these failures must also carry a message that explains it.
        EXPECT_FALSE(delivered.result->message.isEmpty());
        EXPECT_TRUE(delivered.result->body.isEmpty());
        EXPECT_TRUE(delivered.progress.empty());
    }
    EXPECT_TRUE(plain.requests().empty()) << "nothing is asked of a plain http address";
}

} // namespace
} // namespace hlv
