#include "WorkerProtocol.h"

#include <nlohmann/json.hpp>

#include <climits>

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

Parsed parseRequest(std::string_view line) {
    Parsed parsed;
    const Json json = Json::parse(line.begin(), line.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        parsed.error = "invalid JSON request";
        return parsed;
    }
    const auto idIt = json.find("id");
    if (idIt == json.end() || idIt->is_null()) {
        parsed.error = "missing id";
        return parsed;
    }
    if (idIt->is_number_integer() && !idIt->is_number_unsigned())
        parsed.id = idIt->get<int64_t>();
    else if (idIt->is_number_unsigned() && idIt->get<uint64_t>() <= uint64_t(INT64_MAX))
        parsed.id = int64_t(idIt->get<uint64_t>());
    else {
        parsed.error = "invalid id";
        return parsed;
    }

    const auto rate = json.find("sample_rate");
    if (rate == json.end() || !rate->is_number_integer() || rate->get<int64_t>() != kSampleRate) {
        parsed.error = "unsupported sample rate";
        return parsed;
    }
    std::optional<std::string> language;
    if (const auto it = json.find("language"); it != json.end() && !it->is_null()) {
        if (!it->is_string()) {
            parsed.error = "invalid language";
            return parsed;
        }
        language = it->get<std::string>();
    }
    const auto audio = json.find("pcm_s16le_base64");
    if (audio == json.end() || !audio->is_string()) {
        parsed.error = "missing audio";
        return parsed;
    }
    const std::string& encoded = audio->get_ref<const std::string&>();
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
