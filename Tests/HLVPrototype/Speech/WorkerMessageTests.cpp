/*
 * Covers the two steps that handle a line from the speech worker: decoding JSON into a message,
 * then turning that message into transcript text or a thrown error. Decoding checks only the shape
 * and types of the fields, so a message with another protocol version or a missing id still
 * decodes. The second step rejects those, using the id and language of the request it answers.
 */
#include "HLVPrototype/Speech/WorkerMessage.h"

#include <gtest/gtest.h>

namespace hlv {
namespace {

TEST(WorkerMessage, decodesTheFiveKeysAndIgnoresOthers) {
    const auto full = WorkerMessage::decode(
        R"({"hlv_worker_protocol":1,"event":"result","id":7,"text":"hi","error_type":"x","extra":[1]})");
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, (WorkerMessage{1, "result", 7, QStringLiteral("hi"), QStringLiteral("x")}));
    // A null optional key counts as absent, and version 2 is passed on as it stands.
    const auto nulls = WorkerMessage::decode(
        R"({"event":"ready","hlv_worker_protocol":2,"id":null,"text":null,"error_type":null})");
    ASSERT_TRUE(nulls);
    EXPECT_EQ(*nulls, (WorkerMessage{2, "ready", std::nullopt, std::nullopt, std::nullopt}));
    // A float without a fraction is accepted as the version; 1.5 is refused in the next test.
    const auto integralFloat = WorkerMessage::decode(R"({"hlv_worker_protocol":1.0,"event":"ready"})");
    ASSERT_TRUE(integralFloat);
    EXPECT_EQ(integralFloat->protocolVersion, 1);
}

// Protocol version and event are required, and a key of the wrong type fails the whole line, even
// an optional one. The largest id here is 2^64 - 1, which does not fit the signed 64-bit field.
// The last line holds the byte FF, which is invalid UTF-8; it is not a raw literal because the
// escape must be turned into that byte.
TEST(WorkerMessage, linesThatDoNotDecode) {
    for (const char* line :
         {"", "ready", "{", "[]", "1", R"({"event":"ready"})", R"({"hlv_worker_protocol":1})",
          R"({"hlv_worker_protocol":"1","event":"ready"})", R"({"hlv_worker_protocol":1.5,"event":"ready"})",
          R"({"hlv_worker_protocol":true,"event":"ready"})", R"({"hlv_worker_protocol":1,"event":3})",
          R"({"hlv_worker_protocol":1,"event":"result","id":2.5})",
          R"({"hlv_worker_protocol":1,"event":"result","id":"2"})",
          R"({"hlv_worker_protocol":1,"event":"result","id":18446744073709551615})",
          R"({"hlv_worker_protocol":1,"event":"result","text":5})",
          R"({"hlv_worker_protocol":1,"event":"error","error_type":false})",
          "{\"hlv_worker_protocol\":1,\"event\":\"r\xff\"}"})
        EXPECT_FALSE(WorkerMessage::decode(line)) << line;
}

// Takes the fields in the order in which the braces fill the message, with the error type left out
// by default since few rows need one.
WorkerMessage message(qint64 version, const char* event, std::optional<qint64> id,
                      std::optional<QString> text, std::optional<QString> errorType = std::nullopt) {
    return WorkerMessage{version, QString::fromUtf8(event), id, std::move(text), std::move(errorType)};
}

TEST(SpeechWorkerResult, turnsAnAnswerIntoTextOrAnError) {
    // Shared by the rows whose message does not fit the request: wrong version, missing or
    // different id, a result without text, or an event that is no answer.
    const HLVError unexpected = HLVError::workerFailed("unexpected speech worker response");
    struct Case {
        const char* name;
        WorkerMessage message;
        std::optional<QString> language;
        std::variant<QString, HLVError> outcome;
    };
    // Every row answers request 7. The id is checked before the error type is used, so an error
    // for id 8 gives the unexpected-response error and not "bad". Markers are repaired before the
    // check for emptiness: " <unk> " without a language loses its marker, leaves only spaces and
    // ends as no speech.
    for (const Case& c : std::initializer_list<Case>{
             {"text trimmed", message(1, "result", 7, " \n Hi there \t"), std::nullopt,
              QStringLiteral("Hi there")},
             {"marker repaired with the request language", message(1, "result", 7, "one <unk> two"),
              QStringLiteral("ru"), QStringLiteral("one ё two")},
             {"marker dropped", message(1, "result", 7, " <unk> "), std::nullopt, HLVError::noSpeech()},
             {"two spaces are no speech", message(1, "result", 7, "  "), std::nullopt, HLVError::noSpeech()},
             {"error without type", message(1, "error", 7, std::nullopt), std::nullopt,
              HLVError::workerFailed("unknown worker error")},
             {"error with type", message(1, "error", 7, std::nullopt, QStringLiteral("bad")), std::nullopt,
              HLVError::workerFailed("bad")},
             {"version 2", message(2, "result", 7, "Hi"), std::nullopt, unexpected},
             {"no id", message(1, "result", std::nullopt, "Hi"), std::nullopt, unexpected},
             {"stale id", message(1, "result", 6, "Hi"), std::nullopt, unexpected},
             {"error of another id", message(1, "error", 8, std::nullopt, QStringLiteral("bad")),
              std::nullopt, unexpected},
             {"result without text", message(1, "result", 7, std::nullopt), std::nullopt, unexpected},
             {"ready as an answer", message(1, "ready", 7, "Hi"), std::nullopt, unexpected},
         }) {
        // Holds either the returned text or the caught error, so one comparison covers both
        // outcomes; a text never equals an error, because variants holding different alternatives
        // compare unequal.
        std::variant<QString, HLVError> got = QString();
        try {
            got = SpeechWorkerResult::text(c.message, 7, c.language);
        } catch (const HLVError& error) {
            got = error;
        }
        EXPECT_EQ(got, c.outcome) << c.name;
    }
}

} // namespace
} // namespace hlv
