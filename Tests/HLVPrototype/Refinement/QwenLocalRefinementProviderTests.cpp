/*
 * Tests the provider that refines text through a pool of local model servers, with the HTTP side
 * scripted. A call needs the model to be present and its server to be ready; then the text is sent
 * and the answer is checked before it is returned. The fixture's health flag and chat reply are
 * read afresh for each request, so a test can change them midway. Failures surface as an HLVError
 * code, except malformed JSON, whose parse error passes through. The last tests call the static
 * helpers directly, without a server.
 */
#include "HLVPrototype/Core/HLVError.h"
#include "HLVPrototype/Refinement/QwenLocalRefinementProvider.h"
#include "HLVPrototype/Refinement/QwenServerPool.h"

#include "QwenTestSupport.h"
#include "TestSupport/TestHelpers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace hlv;
using namespace hlv::test;

namespace {

QByteArray completion(const QString& content) {
    nlohmann::json answer = {
        {"choices", {{{"message", {{"role", "assistant"}, {"content", content.toStdString()}}}}}}};
    return QByteArray::fromStdString(answer.dump());
}

// Gives the code of a thrown HLVError, or std::nullopt when the call returns normally, so a test
// that expects an error also fails when none is thrown. Other exception types are not caught here
// and make googletest fail the test.
template <class F> std::optional<HLVError::Code> errorOf(F&& call) {
    try {
        call();
    } catch (const HLVError& error) {
        return error.code();
    }
    return std::nullopt;
}

class QwenLocalRefinementProviderTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeQwenServerEnvironment> env = std::make_shared<FakeQwenServerEnvironment>();
    std::unique_ptr<QwenServerPool> pool;
    // Switches the health answer between 200 and 503, which is how a test holds a server in
    // loading or lets it become ready. It is atomic because it can change while health checks are
    // being answered.
    std::atomic<bool> healthy = true;
    // The default is a well-formed answer with empty content, so a test that sets no reply does
    // not end in a call to an empty function.
    std::function<ScriptedUnixServer::Reply()> chat = [] { return ScriptedUnixServer::ok(completion("")); };

    void SetUp() override {
        pool = std::make_unique<QwenServerPool>(env);
        env->answer = [this](const QByteArray& request) {
            if (request.startsWith("GET /health "))
                return healthy ? ScriptedUnixServer::ok("{\"status\":\"ok\"}")
                               : ScriptedUnixServer::raw("HTTP/1.1 503 Service Unavailable\r\n\r\n");
            return chat();
        };
    }
    void TearDown() override {
        // The pool is taken down here and not left to the destructor. Members are destroyed in
        // reverse order, so the chat reply and the health flag would otherwise go before the pool,
        // while the answer function still uses both.
        pool->shutdownAll();
        pool.reset();
    }
    // Prepares gemma4E2B and no other model, so tests that call it build their provider for that
    // one. It also works while the server is already loading, since activating again does not
    // launch a second one. The poll delays run on the virtual clock, and false means the server
    // did not become ready in time.
    bool makeReady() {
        pool->activate(SmartLocalModel::gemma4E2B);
        return pumpUntil([&] {
            if (pool->preparationStatus(SmartLocalModel::gemma4E2B) == QwenPreparationStatus::ready)
                return true;
            if (env->virtualScheduler.pendingCount() > 0)
                env->virtualScheduler.advance(QwenPersistentServer::kReadinessPollInterval);
            return false;
        });
    }
    // Counts over all launches, so a request sent to a second server would be seen too. Health
    // checks are left out by their request line, a launch without an HTTP side is skipped, and
    // each comparison adds 0 or 1.
    std::size_t chatRequests() const {
        std::size_t count = 0;
        for (const auto& launch : env->launches())
            if (launch.http)
                for (const auto& request : launch.http->requests())
                    count += request.startsWith("POST /v1/chat/completions ");
        return count;
    }
    // The text is built at run time so that a copy of it destroyed twice corrupts the heap.
    QString refine(QwenLocalRefinementProvider& provider, const QString& text) {
        return test::await(provider.refine(builtAtRunTime(text)));
    }
};

