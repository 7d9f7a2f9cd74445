#pragma once

#include "HLVPrototype/Core/HLVError.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace hlv {

// One line written by the speech worker.
struct WorkerMessage {
    qint64 protocolVersion = 0;
    QString event;
    std::optional<qint64> id;
    std::optional<QString> text;
    std::optional<QString> errorType;

    // A JSON object with "hlv_worker_protocol" (integer) and "event" (string), and optionally
    // "id" (integer), "text" and "error_type" (strings), each of which may be null; other
    // keys are ignored. Anything else does not decode.
    static std::optional<WorkerMessage> decode(const QByteArray& line);
    bool operator==(const WorkerMessage&) const = default;
};

// Turns the worker's answer to one request into text or an error.
class SpeechWorkerResult {
public:
    SpeechWorkerResult() = delete;
    static constexpr qint64 kProtocolVersion = 1;
    // Throws HLVError.
    static QString text(const WorkerMessage& message, qint64 requestID,
                        const std::optional<QString>& language);
};

} // namespace hlv
