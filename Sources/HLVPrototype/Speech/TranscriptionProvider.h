#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <optional>

namespace hlv {

// One segment of captured audio: 16 kHz mono signed 16-bit little-endian samples, as
// RecognitionAudioFormat makes it.
struct CapturedAudio {
    QByteArray pcm16LE;
};

struct TranscriptionResult {
    QString text;
    QString providerID;
    qint64 unrecognizedParts = 0;
    bool operator==(const TranscriptionResult&) const = default;
};

// What the dictation core asks of speech recognition. transcribe() throws HLVError
// (noSpeech for an empty segment, workerFailed when the recogniser failed).
class TranscriptionProvider {
public:
    virtual ~TranscriptionProvider() = default;
    virtual QString providerID() const = 0;
    virtual QCoro::Task<TranscriptionResult> transcribe(CapturedAudio audio,
                                                        std::optional<QString> language) = 0;
};

} // namespace hlv
