#include "HLVPlatform/Net/LocalUnixHTTP.h"
#include "HLVPrototype/Refinement/QwenPersistentServer.h"

#include "QwenTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace hlv;
using namespace hlv::test;

namespace {

// The extra pair of braces makes "choices" an array with one object. "timings" is not needed for
// the text, so the reader has to tolerate fields it does not use.
QByteArray completion(const nlohmann::json& content) {
    nlohmann::json answer = {
        {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}},
        {"timings", {{"predicted_ms", 1.0}}}};
    return QByteArray::fromStdString(answer.dump());
}

// A ready server whose stand-in answers the health check and then each chat request with
// `chat`.
class QwenChatRequestTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeQwenServerEnvironment> env = std::make_shared<FakeQwenServerEnvironment>();
    std::shared_ptr<QwenPersistentServer> server = QwenPersistentServer::create(SmartLocalModel::qwen17, env);
    // Has to be set before refine sends a request, because calling an empty std::function throws.
    std::function<ScriptedUnixServer::Reply()> chat;

    void SetUp() override {
        env->answer = [this](const QByteArray& request) {
            if (request.startsWith("GET /health "))
                return ScriptedUnixServer::ok("{\"status\":\"ok\"}");
            return chat();
        };
        server->startIfNeeded();
        ASSERT_TRUE(pumpUntil([&] {
            if (server->isReadyForRequests())
                return true;
            // The readiness poll waits on a virtual clock, so time is moved on by one poll
            // interval whenever something is pending. Without this the next poll would not come
            // due; with it, start-up does not sit through real poll intervals.
            if (env->virtualScheduler.pendingCount() > 0)
                env->virtualScheduler.advance(QwenPersistentServer::kReadinessPollInterval);
            return false;
        }));
    }
    void TearDown() override { server->shutdown(); }

    // Gives the last request of whatever kind. If no chat request was sent it would be a health
    // check, so the request line is checked before the rest.
    QByteArray lastChatRequest() const {
        const auto requests = env->launches().at(0).http->requests();
        return requests.empty() ? QByteArray() : requests.back();
    }
};

TEST_F(QwenChatRequestTest, PostsTheChatBodyWithTheKeyAndReturnsTheContent) {
    chat = [] { return ScriptedUnixServer::ok(completion("Hello, world.")); };
    EXPECT_EQ(server->refine(QStringLiteral("hello world")), QStringLiteral("Hello, world."));
    const QByteArray request = lastChatRequest();
    ASSERT_TRUE(request.startsWith("POST /v1/chat/completions HTTP/1.1\r\n"));
    // The same key as the health checks, which the key file carried.
    const QByteArray health = env->launches()[0].http->requests().front();
    const auto authorization = [](const QByteArray& r) {
        const qsizetype at = r.indexOf("\r\nAuthorization: Bearer ");
        return r.mid(at, r.indexOf("\r\n", at + 2) - at);
    };
    // This is 2 for the leading CRLF, 22 for the header name with "Bearer " and 72 for the key.
    // The length is checked as well because two empty keys would also compare equal.
    EXPECT_EQ(authorization(request).size(), 2 + 22 + 72);
    EXPECT_EQ(authorization(request), authorization(health));
    EXPECT_TRUE(request.contains("\r\nContent-Type: application/json\r\n"));
    const QByteArray body = request.mid(request.indexOf("\r\n\r\n") + 4);
    EXPECT_TRUE(request.contains("\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n"));
    EXPECT_EQ(body, QwenPersistentServer::requestBody(QStringLiteral("hello world")));
}

TEST(QwenRequestBody, HoldsThePromptByteForByteAndIntegerSettings) {
    const QByteArray body = QwenPersistentServer::requestBody(QStringLiteral("привет, «мир» \"42\"\n"));
    const auto json = nlohmann::json::parse(body.toStdString());
    ASSERT_TRUE(json.is_object());
    // The count catches a field added to the body, which the checks by name below would miss.
    EXPECT_EQ(json.size(), 5u);
    const std::string prompt =
        "You format dictated text. Fix only punctuation and capitalization.\n"
        "Preserve every word, spelling, name, number, and the language of every fragment.\n"
        "Every spoken word must remain present. Never remove, replace, reorder, or paraphrase words.\n"
        "Never translate, explain, summarize, or add information. Return only corrected text.";
    EXPECT_EQ(prompt.size(), 324u);
    ASSERT_EQ(json["messages"].size(), 2u);
    EXPECT_EQ(json["messages"][0], (nlohmann::json{{"role", "system"}, {"content", prompt}}));
    EXPECT_EQ(json["messages"][1], (nlohmann::json{{"role", "user"}, {"content", "привет, «мир» \"42\"\n"}}));
    // The type is checked on its own because nlohmann::json treats 0 and 0.0 as equal, so the
    // value check alone would accept a floating-point number.
    EXPECT_TRUE(json["temperature"].is_number_integer());
    EXPECT_EQ(json["temperature"], 0);
    EXPECT_TRUE(json["max_tokens"].is_number_integer());
    EXPECT_EQ(json["max_tokens"], 192);
    EXPECT_EQ(json["stream"], false);
    EXPECT_EQ(json["chat_template_kwargs"], (nlohmann::json{{"enable_thinking", false}}));
    // Compact.
    EXPECT_FALSE(body.contains("\": "));
}

struct SanitizeCase {
    const char* name;
    QString content;
    QString expected;
};

