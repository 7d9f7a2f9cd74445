// The service's side of the connection: messages over a real socket pair, transfers driven by hand.
#include "DownloaderServiceRig.h"

#include "HLVDownloadManifest/ModelDownloaderWire.h"
#include "HLVModelDownloaderXPC/ModelDownloaderConnectionLoop.h"
#include "HLVModelDownloaderXPC/ModelDownloaderService.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

namespace hlv {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace Wire = ModelDownloaderWire;

const std::string kModel = "model weights";
const std::string kIdentifier = "approved-asset:parakeet:model.bin";
// Longer than any test may take: a poll held that long only ends when its download settles.
constexpr auto kLongHold = std::chrono::milliseconds(10min);
// Waiting for an answer that must come; a held poll that never wakes fails here, not by hanging.
constexpr int kAnswerTimeoutMs = 20'000;

// The service runs its loop on a second thread over one end of the socket pair, while the test
// body plays the app on the other end and settles fake transfers by hand. Messages and answers are
// matched by their seq, so a test that leaves an answer unread makes the next one read the wrong
// frame.
class ModelDownloaderConnectionLoopTest : public ::testing::Test, protected test::DownloaderServiceRig {
protected:
    ModelDownloaderConnectionLoopTest() : DownloaderServiceRig({{"model.bin", kModel}}) {}

    void SetUp() override {
        auto pair = Wire::makeSocketPair();
        ASSERT_TRUE(pair);
        serviceEnd = std::move(pair->first);
        app = std::move(pair->second);
        // The thread uses the service and serviceEnd through this, so both must stay alive until
        // TearDown has joined it. The last argument is the longest hold the loop is given, here
        // ten minutes.
        loop = std::thread([this] { serveModelDownloaderConnection(*service, serviceEnd.get(), kLongHold); });
    }
    void TearDown() override {
        app.reset(); // the loop ends when the app's end closes
        // If an assertion in SetUp returned before the thread was made, there is nothing to join,
        // and join would throw.
        if (loop.joinable())
            loop.join();
    }

    // Gives the message the next number, counting from 1 whatever the op, and returns it so that
    // the caller can compare it with the seq of an answer.
    long long send(json message) {
        message["seq"] = ++sequence;
        EXPECT_TRUE(Wire::send(app.get(), message));
        return sequence;
    }
    // Tests that expect silence pass a short time-out such as 100 ms instead, since there the
    // time-out is the wanted result.
    Wire::Received answer(int timeoutMs = kAnswerTimeoutMs) { return Wire::receive(app.get(), timeoutMs); }
    // Reads its own answer, so the next call to answer() belongs to whatever is sent next. A
    // failed ASSERT here leaves this helper but not the test that called it.
    void start() {
        const auto seq = send({{"op", "start"},
                               {"identifier", kIdentifier},
                               {"assetIdentifier", "parakeet:model.bin"},
                               {"priority", 0.5},
                               {"suspended", false}});
        auto reply = answer();
        ASSERT_EQ(reply.status, Wire::ReceiveStatus::frame);
        EXPECT_EQ(reply.frame.message["seq"], seq);
        EXPECT_TRUE(reply.frame.message["error"].is_null());
    }
    long long poll(std::optional<long long> holdMs, const std::string& identifier = kIdentifier) {
        json message = {{"op", "poll"}, {"identifier", identifier}};
        // Without a hold the key is left out altogether rather than sent as null, which is how an
        // app that knows nothing of holds would ask.
        if (holdMs)
            message["holdMs"] = *holdMs;
        return send(message);
    }

