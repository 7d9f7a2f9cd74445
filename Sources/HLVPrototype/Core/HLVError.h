/*
 * Lets callers throw or pass one error type whose code tells what went wrong. Objects come from
 * the static functions, one for each code, since the constructor is private; only two of them take
 * a detail. The description is built from code and detail and kept as a byte string for what().
 */
#pragma once

#include <QString>

#include <exception>
#include <string>

namespace hlv {

// The dictation core's error enumeration, each case with its user-facing description.
class HLVError : public std::exception {
public:
    // A new case needs a static function below and a text in errorDescription(); without the text
    // its description is empty.
    enum class Code {
        modelMissing,
        workerFailed,
        microphoneDenied,
        workerMissing,
        recordingFailed,
        noSpeech,
        unrecognizedSpeech,
        smartModelMissing,
        smartRefinementFailed,
        noSoundServer,
        noMicrophone,
    };

    static HLVError modelMissing(QString detail) { return HLVError(Code::modelMissing, std::move(detail)); }
    static HLVError workerFailed(QString detail) { return HLVError(Code::workerFailed, std::move(detail)); }
    static HLVError microphoneDenied() { return HLVError(Code::microphoneDenied); }
    static HLVError workerMissing() { return HLVError(Code::workerMissing); }
    static HLVError recordingFailed() { return HLVError(Code::recordingFailed); }
    static HLVError noSpeech() { return HLVError(Code::noSpeech); }
    static HLVError unrecognizedSpeech() { return HLVError(Code::unrecognizedSpeech); }
    static HLVError smartModelMissing() { return HLVError(Code::smartModelMissing); }
    static HLVError smartRefinementFailed() { return HLVError(Code::smartRefinementFailed); }
    static HLVError noSoundServer() { return HLVError(Code::noSoundServer); }
    static HLVError noMicrophone() { return HLVError(Code::noMicrophone); }

    Code code() const { return m_code; }
    // The payload of modelMissing and workerFailed; empty otherwise.
    const QString& detail() const { return m_detail; }
    QString errorDescription() const;
    // The pointer leads into m_what, so it is valid only as long as this object lives.
    const char* what() const noexcept override { return m_what.c_str(); }

    // m_what is left out, as it follows from the other two.
    bool operator==(const HLVError& other) const {
        return m_code == other.m_code && m_detail == other.m_detail;
    }

private:
    explicit HLVError(Code code, QString detail = {});
    Code m_code;
    QString m_detail;
    std::string m_what;
};

} // namespace hlv
