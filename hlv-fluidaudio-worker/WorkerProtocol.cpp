#include "WorkerProtocol.h"

#include <nlohmann/json.hpp>

#include <array>
#include <climits>
#include <variant>

namespace hlv::speech::WorkerProtocol {

namespace {

using Json = nlohmann::ordered_json;

// Each byte's base64 value, or -1 for a byte base64 does not use ('=' included).
constexpr std::array<int8_t, 256> kBase64Values = [] {
    std::array<int8_t, 256> values{};
    values.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int8_t i = 0; i < 64; ++i)
        values[static_cast<unsigned char>(alphabet[i])] = i;
    return values;
}();

int base64Value(char c) {
    return kBase64Values[static_cast<unsigned char>(c)];
}

std::string dump(const Json& json) {
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace

bool decodeBase64(std::string_view text, std::vector<uint8_t>& out) {
    out.clear();
    if (text.size() % 4 != 0)
        return false;
    if (text.empty())
        return true;
    // Padding may only end the last group, and only its last one or two characters.
    const size_t padding = text.back() != '=' ? 0 : text[text.size() - 2] != '=' ? 1 : 2;
    out.resize(text.size() / 4 * 3);
    const char* in = text.data();
    uint8_t* bytes = out.data();
    int bad = 0;
    for (size_t i = 0; i < text.size(); i += 4, bytes += 3) {
        const bool last = i + 4 == text.size();
        const int v0 = base64Value(in[i]);
        const int v1 = base64Value(in[i + 1]);
        const int v2 = last && padding == 2 ? 0 : base64Value(in[i + 2]);
        const int v3 = last && padding >= 1 ? 0 : base64Value(in[i + 3]);
        bad |= v0 | v1 | v2 | v3; // any -1 sets the sign bit
        const uint32_t triple = uint32_t(v0) << 18 | uint32_t(v1) << 12 | uint32_t(v2) << 6 | uint32_t(v3);
        bytes[0] = uint8_t(triple >> 16);
        bytes[1] = uint8_t(triple >> 8);
        bytes[2] = uint8_t(triple);
    }
    if (bad < 0) {
        out.clear();
        return false;
    }
    out.resize(out.size() - padding);
    return true;
}

namespace {

// One value of a request key as the reader saw it: absent, null, a signed or unsigned
// integer, a fractional number, a string, or anything else (true, an array, an object).
struct Other {};
// A string cut out of the line before reading (see Shortened) is a view of the line.
using Value = std::variant<std::monostate, std::nullptr_t, int64_t, uint64_t, double, std::string,
                           std::string_view, Other>;

// A string value, whether the reader built it or it was cut out of the line.
std::optional<std::string_view> textOf(const Value& value) {
    if (const auto* text = std::get_if<std::string>(&value))
        return *text;
    if (const auto* cut = std::get_if<std::string_view>(&value))
        return *cut;
    return std::nullopt;
}

// The JSON reader builds each string a character at a time: for minutes of audio, tens of
// milliseconds. So the long strings of plain base64 characters are cut out first and the reader
// reads the line with them emptied, taking each from the original line by its place among the
// strings. Such a string holds nothing a JSON reader could read in another way (no escape, no
// quote, no control or non-ASCII character), and emptying it leaves the same tokens in the same
// order, so the reader accepts and refuses exactly what it would have with the whole line.
struct Shortened {
    struct Cut {
        size_t ordinal; // among the line's strings, keys included, in the order they appear
        std::string_view text;
    };
    std::string line; // empty when nothing was cut
    std::vector<Cut> cuts;
};

constexpr size_t kShortestCut = 1024;

Shortened shorten(std::string_view line) {
    Shortened shortened;
    size_t ordinal = 0;
    size_t copied = 0; // the line before this is in shortened.line
    // Outside a string, a quote can only open one: whatever the reader would take it for, it
    // refuses the line before the quote or reads a string from there.
    for (size_t open = line.find('"'); open != std::string_view::npos; open = line.find('"', open)) {
        const size_t start = open + 1;
        size_t end = start;
        while (end < line.size() && (base64Value(line[end]) >= 0 || line[end] == '='))
            ++end;
        if (end < line.size() && line[end] == '"') {
            if (end - start >= kShortestCut) {
                shortened.line.append(line.substr(copied, start - copied));
                shortened.cuts.push_back({ordinal, line.substr(start, end - start)});
                copied = end;
            }
        } else {
            while (end < line.size() && line[end] != '"')
                end += line[end] == '\\' ? 2 : 1;
            if (end >= line.size()) // not closed: the reader refuses the line
                break;
        }
        ++ordinal;
        open = end + 1;
    }
    if (!shortened.cuts.empty())
        shortened.line.append(line.substr(copied));
    return shortened;
}

// Reads a request as it is parsed, keeping only the four keys of the request and checking the
// shape on the way: the line must be one object, nested at most kMaxNestingDepth deep, so a
// line of brackets is refused at its first bracket or at the bound, without building it.
class RequestReader : public nlohmann::json_sax<Json> {
public:
    explicit RequestReader(const std::vector<Shortened::Cut>& cuts) : m_cuts(cuts) {}

    Value id, sampleRate, language, audio;
    std::string failure = "invalid JSON request";

    bool null() override { return scalar(nullptr); }
    bool boolean(bool) override { return scalar(Other{}); }
    bool number_integer(number_integer_t value) override { return scalar(int64_t(value)); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(uint64_t(value)); }
    bool number_float(number_float_t value, const string_t&) override { return scalar(double(value)); }
    bool string(string_t& value) override {
        if (const auto cut = nextString())
            return scalar(Value(std::in_place_type<std::string_view>, *cut));
        return scalar(std::move(value));
    }
    bool binary(binary_t&) override { return scalar(Other{}); }
    bool start_object(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        if (m_depth == 0) // a request is an object
            return false;
        return open();
    }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        if (const auto cut = nextString())
            name = *cut;
        if (m_depth == 1)
            m_current = name == "id"                 ? &id
                        : name == "sample_rate"      ? &sampleRate
                        : name == "language"         ? &language
                        : name == "pcm_s16le_base64" ? &audio
                                                     : nullptr;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    bool scalar(Value value) {
        if (m_depth == 0) // a request is an object
            return false;
        if (m_depth == 1 && m_current)
            *m_current = std::move(value);
        return true;
    }
    bool open() {
        if (m_depth == 1 && m_current)
            *m_current = Other{};
        if (++m_depth > kMaxNestingDepth) {
            failure = "request nested too deeply";
            return false;
        }
        return true;
    }
    bool close() {
        --m_depth;
        return true;
    }

    // The string the reader has come to, when it was cut out of the line.
    std::optional<std::string_view> nextString() {
        const size_t ordinal = m_strings++;
        if (m_nextCut == m_cuts.size() || m_cuts[m_nextCut].ordinal != ordinal)
            return std::nullopt;
        return m_cuts[m_nextCut++].text;
    }

    const std::vector<Shortened::Cut>& m_cuts;
    size_t m_nextCut = 0;
    size_t m_strings = 0;
    int m_depth = 0;
    Value* m_current = nullptr;
};

} // namespace

Parsed parseRequest(std::string_view line) {
    Parsed parsed;
    const Shortened shortened = shorten(line);
    const std::string_view read = shortened.cuts.empty() ? line : std::string_view(shortened.line);
    RequestReader reader(shortened.cuts);
    if (!Json::sax_parse(read.begin(), read.end(), &reader)) {
        parsed.error = reader.failure;
        return parsed;
    }
    if (std::holds_alternative<std::monostate>(reader.id) ||
        std::holds_alternative<std::nullptr_t>(reader.id)) {
        parsed.error = "missing id";
        return parsed;
    }
    if (const auto* signedId = std::get_if<int64_t>(&reader.id))
        parsed.id = *signedId;
    else if (const auto* unsignedId = std::get_if<uint64_t>(&reader.id);
             unsignedId && *unsignedId <= uint64_t(INT64_MAX))
        parsed.id = int64_t(*unsignedId);
    else {
        parsed.error = "invalid id";
        return parsed;
    }

    const auto* signedRate = std::get_if<int64_t>(&reader.sampleRate);
    const auto* unsignedRate = std::get_if<uint64_t>(&reader.sampleRate);
    if (!(signedRate && *signedRate == kSampleRate) &&
        !(unsignedRate && *unsignedRate == uint64_t(kSampleRate))) {
        parsed.error = "unsupported sample rate";
        return parsed;
    }
    std::optional<std::string> language;
    if (!std::holds_alternative<std::monostate>(reader.language) &&
        !std::holds_alternative<std::nullptr_t>(reader.language)) {
        const auto text = textOf(reader.language);
        if (!text) {
            parsed.error = "invalid language";
            return parsed;
        }
        language = std::string(*text);
    }
    const auto audio = textOf(reader.audio);
    if (!audio) {
        parsed.error = "missing audio";
        return parsed;
    }
    const std::string_view encoded = *audio;
    if (encoded.size() / 4 * 3 > kMaxAudioBytes + 2) {
        parsed.error = "audio longer than 10 minutes";
        return parsed;
    }
    std::vector<uint8_t> bytes;
    if (!decodeBase64(encoded, bytes)) {
        parsed.error = "invalid base64 audio";
        return parsed;
    }
    if (bytes.size() % 2 != 0) {
        parsed.error = "odd PCM byte count";
        return parsed;
    }
    if (bytes.size() > kMaxAudioBytes) {
        parsed.error = "audio longer than 10 minutes";
        return parsed;
    }
    Request request;
    request.id = *parsed.id;
    request.language = std::move(language);
    request.samples.resize(bytes.size() / 2);
    for (size_t i = 0; i < request.samples.size(); ++i) {
        const auto sample = int16_t(uint16_t(bytes[2 * i]) | uint16_t(bytes[2 * i + 1]) << 8);
        request.samples[i] = float(sample) / 32768.0f;
    }
    parsed.request = std::move(request);
    return parsed;
}

std::string readyLine() {
    Json json;
    json["hlv_worker_protocol"] = kVersion;
    json["event"] = "ready";
    return dump(json);
}

std::string resultLine(int64_t id, const std::string& text) {
    Json json;
    json["hlv_worker_protocol"] = kVersion;
    json["event"] = "result";
    json["id"] = id;
    json["text"] = text;
    return dump(json);
}

std::string plainLine(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto space = [&out] {
        if (!out.empty() && out.back() != ' ')
            out.push_back(' ');
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0x1b) {
            // ESC [ parameters, intermediates, one final byte; any other escape is two bytes.
            if (i + 1 < text.size() && text[i + 1] == '[') {
                i += 2;
                while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e))
                    ++i;
            } else {
                ++i;
            }
        } else if (c < 0x20 || c == 0x7f || c == ' ') {
            space();
        } else {
            out.push_back(char(c));
        }
    }
    if (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

std::string errorLine(std::optional<int64_t> id, const std::string& reason) {
    Json json;
    json["hlv_worker_protocol"] = kVersion;
    json["event"] = "error";
    if (id)
        json["id"] = *id;
    json["error_type"] = reason;
    return dump(json);
}

} // namespace hlv::speech::WorkerProtocol
