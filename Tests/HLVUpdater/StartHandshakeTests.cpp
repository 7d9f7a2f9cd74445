/*
 * Checks the text form of the start reports and how the watcher reads them from a socket. Two
 * tables run encode and decode on plain strings; the last test writes the same kind of strings
 * into one end of a real socket pair and reads them at the other with readReport, askWorks and
 * quitReported. A report is one digit for its kind, and for a hand-over or an unanswered start the
 * digits of a process number may follow.
 */
#include "HLVInstall/StartHandshake.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace hlv {
namespace {

using start_handshake::Report;
using Kind = start_handshake::Report::Kind;

// There is no default label, so a compiler can warn when a new kind is left out; the return after
// the switch covers a value outside the enumeration.
std::string showKind(Kind kind) {
    switch (kind) {
    case Kind::started:
        return "started";
    case Kind::handedOver:
        return "handedOver";
    case Kind::works:
        return "works";
    case Kind::unanswered:
        return "unanswered";
    case Kind::quitting:
        return "quitting";
    }
    return "?";
}

// Every report reads back as written, and what the app writes on the channel is exactly this.
TEST(StartHandshake, EachReportReadsBackAsWritten) {
    // A process of 0 is written as no digits at all. So {handedOver, 4242} becomes "24242", the
    // kind 2 and then 4242, while {handedOver, 0} becomes just "2".
    const struct {
        Report report;
        const char* text;
    } cases[] = {
        {{Kind::started}, "1"},  {{Kind::handedOver, 4242}, "24242"}, {{Kind::handedOver, 0}, "2"},
        {{Kind::works}, "3"},    {{Kind::unanswered, 77}, "477"},     {{Kind::unanswered, 0}, "4"},
        {{Kind::quitting}, "5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(showKind(c.report.kind) + " " + std::to_string(c.report.process));
        EXPECT_EQ(start_handshake::encode(c.report), c.text);
        const auto decoded = start_handshake::decode(c.text);
        // Stops the test before an empty optional is dereferenced below.
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->report, c.report);
        EXPECT_EQ(decoded->length, std::string(c.text).size());
    }
}

// What follows a report of one byte is the next report; a process that cannot be read is not
// known, and text that starts with no report is none.
TEST(StartHandshake, ReadingStopsAtTheEndOfAReportAndAcceptsNothingElse) {
    // Kinds 1, 3 and 5 take one byte, so "15" gives started with length 1 and leaves the 5. Kinds
    // 2 and 4 take all of the text: "2abc" has length 4 and process 0, and the eleven nines in
    // "299999999999" exceed a 32-bit process number, so they give 0 too, with all 12 bytes used.
    const struct {
        const char* text;
        std::optional<Report> report;
        std::size_t length;
    } cases[] = {
        {"15", Report{Kind::started}, 1},
        {"35", Report{Kind::works}, 1},
        {"53", Report{Kind::quitting}, 1},
        {"2abc", Report{Kind::handedOver, 0}, 4},
        {"2-5", Report{Kind::handedOver, 0}, 3},
        {"412 ", Report{Kind::unanswered, 0}, 4},
        {"299999999999", Report{Kind::handedOver, 0}, 12},
        {"", std::nullopt, 0},
        {"?", std::nullopt, 0},
        {"0", std::nullopt, 0},
        {"x1", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto decoded = start_handshake::decode(c.text);
        ASSERT_EQ(decoded.has_value(), c.report.has_value());
        if (!decoded)
            continue;
        EXPECT_EQ(decoded->report, *c.report);
        EXPECT_EQ(decoded->length, c.length);
    }
}

// The watcher's half on a real socket pair: a start's report leaves what follows on the channel,
// a quit reported before the answer is the answer, and a quit reported before the end is found
// after it.
TEST(StartHandshake, TheWatcherHearsAQuitWhereverItComes) {
    using start_handshake::Answer;
    // The first end is the watcher's, the second the app's. EXPECT is used because a gtest ASSERT
    // returns nothing and so cannot stand in a lambda that returns a pair.
    const auto pair = [] {
        int ends[2] = {-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        return std::pair{ends[0], ends[1]};
    };
    // A failed ASSERT leaves only this lambda, not the test that called it.
    const auto say = [](int fd, const std::string& text) {
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    {
        SCOPED_TRACE("a quit right after the start's report");
        const auto [watcher, app] = pair();
        say(app, "15");
        // Only the "1" may be taken here: the "5" sent with it has to stay in the socket for
        // quitReported.
        const auto heard = start_handshake::readReport(watcher, std::chrono::seconds(5));
        ASSERT_TRUE(heard.report.has_value());
        EXPECT_EQ(heard.report->kind, Kind::started);
        ::close(app);
        // Bytes written before the close can still be read after it, so the quit is found ahead of
        // the end.
        EXPECT_TRUE(start_handshake::quitReported(watcher));
        ::close(watcher);
    }
    {
        SCOPED_TRACE("a quit before the start's report");
        const auto [watcher, app] = pair();
        say(app, "5");
        ::close(app);
        const auto heard = start_handshake::readReport(watcher, std::chrono::seconds(5));
        EXPECT_EQ(heard.report, std::optional<Report>(Report{Kind::quitting}));
        ::close(watcher);
    }
    {
        SCOPED_TRACE("a quit while asked");
        const auto [watcher, app] = pair();
        say(app, "5");
        EXPECT_EQ(start_handshake::askWorks(watcher, std::chrono::seconds(5)), Answer::quitting);
        ::close(app);
        ::close(watcher);
    }
    {
        SCOPED_TRACE("an end without a quit");
        const auto [watcher, app] = pair();
        say(app, "1");
        ASSERT_TRUE(start_handshake::readReport(watcher, std::chrono::seconds(5)).report.has_value());
        // Once the "1" is read, a "3" is all that is left before the end, and a report of another
        // kind must not pass for a quit.
        say(app, "3");
        ::close(app);
        EXPECT_FALSE(start_handshake::quitReported(watcher));
        ::close(watcher);
    }
    {
        SCOPED_TRACE("a hand-over");
        const auto [watcher, app] = pair();
        say(app, "2123");
        ::close(app);
        const auto heard = start_handshake::readReport(watcher, std::chrono::seconds(5));
        EXPECT_EQ(heard.report, std::optional<Report>(Report{Kind::handedOver, 123}));
        ::close(watcher);
    }
    {
        SCOPED_TRACE("closed unwritten");
        const auto [watcher, app] = pair();
        ::close(app);
        // Nothing was written, so the read meets the end at once; closed is what tells this from a
        // wait that ran out.
        const auto heard = start_handshake::readReport(watcher, std::chrono::seconds(5));
        EXPECT_FALSE(heard.report.has_value());
        EXPECT_TRUE(heard.closed);
        ::close(watcher);
    }
}

} // namespace
} // namespace hlv