    UniqueFd serviceEnd;
    UniqueFd app;
    std::thread loop;
    long long sequence = 0;
};

TEST_F(ModelDownloaderConnectionLoopTest, HeldPollIsAnsweredTheMomentTheDownloadSettles) {
    struct Row {
        const char* name;
        std::function<void(test::FakeTransfer&)> settle;
        bool hasFile;
        // Empty means the download must succeed with a null error.
        std::optional<long long> errorCode;
    };
    const Row rows[] = {
        {"verified file", [](test::FakeTransfer& t) { t.succeed(kModel); }, true, std::nullopt},
        {"bytes that fail the check", [](test::FakeTransfer& t) { t.succeed("model weighTs"); }, false, 4},
        {"not found", [](test::FakeTransfer& t) { t.fail(404); }, false, 3},
    };
    for (const auto& row : rows) {
        start();
        const auto seq = poll(kLongHold.count());
        // Still downloading: the poll waits in the service.
        EXPECT_EQ(answer(100).status, Wire::ReceiveStatus::timedOut) << row.name;
        // The earlier time-out took nothing off the socket, so the answer read after this is still
        // the one to the held poll.
        row.settle(engine.last());
        auto reply = answer();
        ASSERT_EQ(reply.status, Wire::ReceiveStatus::frame) << row.name;
        const auto& message = reply.frame.message;
        EXPECT_EQ(message["seq"], seq) << row.name;
        EXPECT_EQ(message.value("held", false), true) << row.name;
        EXPECT_EQ(message["hasFile"], row.hasFile) << row.name;
        EXPECT_EQ(static_cast<bool>(reply.frame.fd), row.hasFile) << row.name;
        if (row.errorCode) {
            const auto error = Wire::decodeError(message["error"]);
            ASSERT_TRUE(error) << row.name;
            EXPECT_EQ(error->code, *row.errorCode) << row.name;
        } else {
            EXPECT_TRUE(message["error"].is_null()) << row.name;
            // The buffer is zeroed and longer than the 13 bytes of the model, so the text stays
            // terminated when it is made into a string. Reading at offset 0 does not depend on
            // where the descriptor stands.
            char text[32] = {};
            EXPECT_EQ(::pread(reply.frame.fd.get(), text, sizeof(text), 0),
                      static_cast<ssize_t>(kModel.size()));
            EXPECT_EQ(std::string(text), kModel);
        }
        // Frees the identifier so that the next row starts a new download. No answer to it is
        // read: if one came, the next start() would find it first and fail on the seq.
        send({{"op", "finish"}, {"identifier", kIdentifier}});
    }
}

TEST_F(ModelDownloaderConnectionLoopTest, WhileAPollIsHeldUpdatesAndCancelAreServedAndTheCancelEndsTheHold) {
    start();
    const auto seq = poll(kLongHold.count());
    send({{"op", "update"}, {"identifier", kIdentifier}, {"priority", 0.25}, {"suspended", true}});
    // The silence shows two things: the update did not end the hold, and it got no answer of its
    // own.
    EXPECT_EQ(answer(100).status, Wire::ReceiveStatus::timedOut);
    send({{"op", "cancel"}, {"identifier", kIdentifier}});
    auto reply = answer();
    ASSERT_EQ(reply.status, Wire::ReceiveStatus::frame);
    // The messages went out as start 1, poll 2, update 3 and cancel 4, and the one frame that
    // comes back carries 2. The cancel shows itself through the poll it ends.
    EXPECT_EQ(reply.frame.message["seq"], seq);
    const auto error = Wire::decodeError(reply.frame.message["error"]);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 5); // the download is gone
    // Both were served in order while the poll was held.
    EXPECT_EQ(engine.last().suspends, 1);
    EXPECT_EQ(engine.last().cancels, 1);
    EXPECT_EQ(service->activeTransactions(), 0u);
}

TEST_F(ModelDownloaderConnectionLoopTest, PollsWithoutAHoldOrWithNothingToWaitForAreAnsweredAtOnce) {
    start();
    struct Row {
        const char* name;
        std::optional<long long> holdMs;
        std::string identifier;
        bool held;
    };
    // Well formed, but never started, so there is no download whose end could be awaited.
    const std::string unknown = "approved-asset:" + std::string("parakeet:other.bin");
    // Any of these waiting out the hold would fail on the answer's time-out, long before it ends.
    const Row rows[] = {
        {"no hold asked (an earlier app)", std::nullopt, kIdentifier, false},
        {"a hold of zero", 0, kIdentifier, false},
        {"a negative hold", -5, kIdentifier, false},
        {"an unknown download", kLongHold.count(), unknown, false},
    };
    for (const auto& row : rows) {
        const auto seq = poll(row.holdMs, row.identifier);
        auto reply = answer();
        ASSERT_EQ(reply.status, Wire::ReceiveStatus::frame) << row.name;
        EXPECT_EQ(reply.frame.message["seq"], seq) << row.name;
        // An answer given at once must lack the key entirely; a "held" of false would fail here
        // too.
        EXPECT_EQ(reply.frame.message.contains("held"), row.held) << row.name;
    }
    engine.last().succeed(kModel);
    // The download has already settled, so even a ten-minute hold must be answered within the 20
    // seconds that answer() waits.
    poll(kLongHold.count());
    auto ready = answer();
    ASSERT_EQ(ready.status, Wire::ReceiveStatus::frame);
    EXPECT_EQ(ready.frame.message["phase"], "Ready");
    EXPECT_TRUE(ready.frame.fd);
}

} // namespace
} // namespace hlv
