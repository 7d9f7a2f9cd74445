/*
 * Builds an error with its text worked out once, at construction, so that what() only hands out a
 * stored string.
 */
#include "HLVPrototype/Core/HLVError.h"

namespace hlv {

// errorDescription() reads m_code and m_detail, so both must be initialised before m_what; members
// are initialised in the order of their declaration. workerFailed("timeout") stores "Local
// transcription failed: timeout".
HLVError::HLVError(Code code, QString detail)
    : m_code(code), m_detail(std::move(detail)), m_what(errorDescription().toStdString()) {}

QString HLVError::errorDescription() const {
    switch (m_code) {
    case Code::modelMissing:
        return QStringLiteral("Local model is missing: ") + m_detail;
    case Code::workerFailed:
        return QStringLiteral("Local transcription failed: ") + m_detail;
    case Code::microphoneDenied:
        return QStringLiteral("Microphone permission is required");
    case Code::workerMissing:
        return QStringLiteral("Local ASR worker is missing from the app");
    case Code::recordingFailed:
        return QStringLiteral("Could not start microphone recording");
    case Code::noSpeech:
        return QStringLiteral("No speech was detected");
    case Code::unrecognizedSpeech:
        return QStringLiteral("The recording could not be recognized. Please try again.");
    case Code::smartModelMissing:
        return QStringLiteral("Smart Local model or runtime is not installed");
    case Code::smartRefinementFailed:
        return QStringLiteral("Smart Local formatting failed; using the raw transcript");
    case Code::noSoundServer:
        return QStringLiteral("No sound server is running");
    case Code::noMicrophone:
        return QStringLiteral("No microphone found");
    }
    // Reached only by a value outside the enumeration; with no default label the compiler can warn
    // about a case left out.
    return {};
}

} // namespace hlv
