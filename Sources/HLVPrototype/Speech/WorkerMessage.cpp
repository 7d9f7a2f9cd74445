/*
 * Decodes one line of worker output and turns it into transcript text or an HLVError. decode()
 * judges only the JSON's shape and types, and returns nothing when they do not fit.
 * SpeechWorkerResult::text() then checks the protocol version and request id before it looks at
 * the event.
 */
#include "HLVPrototype/Speech/WorkerMessage.h"

#include "HLVPrototype/Speech/ParakeetUnknownTokenRecovery.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace hlv {

namespace {

using Json = nlohmann::json;

// Integers as a standard decoder reads them: a number without a fractional part that fits.
std::optional<qint64> integer(const Json& value) {
    // Unsigned values are tested first because is_number_integer() is true for them too, and one
    // above the signed maximum would not survive the conversion there.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > std::uint64_t(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(v);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // The upper bound is exclusive because 2^63 is one past the largest qint64, while -2^63
        // still fits. So 3.0 reads as 3, and 3.5 is refused.
        if (std::isfinite(v) && std::trunc(v) == v && v >= -9.2233720368547758e18 &&
            v < 9.2233720368547758e18)
            return qint64(v);
    }
    return std::nullopt;
}

// Absent and null both read as absent; present with another type fails the line.
template <class T, class Read>
bool optionalField(const Json& object, const char* key, std::optional<T>& out, Read read) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return true;
    // A value of the wrong type leaves `out` empty and returns false, which sets it apart from an
    // absent key.
    out = read(*it);
    return out.has_value();
}

std::optional<QString> string(const Json& value) {
    if (!value.is_string())
        return std::nullopt;
    return QString::fromStdString(value.get<std::string>());
}

} // namespace

std::optional<WorkerMessage> WorkerMessage::decode(const QByteArray& line) {
    // The last argument turns exceptions off, so malformed input comes back as a discarded value.
    const Json json = Json::parse(line.begin(), line.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    WorkerMessage message;
    const auto version = json.find("hlv_worker_protocol");
    const auto event = json.find("event");
    if (version == json.end() || event == json.end())
        return std::nullopt;
    // These two skip optionalField(), so a null version or event fails the line.
    const auto versionValue = integer(*version);
    const auto eventValue = string(*event);
    if (!versionValue || !eventValue)
        return std::nullopt;
    message.protocolVersion = *versionValue;
    message.event = *eventValue;
    if (!optionalField(json, "id", message.id, integer) ||
        !optionalField(json, "text", message.text, string) ||
        !optionalField(json, "error_type", message.errorType, string))
        return std::nullopt;
    return message;
}

QString SpeechWorkerResult::text(const WorkerMessage& message, qint64 requestID,
                                 const std::optional<QString>& language) {
    const QString unexpected = QStringLiteral("unexpected speech worker response");
    // The id is required here although decode() lets it be absent, so even an "error" event
    // without the matching id is reported as unexpected.
    if (message.protocolVersion != kProtocolVersion || !message.id || *message.id != requestID)
        throw HLVError::workerFailed(unexpected);
    if (message.event == QStringLiteral("error"))
        throw HLVError::workerFailed(message.errorType.value_or(QStringLiteral("unknown worker error")));
    if (message.event == QStringLiteral("result") && message.text) {
        // Trimmed here because apply() returns text without markers as it is. The emptiness check
        // follows the recovery, so a transcript made only of dropped markers counts as no speech.
        const QString recovered = ParakeetUnknownTokenRecovery::apply(message.text->trimmed(), language);
        if (recovered.isEmpty())
            throw HLVError::noSpeech();
        return recovered;
    }
    // Reached by an unknown event and also by a "result" without text.
    throw HLVError::workerFailed(unexpected);
}

} // namespace hlv
