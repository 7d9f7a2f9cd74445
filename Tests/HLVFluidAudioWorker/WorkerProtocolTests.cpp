/*
 * Pins down how WorkerProtocol reads a request line and writes its reply lines. Requests go
 * through parseRequest, which yields either a request with decoded float samples or a short error
 * reason, plus the id when one could be read; decodeBase64 is also tried alone. The inputs run
 * from tiny hand-checked ones to lines of the maximum size, because audio length, nesting depth
 * and memory use are bounded too. The tests pass no data to one another, but the memory test reads
 * a peak that belongs to the whole process.
 */
#include "WorkerProtocol.h"

#include <nlohmann/json.hpp>

#include <QByteArray>

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace hlv::speech {
namespace {

using nlohmann::json;

// Covers both padding forms and none. In AQI= the 18 bits 000000 010000 001000 give the bytes 1
// and 2, and the last two bits are dropped. The text +/+/ uses the two symbols in which the
// standard alphabet differs from the URL-safe one.
TEST(WorkerProtocol, decodesStandardBase64) {
    struct Case {
        const char* text;
        std::vector<uint8_t> bytes;
    };
    for (const Case& c : {Case{"", {}}, Case{"AAA=", {0, 0}}, Case{"AQI=", {1, 2}}, Case{"AQ==", {1}},
                          Case{"AQID", {1, 2, 3}}, Case{"+/+/", {0xFB, 0xFF, 0xBF}}}) {
        std::vector<uint8_t> out;
        EXPECT_TRUE(WorkerProtocol::decodeBase64(c.text, out)) << c.text;
        EXPECT_EQ(out, c.bytes) << c.text;
    }
    // Refused are missing or excess padding, data after padding, and characters outside the
    // standard alphabet, whitespace included. AQ==AQ== shows that separately padded pieces cannot
    // simply be joined.
    for (const char* bad : {"A", "AQI", "AQ=I", "A===", "AQ==AQ==", "AAA=AAAA", "AQ-_", "AQ I", "AQ\nI"}) {
        std::vector<uint8_t> out;
        EXPECT_FALSE(WorkerProtocol::decodeBase64(bad, out)) << bad;
    }
}

TEST(WorkerProtocol, readsARequestWithEscapedSlashesAndLittleEndianSamples) {
    // Samples 0x7FFF, 0x8000, 0x0001, 0xFFFF: bytes FF 7F 00 80 01 00 FF FF -> "/38AgAEA//8=".
    const auto parsed = WorkerProtocol::parseRequest(
        R"({"id":7,"pcm_s16le_base64":"\/38AgAEA\/\/8=","sample_rate":16000,"language":"ru"})");
    ASSERT_TRUE(parsed.request) << parsed.error;
    EXPECT_EQ(parsed.request->id, 7);
    EXPECT_EQ(parsed.request->language, std::optional<std::string>("ru"));
    ASSERT_EQ(parsed.request->samples.size(), 4u);
    // The divisor is 32768, so 0x8000 maps to exactly -1 while the largest sample, 32767, stays
    // just below 1.
    EXPECT_FLOAT_EQ(parsed.request->samples[0], 32767.0f / 32768.0f);
    EXPECT_FLOAT_EQ(parsed.request->samples[1], -1.0f);
    EXPECT_FLOAT_EQ(parsed.request->samples[2], 1.0f / 32768.0f);
    EXPECT_FLOAT_EQ(parsed.request->samples[3], -1.0f / 32768.0f);
    // The language is optional: leaving the key out must not fail the parse, and the field then
    // stays empty.
    const auto noLanguage =
        WorkerProtocol::parseRequest(R"({"id":8,"pcm_s16le_base64":"","sample_rate":16000})");
    ASSERT_TRUE(noLanguage.request);
    EXPECT_FALSE(noLanguage.request->language);
}

TEST(WorkerProtocol, refusesBadRequestsWithAShortReason) {
    struct Case {
        const char* line;
        // Expected even though the request is refused: once a valid id has been read, the error
        // can be tied to its request.
        std::optional<int64_t> id;
        const char* reason;
    };
    // One base64 group past the limit: 25,600,004 characters decode to 19,200,003 bytes. That
    // count is also odd, so this case shows that the length reason wins over the odd-byte one.
    const std::string tooLong =
        R"({"id":5,"sample_rate":16000,"pcm_s16le_base64":")" + std::string(25600004, 'A') + "\"}";
    // AAA= is one whole zero sample, so in the rows that carry it another field is at fault. The
    // values 1.5 and 16000.5 check that a fraction is refused and not cut down to an integer.
    for (const Case& c : std::initializer_list<Case>{
             {"not json", std::nullopt, "invalid JSON request"},
             {"[1,2]", std::nullopt, "invalid JSON request"},
             {R"({"pcm_s16le_base64":"AAA=","sample_rate":16000})", std::nullopt, "missing id"},
             {R"({"id":null,"pcm_s16le_base64":"AAA=","sample_rate":16000})", std::nullopt, "missing id"},
             {R"({"id":1.5,"pcm_s16le_base64":"AAA=","sample_rate":16000})", std::nullopt, "invalid id"},
             {R"({"id":"3","pcm_s16le_base64":"AAA=","sample_rate":16000})", std::nullopt, "invalid id"},
             {R"({"id":3,"pcm_s16le_base64":"AAA=","sample_rate":44100})", 3, "unsupported sample rate"},
             {R"({"id":3,"pcm_s16le_base64":"AAA="})", 3, "unsupported sample rate"},
             {R"({"id":3,"pcm_s16le_base64":"AAA=","sample_rate":16000.5})", 3, "unsupported sample rate"},
             {R"({"id":3,"pcm_s16le_base64":"A!A=","sample_rate":16000})", 3, "invalid base64 audio"},
             {R"({"id":3,"pcm_s16le_base64":"AQ==","sample_rate":16000})", 3, "odd PCM byte count"},
             {R"({"id":3,"sample_rate":16000})", 3, "missing audio"},
             {R"({"id":3,"pcm_s16le_base64":"AAA=","sample_rate":16000,"language":5})", 3,
              "invalid language"},
         }) {
        const auto parsed = WorkerProtocol::parseRequest(c.line);
        EXPECT_FALSE(parsed.request) << c.line;
        EXPECT_EQ(parsed.id, c.id) << c.line;
        EXPECT_EQ(parsed.error, c.reason) << c.line;
    }
    const auto longAudio = WorkerProtocol::parseRequest(tooLong);
    EXPECT_EQ(longAudio.error, "audio longer than 10 minutes");
    EXPECT_EQ(longAudio.id, std::optional<int64_t>(5));
}

TEST(WorkerProtocol, keysItIgnoresMayHoldValuesUpToTheNestingBound) {
    // The brackets are balanced, so the line stays valid JSON and depth alone can cause a refusal.
    const auto nested = [](int depth) {
        return R"({"id":4,"pcm_s16le_base64":"AAA=","sample_rate":16000,"extra":)" +
               std::string(size_t(depth), '[') + std::string(size_t(depth), ']') + "}";
    };
    // The request object is one level; seven more are allowed, eight are not.
    const auto allowed = WorkerProtocol::parseRequest(nested(WorkerProtocol::kMaxNestingDepth - 1));
    EXPECT_TRUE(allowed.request) << allowed.error;
    const auto refused = WorkerProtocol::parseRequest(nested(WorkerProtocol::kMaxNestingDepth));
    EXPECT_FALSE(refused.request);
    EXPECT_EQ(refused.error, "request nested too deeply");
    // A known key holding a structure has the wrong type; the last of repeated keys counts.
    const auto arrayId =
        WorkerProtocol::parseRequest(R"({"id":[4],"pcm_s16le_base64":"AAA=","sample_rate":16000})");
    EXPECT_EQ(arrayId.error, "invalid id");
    // The id inside the object must not be taken for the request's own, and the wrongly typed
    // middle value must not leave an error behind once 6 follows.
    const auto repeated = WorkerProtocol::parseRequest(
        R"({"id":1,"pcm_s16le_base64":"AAA=","sample_rate":16000,"id":{"id":2},"id":6})");
    ASSERT_TRUE(repeated.request) << repeated.error;
    EXPECT_EQ(repeated.request->id, 6);
}

// Encodes with Qt, so the test data does not depend on the decoder under test. By default toBase64
// writes the standard alphabet with padding.
std::string base64(const std::vector<uint8_t>& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()))
        .toBase64()
        .toStdString();
}

