/*
 * Checks a blocking HTTP client that talks over a Unix domain socket, from the bytes of the
 * request head to the rules for accepting an answer. Tests that need a peer start a scripted
 * server on a path inside a fresh temporary folder, queue its reply and then make the request. The
 * reply has to be queued first, because the request blocks the test thread until it has an answer
 * or gives up. A body comes back for a complete HTTP/1.1 answer with status 200 that fits the size
 * cap; the failures tested here give std::nullopt.
 */
#include "HLVPlatform/Net/LocalUnixHTTP.h"

#include "ScriptedUnixServer.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

using namespace hlv;
using test::ScriptedUnixServer;

namespace {

class LocalUnixHTTPTest : public ::testing::Test {
protected:
    // A short base folder, so socket paths of a chosen length can be built under it.
    QTemporaryDir dir{QStringLiteral("/tmp/hlvh-XXXXXX")};
    // The folder belongs to the fixture, so it outlives a server declared in a test body and is
    // removed afterwards with whatever is left in it.
    QString socketPath() const { return dir.path() + QStringLiteral("/s.sock"); }
};

// A GET without a body is enough where a test looks only at the answer. The default of one second
// bounds the wait; tests that expect a time-out pass 0.05 so that they end quickly.
std::optional<QByteArray> get(const QString& socket, double timeout = 1.0) {
    return LocalUnixHTTP::request(socket, QStringLiteral("KEY"), QStringLiteral("GET"),
                                  QStringLiteral("/health"), std::nullopt, timeout);
}

TEST(LocalUnixHTTPHead, WithoutBodyCarriesNoContentLines) {
    EXPECT_EQ(LocalUnixHTTP::requestHead(QStringLiteral("abc-123"), QStringLiteral("GET"),
                                         QStringLiteral("/health"), std::nullopt),
              QByteArray("GET /health HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer abc-123\r\n"
                         "Connection: close\r\n\r\n"));
}

TEST(LocalUnixHTTPHead, WithBodyCarriesTypeAndByteCount) {
    const QByteArray body(57, 'x');
    EXPECT_EQ(
        LocalUnixHTTP::requestHead(QStringLiteral("K"), QStringLiteral("POST"),
                                   QStringLiteral("/v1/chat/completions"), body),
        QByteArray("POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer K\r\n"
                   "Connection: close\r\nContent-Type: application/json\r\nContent-Length: 57\r\n\r\n"));
    // The length counts bytes, not characters.
    const QByteArray utf8 = QStringLiteral("é·—").toUtf8();
    // In UTF-8 the first two characters take two bytes each and the dash takes three, so three
    // characters give 7.
    EXPECT_TRUE(
        LocalUnixHTTP::requestHead(QStringLiteral("K"), QStringLiteral("POST"), QStringLiteral("/"), utf8)
            .contains("Content-Length: 7\r\n"));
    // An empty body is still a body.
    EXPECT_TRUE(LocalUnixHTTP::requestHead(QStringLiteral("K"), QStringLiteral("POST"), QStringLiteral("/"),
                                           QByteArray())
                    .contains("Content-Length: 0\r\n"));
}

TEST_F(LocalUnixHTTPTest, SendsHeadAndBodyExactlyOverTheWire) {
    ScriptedUnixServer server(socketPath());
    ASSERT_TRUE(server.isListening());
    server.enqueue(ScriptedUnixServer::ok("{}"));
    // Nine characters but ten bytes, since the accented letter takes two; hence the Content-Length
    // of 10 expected below.
    const QByteArray body = R"({"a":"é"})";
    const auto answer = LocalUnixHTTP::request(socketPath(), QStringLiteral("T0K"), QStringLiteral("POST"),
                                               QStringLiteral("/v1/chat/completions"), body, 1.0);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, QByteArray("{}"));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0],
              QByteArray("POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\n"
                         "Authorization: Bearer T0K\r\nConnection: close\r\n"
                         "Content-Type: application/json\r\nContent-Length: 10\r\n\r\n") +
                  body);
}

// The bytes are the whole raw answer, and the expected value is the body, or std::nullopt for a
// refusal. An empty body and a refusal are different results, which OkEmptyBody relies on.
struct AnswerCase {
    const char* name;
    QByteArray bytes;
    std::optional<QByteArray> expected;
};

