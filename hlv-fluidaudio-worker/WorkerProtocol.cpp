#include "WorkerProtocol.h"

#include <nlohmann/json.hpp>

#include <climits>
#include <variant>

namespace hlv::speech::WorkerProtocol {

namespace {

using Json = nlohmann::ordered_json;

int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

std::string dump(const Json& json) {
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace

bool decodeBase64(std::string_view text, std::vector<uint8_t>& out) {
    out.clear();
    if (text.size() % 4 != 0)
        return false;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            const unsigned char c = static_cast<unsigned char>(text[i + size_t(j)]);
            if (c == '=' && last && j >= 2) {
                v[j] = 0;
                ++padding;
                continue;
            }
            if (padding > 0) // data after padding
                return false;
            v[j] = base64Value(c);
            if (v[j] < 0)
                return false;
        }
        const uint32_t triple =
            uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
        out.push_back(uint8_t(triple >> 16));
        if (padding < 2)
            out.push_back(uint8_t(triple >> 8));
        if (padding < 1)
            out.push_back(uint8_t(triple));
    }
    return true;
}

namespace {

// One value of a request key as the reader saw it: absent, null, a signed or unsigned
// integer, a fractional number, a string, or anything else (true, an array, an object).
struct Other {};
using Value = std::variant<std::monostate, std::nullptr_t, int64_t, uint64_t, double, std::string, Other>;

// Reads a request as it is parsed, keeping only the four keys of the request and checking the
// shape on the way: the line must be one object, nested at most kMaxNestingDepth deep, so a
// line of brackets is refused at its first bracket or at the bound, without building it.
class RequestReader : public nlohmann::json_sax<Json> {
public:
    Value id, sampleRate, language, audio;
    std::string failure = "invalid JSON request";

    bool null() override { return scalar(nullptr); }
    bool boolean(bool) override { return scalar(Other{}); }
    bool number_integer(number_integer_t value) override { return scalar(int64_t(value)); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(uint64_t(value)); }
    bool number_float(number_float_t value, const string_t&) override { return scalar(double(value)); }
    bool string(string_t& value) override { return scalar(std::move(value)); }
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

    int m_depth = 0;
    Value* m_current = nullptr;
};

} // namespace

Parsed parseRequest(std::string_view line) {
    Parsed parsed;
    RequestReader reader;
    if (!Json::sax_parse(line.begin(), line.end(), &reader)) {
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
        auto* text = std::get_if<std::string>(&reader.language);
        if (!text) {
            parsed.error = "invalid language";
            return parsed;
        }
        language = std::move(*text);
    }
    const auto* audio = std::get_if<std::string>(&reader.audio);
    if (!audio) {
        parsed.error = "missing audio";
        return parsed;
    }
    const std::string& encoded = *audio;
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