// Minutes of audio are long strings; the protocol reads them without a character-by-character
// copy, and must read them exactly as it reads short ones, wherever they stand in the line.
TEST(WorkerProtocol, readsLongStringsAsItReadsShortOnesWhereverTheyStand) {
    // Both sizes are multiples of 6: divisible by 3, so the base64 has no padding (6000 bytes give
    // 8000 characters), and by 2, so the bytes form whole samples.
    std::vector<uint8_t> audioBytes(6000), otherBytes(3000);
    // The low byte of i * 37 repeats after 256 steps. Adding i / 256 shifts each block, so byte
    // 256 is 1 where byte 0 is 0, and a chunk read from the wrong place shows up.
    for (size_t i = 0; i < audioBytes.size(); ++i)
        audioBytes[i] = uint8_t(i * 37 + i / 256);
    // From i = 24 on the subtraction wraps, which is well defined for unsigned values; the cast
    // keeps the low byte, so i = 24 gives 247.
    for (size_t i = 0; i < otherBytes.size(); ++i)
        otherBytes[i] = uint8_t(255 - i * 11);
    const std::string a = base64(audioBytes), b = base64(otherBytes);
    // Without a slash in the text, escapedA would equal a and the escaped case below would prove
    // nothing.
    ASSERT_NE(a.find('/'), std::string::npos);
    std::string escapedA;
    for (char c : a)
        escapedA += c == '/' ? std::string("\\/") : std::string(1, c);
    // Has no comma at either end, so the lines below can place it before, between or after other
    // fields.
    const std::string rest = R"("id":2,"sample_rate":16000)";
    // Does no escaping: callers pass text that is already valid inside a JSON string, as base64
    // is.
    const auto field = [](const std::string& key, const std::string& value) {
        return "\"" + key + "\":\"" + value + "\"";
    };
    const auto audio = [&](const std::string& value) { return field("pcm_s16le_base64", value); };
    struct Accepted {
        std::string line;
        std::vector<uint8_t> bytes;
        std::optional<std::string> language;
    };
    // Long text stands here as the audio, as an ignored value, as a key, inside a nested structure
    // and as the language, so a shortcut for long strings cannot mistake one role for another.
    for (const Accepted& c : std::initializer_list<Accepted>{
             {"{" + audio(a) + "," + rest + "}", audioBytes, {}},
             {"{" + field("note", b) + "," + rest + "," + audio(a) + "}", audioBytes, {}},
             {"{" + field(b, b) + "," + rest + "," + audio(a) + "}", audioBytes, {}},
             {"{\"x\":[\"" + b + "\",{" + field(b, b) + "}]," + rest + "," + audio(a) + "}", audioBytes, {}},
             // A quote or a backslash escaped inside a string does not end it.
             {"{" + field("x", "a\\\"" + b) + "," + field("y", "\\\\") + "," + rest + "," + audio(a) + "}",
              audioBytes,
              {}},
             {"{" + field("x", "P\\\"\\\"" + b) + "," + rest + "," + audio(a) + "}", audioBytes, {}},
             {"{" + rest + "," + audio(escapedA) + "}", audioBytes, {}},
             // The last of repeated keys counts, long or short.
             {"{" + rest + "," + audio(b) + "," + audio(a) + "}", audioBytes, {}},
             {"{" + rest + "," + audio(a) + "," + audio("AQIDBA==") + "}", {1, 2, 3, 4}, {}},
             {"{" + rest + "," + field("language", b) + "," + audio(a) + "}", audioBytes, b},
             {"{" + rest + "," + audio(b) + "," + field("language", a) + "}", otherBytes, a},
         }) {
        // The lines run to thousands of characters, so failure messages show just the start.
        const std::string shown = c.line.substr(0, 80);
        const auto parsed = WorkerProtocol::parseRequest(c.line);
        ASSERT_TRUE(parsed.request) << shown << ": " << parsed.error;
        EXPECT_EQ(parsed.request->id, 2) << shown;
        EXPECT_EQ(parsed.request->language, c.language) << shown;
        // This must stop the test on a mismatch, because the loop below uses the sample count to
        // index the expected bytes.
        ASSERT_EQ(parsed.request->samples.size(), c.bytes.size() / 2) << shown;
        // Scaling by 32768, a power of two, is exact in float, so plain equality is enough. The
        // low byte comes first: bytes 0 and 37 make 37 << 8 = 9472, and the int16_t cast restores
        // the sign of values from 0x8000 up.
        for (size_t i = 0; i < parsed.request->samples.size(); ++i)
            ASSERT_EQ(parsed.request->samples[i] * 32768.0f,
                      float(int16_t(c.bytes[2 * i] | c.bytes[2 * i + 1] << 8)))
                << shown << " sample " << i;
    }
    struct Refused {
        std::string line;
        const char* reason;
    };
    // The first rows damage the JSON around a long string: no closing brace, no closing quote,
    // trailing text, a missing comma, no object at all. In the last row, dropping four characters
    // removes three bytes and leaves 5997, an odd count.
    for (const Refused& c : std::initializer_list<Refused>{
             {"{" + rest + "," + audio(a), "invalid JSON request"},
             {"{" + rest + ",\"pcm_s16le_base64\":\"" + a, "invalid JSON request"},
             {"{" + rest + "," + audio(a) + "}x", "invalid JSON request"},
             {"{" + rest + " " + audio(a) + "}", "invalid JSON request"},
             {"\"" + a + "\"", "invalid JSON request"},
             {"{" + field("id", b) + ",\"sample_rate\":16000," + audio(a) + "}", "invalid id"},
             {"{" + rest + "," + audio(b + "AAA=" + a) + "}", "invalid base64 audio"},
             {"{" + rest + "," + audio(a.substr(4)) + "}", "odd PCM byte count"},
         }) {
        const auto parsed = WorkerProtocol::parseRequest(c.line);
        EXPECT_FALSE(parsed.request) << c.line.substr(0, 80);
        EXPECT_EQ(parsed.error, c.reason) << c.line.substr(0, 80);
    }
}