class QwenSanitize : public ::testing::TestWithParam<SanitizeCase> {};

// Each block ends at its nearest closing tag. In TwoBlocksShortestMatch a longest match would run
// to the last closing tag and leave just "two.", losing "One". A block without a closing tag stays
// as it is, and trimming also covers the white space left behind by a removed block.
TEST_P(QwenSanitize, StripsThinkBlocksAndTrims) {
    EXPECT_EQ(QwenPersistentServer::sanitizeResponse(GetParam().content), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QwenSanitize,
    ::testing::Values(
        SanitizeCase{"Plain", "  Hello, world.\n", "Hello, world."},
        SanitizeCase{"ThinkThenText", "<think>\nlet me see\n</think>\n\nHello, world.", "Hello, world."},
        SanitizeCase{"EmptyThink", "<think></think>Hi.", "Hi."},
        SanitizeCase{"TwoBlocksShortestMatch", "<think>a</think>One <think>b</think>two.", "One two."},
        SanitizeCase{"UnclosedThinkKept", "<think>never closed", "<think>never closed"},
        SanitizeCase{"OnlyThink", "<think>x</think>", ""},
        SanitizeCase{"UnicodeSpaces", "\u00a0\u2003Привет.\u3000", "Привет."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QwenChatRequestTest, ThinkBlockBeforeTheAnswerIsDropped) {
    chat = [] {
        return ScriptedUnixServer::ok(
            completion("<think>\nThe user wants commas.\n</think>\n\n Hello, world. "));
    };
    EXPECT_EQ(server->refine(QStringLiteral("hello world")), QStringLiteral("Hello, world."));
}

struct BadAnswerCase {
    const char* name;
    ScriptedUnixServer::Reply reply;
};

class QwenChatBadAnswers : public QwenChatRequestTest, public ::testing::WithParamInterface<BadAnswerCase> {};

TEST_P(QwenChatBadAnswers, GiveNothing) {
    chat = [] { return GetParam().reply; };
    EXPECT_EQ(server->refine(QStringLiteral("hello world")), std::nullopt);
    // The server stays as it was.
    EXPECT_TRUE(server->isReadyForRequests());
}

// These answers either fail as HTTP or parse as JSON without a string at
// choices[0].message.content. In Oversize the content alone is as long as the cap, so the JSON and
// the head around it push the answer over.
INSTANTIATE_TEST_SUITE_P(
    Cases, QwenChatBadAnswers,
    ::testing::Values(
        BadAnswerCase{"EmptyChoices", ScriptedUnixServer::ok(R"({"choices":[]})")},
        BadAnswerCase{"NoChoices", ScriptedUnixServer::ok(R"({"error":{"message":"x"}})")},
        BadAnswerCase{"ChoicesNotArray",
                      ScriptedUnixServer::ok(R"({"choices":{"message":{"content":"x"}}})")},
        BadAnswerCase{"FirstChoiceNotObject", ScriptedUnixServer::ok(R"({"choices":["x"]})")},
        BadAnswerCase{"NoMessage", ScriptedUnixServer::ok(R"({"choices":[{"text":"x"}]})")},
        BadAnswerCase{"ContentNotString",
                      ScriptedUnixServer::ok(R"({"choices":[{"message":{"content":null}}]})")},
        BadAnswerCase{"TopLevelArray", ScriptedUnixServer::ok(R"([1,2])")},
        BadAnswerCase{"NotFound", ScriptedUnixServer::raw("HTTP/1.1 404 Not Found\r\n\r\n{\"error\":\"x\"}")},
        BadAnswerCase{"Unauthorized", ScriptedUnixServer::raw("HTTP/1.1 401 Unauthorized\r\n\r\n{}")},
        BadAnswerCase{
            "CutOffMidBody",
            ScriptedUnixServer::raw("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"choices\":[{\"mess",
                                    ScriptedUnixServer::Reply::End::hold)},
        BadAnswerCase{
            "Oversize",
            ScriptedUnixServer::ok(completion(std::string(LocalUnixHTTP::kMaximumAnswerBytes, 'a')))}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QwenChatRequestTest, MalformedJsonIsThrownAsAParseError) {
    for (const QByteArray& bad : {QByteArray("{\"choices\":[{"), QByteArray("not json"), QByteArray(""),
                                  QByteArray("{\"choices\":[{\"message\":{\"content\":\"\xff\"}}]}")}) {
        // The bodies are cut-off JSON, plain text, nothing at all, and a string holding a byte
        // that is not UTF-8. One server takes them all, so a throw must leave it usable: a stopped
        // server would return std::nullopt and fail the next round.
        chat = [bad] { return ScriptedUnixServer::ok(bad); };
        EXPECT_THROW((void)server->refine(QStringLiteral("hello")), QwenResponseParseError)
            << bad.toStdString();
    }
}

TEST_F(QwenChatRequestTest, StoppedServerSendsNothing) {
    chat = [] { return ScriptedUnixServer::ok(completion("Hi.")); };
    // The count already includes the health checks from SetUp, so the test compares before and
    // after instead of expecting zero.
    const auto before = env->launches().at(0).http->requests().size();
    // TearDown calls this again, so shutdown has to accept a second call.
    server->shutdown();
    EXPECT_EQ(server->refine(QStringLiteral("hi")), std::nullopt);
    EXPECT_EQ(env->launches().at(0).http->requests().size(), before);
}

} // namespace