class LocalUnixHTTPAnswers : public LocalUnixHTTPTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(LocalUnixHTTPAnswers, StatusAndHeadDecideTheResult) {
    ScriptedUnixServer server(socketPath());
    server.enqueue(ScriptedUnixServer::raw(GetParam().bytes));
    EXPECT_EQ(get(socketPath()), GetParam().expected);
}

// A refused case has a status other than 200, a version other than HTTP/1.1, or no CRLF CRLF to
// end the head. OkEmptyBody is accepted without a Content-Length, so that header is not required,
// and InvalidUtf8InHead shows that the reason phrase need not be valid text.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalUnixHTTPAnswers,
    ::testing::Values(AnswerCase{"Ok", "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n{\"status\":\"ok\"}",
                                 QByteArray("{\"status\":\"ok\"}")},
                      AnswerCase{"OkEmptyBody", "HTTP/1.1 200 OK\r\n\r\n", QByteArray("")},
                      AnswerCase{"NotFound", "HTTP/1.1 404 Not Found\r\n\r\nnope", std::nullopt},
                      AnswerCase{"Loading", "HTTP/1.1 503 Service Unavailable\r\n\r\n{\"error\":\"loading\"}",
                                 std::nullopt},
                      AnswerCase{"Http10", "HTTP/1.0 200 OK\r\n\r\nbody", std::nullopt},
                      AnswerCase{"NoEmptyLine", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nbody", std::nullopt},
                      AnswerCase{"BareLineFeeds", "HTTP/1.1 200 OK\n\nbody", std::nullopt},
                      AnswerCase{"NothingAtAll", "", std::nullopt},
                      // Only the first end of head counts; a second one belongs to the body.
                      AnswerCase{"BodyWithBlankLines", "HTTP/1.1 200 OK\r\n\r\na\r\n\r\nb",
                                 QByteArray("a\r\n\r\nb")},
                      AnswerCase{"InvalidUtf8InHead", "HTTP/1.1 200 \xff\xfe\r\n\r\nx", QByteArray("x")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LocalUnixHTTPTest, LargeBodyArrivesWholeOverSeveralReceives) {
    ScriptedUnixServer server(socketPath());
    QByteArray body;
    for (int i = 0; i < 50000; ++i)
        body.append(static_cast<char>('a' + i % 26));
    server.enqueue(ScriptedUnixServer::ok(body));
    const auto answer = get(socketPath());
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, body);
}

TEST_F(LocalUnixHTTPTest, AnswerAboveTheCapIsRefused) {
    ScriptedUnixServer server(socketPath());
    const QByteArray head = "HTTP/1.1 200 OK\r\n\r\n";
    const auto cap = static_cast<qsizetype>(LocalUnixHTTP::kMaximumAnswerBytes);
    // The cap counts head and body together. The head takes 19 bytes, so a body of cap - 19
    // reaches the cap exactly and is accepted; the one byte more sent further down gets the answer
    // refused, not shortened.
    server.enqueue(ScriptedUnixServer::raw(head + QByteArray(cap - head.size(), 'x')));
    const auto atCap = get(socketPath());
    ASSERT_TRUE(atCap);
    EXPECT_EQ(atCap->size(), cap - head.size());

    server.enqueue(ScriptedUnixServer::raw(head + QByteArray(cap - head.size() + 1, 'x')));
    EXPECT_EQ(get(socketPath()), std::nullopt);
}

TEST_F(LocalUnixHTTPTest, ServerThatNeverAnswersGivesNothingAfterTheTimeOut) {
    ScriptedUnixServer server(socketPath());
    // The connection stays open after an empty reply, so the client sees neither data nor an end
    // and must stop on its own limit of 0.05 seconds.
    server.enqueue(ScriptedUnixServer::raw("", ScriptedUnixServer::Reply::End::hold));
    EXPECT_EQ(get(socketPath(), 0.05), std::nullopt);
}

TEST_F(LocalUnixHTTPTest, AnswerCutOffAfterTheHeadIsAFailureNotABody) {
    ScriptedUnixServer server(socketPath());
    // The head has arrived, the body is on its way when the receive times out.
    server.enqueue(ScriptedUnixServer::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"choices\":[",
                                           ScriptedUnixServer::Reply::End::hold));
    EXPECT_EQ(get(socketPath(), 0.05), std::nullopt);
}