// The peak is a high-water mark that does not fall when memory is freed, so callers compare two
// readings. Linux reports it in kibibytes.
long peakResidentKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(WorkerProtocol, aLineOfBracketsIsRefusedWithoutBuildingIt) {
    struct Case {
        std::string prefix;
        const char* reason;
    };
    // The first line never opens an object, so it is refused as no request at all. The second
    // meets the depth bound inside an ignored key, and that reason wins even though its brackets
    // are never closed.
    for (const Case& c :
         {Case{"", "invalid JSON request"}, Case{R"({"id":1,"x":)", "request nested too deeply"}}) {
        std::string line = c.prefix;
        // Fills the line to exactly kMaxLineBytes, prefix included.
        line.append(WorkerProtocol::kMaxLineBytes - line.size(), '[');
        // Read after the line is built, so the line's own memory does not count as growth.
        const long before = peakResidentKiB();
        const auto parsed = WorkerProtocol::parseRequest(line);
        EXPECT_FALSE(parsed.request);
        EXPECT_EQ(parsed.error, c.reason);
        // Building the nested arrays would take more than a gigabyte.
        EXPECT_LT(peakResidentKiB() - before, 16 * 1024) << c.reason;
    }
}

// The accepted side of the length limit: 9,600,000 samples at 16,000 per second are 600 seconds.
// The refused line in the test above is one base64 group longer.
TEST(WorkerProtocol, acceptsExactlyTenMinutes) {
    // 19,200,000 bytes of zeros: 6,400,000 groups of "AAAA".
    std::string line = R"({"id":9,"sample_rate":16000,"pcm_s16le_base64":")";
    line.append(25600000, 'A');
    line += "\"}";
    const auto parsed = WorkerProtocol::parseRequest(line);
    ASSERT_TRUE(parsed.request) << parsed.error;
    EXPECT_EQ(parsed.request->samples.size(), 9600000u);
}