TEST_F(QwenLocalRefinementProviderTest, IdentifierIsTheRawValueAndLocal) {
    EXPECT_EQ(QwenLocalRefinementProvider(*pool, SmartLocalModel::qwen17, false).providerID(),
              QStringLiteral("qwen17-local"));
    EXPECT_EQ(QwenLocalRefinementProvider(*pool, SmartLocalModel::gemma4E2B, false).providerID(),
              QStringLiteral("gemma4E2B-local"));
    // Without prewarming nothing is created.
    EXPECT_TRUE(pool->models().empty());
}

TEST_F(QwenLocalRefinementProviderTest, PrewarmActivatesTheModel) {
    // The last argument asks for prewarming: the model is activated during construction, before
    // there is a text to refine.
    QwenLocalRefinementProvider provider(*pool, SmartLocalModel::qwen4, true);
    EXPECT_EQ(pool->models(), std::vector<SmartLocalModel>{SmartLocalModel::qwen4});
    EXPECT_EQ(pool->preparationStatus(SmartLocalModel::qwen4), QwenPreparationStatus::preparing);
}

TEST_F(QwenLocalRefinementProviderTest, MissingModelThrowsModelMissingAndCreatesNoServer) {
    env->modelReady = false;
    QwenLocalRefinementProvider provider(*pool, SmartLocalModel::gemma4E2B, false);
    // The model has to be found missing before the pool creates a server, or the list of models
    // below would not be empty.
    EXPECT_EQ(errorOf([&] { refine(provider, QStringLiteral("hello world")); }),
              HLVError::Code::smartModelMissing);
    EXPECT_TRUE(pool->models().empty());
}

TEST_F(QwenLocalRefinementProviderTest, LoadingServerFailsAtOnceWithoutARequestAndKeepsLoading) {
    healthy = false;
    QwenLocalRefinementProvider provider(*pool, SmartLocalModel::gemma4E2B, false);
    EXPECT_EQ(errorOf([&] { refine(provider, QStringLiteral("hello world")); }),
              HLVError::Code::smartRefinementFailed);
    // The call started the server; it goes on loading and becomes ready later.
    ASSERT_TRUE(pumpUntil([&] { return env->launches().size() == 1; }));
    EXPECT_EQ(pool->preparationStatus(SmartLocalModel::gemma4E2B), QwenPreparationStatus::preparing);
    // A second call during loading fails in the same way and must not start another server; the
    // launch count of 1 at the end covers both calls.
    EXPECT_EQ(errorOf([&] { refine(provider, QStringLiteral("hello world")); }),
              HLVError::Code::smartRefinementFailed);
    EXPECT_EQ(chatRequests(), 0u);
    healthy = true;
    chat = [] { return ScriptedUnixServer::ok(completion("Hello, world.")); };
    ASSERT_TRUE(makeReady());
    EXPECT_EQ(refine(provider, QStringLiteral("hello world")), QStringLiteral("Hello, world."));
    EXPECT_EQ(env->launches().size(), 1u);
}

TEST_F(QwenLocalRefinementProviderTest, ThinkBlockThenTextYieldsTheProjectedText) {
    ASSERT_TRUE(makeReady());
    chat = [] {
        return ScriptedUnixServer::ok(completion("<think>\nAdd a comma.\n</think>\n\nYes, it works.\n"));
    };
    QwenLocalRefinementProvider provider(*pool, SmartLocalModel::gemma4E2B, false);
    EXPECT_EQ(refine(provider, QStringLiteral("yes it works")), QStringLiteral("Yes, it works."));
}