TEST_F(LocalUnixHTTPTest, HeadCutOffGivesNothing) {
    ScriptedUnixServer server(socketPath());
    server.enqueue(ScriptedUnixServer::raw("HTTP/1.1 200 OK\r\nContent-Le"));
    EXPECT_EQ(get(socketPath()), std::nullopt);
}

TEST_F(LocalUnixHTTPTest, NoServerOrNoFileGivesNothing) {
    EXPECT_EQ(get(socketPath()), std::nullopt);
    // A file that is not a socket.
    QFile plain(socketPath());
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    EXPECT_EQ(get(socketPath()), std::nullopt);
}

TEST_F(LocalUnixHTTPTest, PeerClosingBeforeReadingNeverRaisesSigpipe) {
    ScriptedUnixServer server(socketPath());
    server.enqueue(ScriptedUnixServer::raw("", ScriptedUnixServer::Reply::End::readNothing));
    // Large enough that the send is still going when the peer has gone; SIGPIPE would end
    // the test program here.
    const QByteArray body(8 * 1024 * 1024, 'x');
    const auto answer = LocalUnixHTTP::request(socketPath(), QStringLiteral("K"), QStringLiteral("POST"),
                                               QStringLiteral("/"), body, 1.0);
    EXPECT_EQ(answer, std::nullopt);
}

TEST(LocalUnixHTTPSend, SendAllToClosedPeerFailsWithoutSignal) {
    int pair[2];
    // Writing to a stream socket whose peer is closed raises SIGPIPE by default, which would end
    // the test program. A connected pair with one end closed produces that state at once, without
    // a server or any timing.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ::close(pair[1]);
    EXPECT_FALSE(LocalUnixHTTP::sendAll(QByteArray("hello"), pair[0]));
    EXPECT_TRUE(LocalUnixHTTP::sendAll(QByteArray(), pair[0])); // nothing to send
    ::close(pair[0]);
}

TEST_F(LocalUnixHTTPTest, SocketPathOf103BytesIsUsedAnd104IsRefused) {
    const QString base = dir.path() + QLatin1Char('/');
    // Pads the file name until the whole path has the wanted length. The folder path and its slash
    // take 17 characters, so a path of 103 needs 86 more.
    const auto pathOfLength = [&](int bytes) {
        return base + QString(bytes - base.size(), QLatin1Char('p'));
    };
    const QString ok = pathOfLength(103);
    // The limit is on bytes of the encoded name, while the padding counts characters, so the test
    // first confirms that the two agree for this path.
    ASSERT_EQ(QFile::encodeName(ok).size(), 103);
    {
        ScriptedUnixServer server(ok);
        ASSERT_TRUE(server.isListening());
        server.enqueue(ScriptedUnixServer::ok("fine"));
        EXPECT_EQ(get(ok), QByteArray("fine"));
    }
    // The 104-byte path can still be bound here (Linux allows 107), so a refusal shows the
    // client did not even connect.
    const QString tooLong = pathOfLength(104);
    ScriptedUnixServer server(tooLong);
    ASSERT_TRUE(server.isListening());
    server.enqueue(ScriptedUnixServer::ok("fine"));
    EXPECT_EQ(get(tooLong), std::nullopt);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(LocalUnixHTTPTest, BadTimeOutsAreRefusedRatherThanBlockingForEver) {
    ScriptedUnixServer server(socketPath());
    // A default reply serves each request, so std::nullopt below comes from the time-out value and
    // not from a silent server.
    server.setDefault([](const QByteArray&) { return ScriptedUnixServer::ok("x"); });
    // NaN compares false with every number and infinity is positive, so a check for timeout <= 0
    // alone would let both through.
    for (double timeout : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")})
        EXPECT_EQ(get(socketPath(), timeout), std::nullopt) << timeout;
    EXPECT_EQ(get(socketPath(), 0.3), QByteArray("x"));
}

} // namespace