// Both sides are compared as parsed JSON, so key order and spacing are free to change while names
// and values are not.
TEST(WorkerProtocol, writesTheThreeKindsOfLine) {
    EXPECT_EQ(json::parse(WorkerProtocol::readyLine()),
              json::parse(R"({"hlv_worker_protocol":1,"event":"ready"})"));
    EXPECT_EQ(json::parse(WorkerProtocol::resultLine(4, "Hi \"there\"\n")),
              json::parse(R"({"hlv_worker_protocol":1,"event":"result","id":4,"text":"Hi \"there\"\n"})"));
    EXPECT_EQ(json::parse(WorkerProtocol::errorLine(4, "bad")),
              json::parse(R"({"hlv_worker_protocol":1,"event":"error","id":4,"error_type":"bad"})"));
    // With no id the key is left out altogether, not written as null.
    EXPECT_EQ(json::parse(WorkerProtocol::errorLine(std::nullopt, "bad")),
              json::parse(R"({"hlv_worker_protocol":1,"event":"error","error_type":"bad"})"));
    // Every line is one line, and invalid UTF-8 in a text cannot break the JSON.
    const std::string odd = WorkerProtocol::resultLine(1, std::string("a\xff\nb"));
    EXPECT_EQ(odd.find('\n'), std::string::npos);
    // With exceptions turned off, a parse failure comes back as a discarded value, so it fails
    // this check instead of throwing.
    EXPECT_FALSE(json::parse(odd, nullptr, false).is_discarded());
}