TEST_F(QwenLocalRefinementProviderTest, TextsBuiltAtRunTimeSurviveManyRequests) {
    ASSERT_TRUE(makeReady());
    QwenLocalRefinementProvider provider(*pool, SmartLocalModel::gemma4E2B, false);
    // Round 1 sends "word0" and expects "Word0.", and round 20 sends twenty words. The answer adds
    // just a capital and a full stop, so words and numbers match, and even the shortest text grows
    // only from 5 to 6 characters, 1.2 times.
    for (int round = 1; round <= 20; ++round) {
        QStringList words;
        for (int i = 0; i < round; ++i)
            words << QStringLiteral("word%1").arg(i);
        const QString text = words.join(QLatin1Char(' '));
        const QString answer = text.left(1).toUpper() + text.mid(1) + QLatin1Char('.');
        chat = [answer] { return ScriptedUnixServer::ok(completion(answer)); };
        EXPECT_EQ(test::await(provider.refine(text)), answer) << round;
    }
}

TEST_F(QwenLocalRefinementProviderTest, OnlyPunctuationAndCaseAreTakenFromTheAnswer) {
    ASSERT_TRUE(makeReady());
    // The model changed a word; the recognised word stays.
    chat = [] { return ScriptedUnixServer::ok(completion("Meet me at nine, please.")); };
    QwenLocalRefinementProvider provider(*pool, SmartLocalModel::gemma4E2B, false);
    // Two outcomes are accepted: a text that keeps 9, or a refusal with smartRefinementFailed. A
    // text with "nine" is not, since the model's word would then replace the recognised one.
    try {
        const QString refined = refine(provider, QStringLiteral("meet me at 9 please"));
        EXPECT_TRUE(refined.contains(QStringLiteral("9")));
        EXPECT_FALSE(refined.contains(QStringLiteral("nine")));
    } catch (const HLVError& error) {
        EXPECT_EQ(error.code(), HLVError::Code::smartRefinementFailed);
    }
}

struct FailureCase {
    const char* name;
    ScriptedUnixServer::Reply reply;
};

class QwenLocalRefinementProviderFailures : public QwenLocalRefinementProviderTest,
                                            public ::testing::WithParamInterface<FailureCase> {};