// What the runtime says reaches the application's log as one line of plain text.
TEST(WorkerProtocol, runtimeTextBecomesOnePlainLine) {
    struct Case {
        std::string text, line;
    };
    // Escape sequences vanish whole, including the two-character ESC c, and a run of blanks and
    // control characters leaves at most one space, none at either end. The literal is split after
    // \x1b because the c and the letters after it would otherwise be read as more hex digits.
    const std::vector<Case> cases{
        {"plain", "plain"},
        {"graph.cc:5331 ToGraphProto [ONNXRuntimeError] : 1 : FAIL : Failed to write: \"x.weights\"\n",
         "graph.cc:5331 ToGraphProto [ONNXRuntimeError] : 1 : FAIL : Failed to write: \"x.weights\""},
        {"\x1b[1;31m2026-12-16 [E:onnxruntime:, inference_session.cc:1] Exception\x1b[m\r\n  at line "
         "2\n\tthree",
         "2026-12-16 [E:onnxruntime:, inference_session.cc:1] Exception at line 2 three"},
        {"\x1b"
         "cbell\a and  gaps \x7f end",
         "bell and gaps end"},
        {"\n \x1b[0m", ""},
        {"caf\xc3\xa9 stays", "caf\xc3\xa9 stays"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WorkerProtocol::plainLine(c.text), c.line) << c.text;
}

} // namespace
} // namespace hlv::speech