// The replies fail in different ways, and the provider reports them all under one code. The status
// is checked at the end because one bad answer must not cost a loaded server that the next text
// can still use.
TEST_P(QwenLocalRefinementProviderFailures, GiveRefinementFailedAndLeaveTheServerReady) {
    ASSERT_TRUE(makeReady());
    chat = [] { return GetParam().reply; };
    QwenLocalRefinementProvider provider(*pool, SmartLocalModel::gemma4E2B, false);
    EXPECT_EQ(errorOf([&] { refine(provider, QStringLiteral("hello world how are you")); }),
              HLVError::Code::smartRefinementFailed);
    EXPECT_EQ(pool->preparationStatus(SmartLocalModel::gemma4E2B), QwenPreparationStatus::ready);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QwenLocalRefinementProviderFailures,
    ::testing::Values(
        FailureCase{"EmptyChoices", ScriptedUnixServer::ok(R"({"choices":[]})")},
        FailureCase{"NoContent", ScriptedUnixServer::ok(R"({"choices":[{"message":{}}]})")},
        FailureCase{"NotFound", ScriptedUnixServer::raw("HTTP/1.1 404 Not Found\r\n\r\n")},
        FailureCase{"CutOff", ScriptedUnixServer::raw("HTTP/1.1 200 OK\r\nContent-Length: 90\r\n\r\n{\"choi",
                                                      ScriptedUnixServer::Reply::End::hold)},
        FailureCase{"Oversize",
                    ScriptedUnixServer::ok(completion(QString(2 * 1024 * 1024, QLatin1Char('a'))))}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QwenLocalRefinementProviderTest, MalformedJsonPassesTheParserErrorOn) {
    ASSERT_TRUE(makeReady());
    chat = [] { return ScriptedUnixServer::ok("{\"choices\": [ {"); };
    QwenLocalRefinementProvider provider(*pool, SmartLocalModel::gemma4E2B, false);
    // Checked by type and not through errorOf, which looks for HLVError alone: the parser's error
    // reaches the caller as it is.
    EXPECT_THROW(refine(provider, QStringLiteral("hello world")), QwenResponseParseError);
}

struct SafetyCase {
    const char* name;
    QString original;
    QString candidate;
    bool safe;
};

class QwenIsSafe : public ::testing::TestWithParam<SafetyCase> {};

// A candidate has to pass three checks: a length from 0.6 to 1.6 times the original's, the same
// number of words, and the same number tokens in the same order. BelowPointSix has 5 characters
// against 10, so its ratio of 0.5 is refused.
TEST_P(QwenIsSafe, LengthWordsAndNumbers) {
    EXPECT_EQ(QwenLocalRefinementProvider::isSafe(GetParam().original, GetParam().candidate),
              GetParam().safe);
}

// Some cases pass the length check so that a later one decides. WordCountDiffers has 19 characters
// against 13, about 1.46 times, but four words against three. NumberAdded has four words on both
// sides and is refused because 12 has no counterpart. Numbers are compared as text, so 3.5 differs
// from 3,5, and Arabic-Indic digits differ from ASCII digits of the same value.
INSTANTIATE_TEST_SUITE_P(
    Cases, QwenIsSafe,
    ::testing::Values(SafetyCase{"Same", "hello world", "Hello, world.", true},
                      // 10 characters in; 16 (1.6 times) is accepted, 17 (1.7 times) is not.
                      SafetyCase{"ExactlyOnePointSix", "aaaa bbbbb", "aaaa,,, bbbbb...", true},
                      SafetyCase{"OnePointSeven", "aaaa bbbbb", "aaaa,,,, bbbbb...", false},
                      SafetyCase{"ExactlyPointSix", "aaaa bbbbb", "aa, bb", true},
                      SafetyCase{"BelowPointSix", "aaaa bbbbb", "a, bb", false},
                      // Characters are graphemes: a decomposed "é" counts once.
                      SafetyCase{"Graphemes", "cafe cafe", "cafe\u0301 cafe\u0301", true},
                      // Length passes (1 / max(0, 1)) but the word counts differ.
                      SafetyCase{"EmptyOriginalAgainstAWord", "", "a", false},
                      SafetyCase{"WordCountDiffers", "one two three", "one two, three four", false},
                      SafetyCase{"WhiteSpaceRunsAreOneGap", "one  two\nthree", "One two three.", true},
                      SafetyCase{"NumbersSame", "pay 3.5 now", "Pay 3.5 now.", true},
                      SafetyCase{"DecimalCommaDiffers", "pay 3.5 now", "Pay 3,5 now.", false},
                      SafetyCase{"NumbersReordered", "from 1 to 2", "From 2 to 1.", false},
                      SafetyCase{"NumberAdded", "call me at noon", "Call me at 12.", false},
                      SafetyCase{"ArabicIndicDigits", "room \u0664\u0662 now", "Room 42 now.", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QwenNumbers, TokensInOrder) {
    using L = QStringList;
    // A comma or full stop between digits belongs to the token, so 1,000.50 stays in one piece and
    // is not turned into a value.
    EXPECT_EQ(QwenLocalRefinementProvider::numbers("1,000.50 and 3.5 or 3,5"), (L{"1,000.50", "3.5", "3,5"}));
    // The full stops after 2.0.1 and 7 have no digit behind them and are left out. The letter in
    // front does not keep the number from being found.
    EXPECT_EQ(QwenLocalRefinementProvider::numbers("v2.0.1. end 7."), (L{"2.0.1", "7"}));
    EXPECT_EQ(QwenLocalRefinementProvider::numbers("no digits"), L{});
    // Digits of another script count as digits and come back as written, which is why
    // ArabicIndicDigits above is refused.
    EXPECT_EQ(QwenLocalRefinementProvider::numbers("\u0664\u0662"), L{"\u0664\u0662"});
}

TEST(QwenServerArguments, AreTheServersCommandLine) {
    // Both functions have to give the same arguments in the same order, so a change to one of them
    // alone fails here.
    EXPECT_EQ(QwenLocalRefinementProvider::serverArguments("/m.gguf", "/r/s.sock", "/r/k"),
              qwenServerArguments("/m.gguf", "/r/s.sock", "/r/k"));
}

} // namespace
