#pragma once

#include <QString>

namespace hlv {

// Where the speech worker keeps what it derives from the speech model (the encoder's optimised
// graph and its weights, checked against the model's digest before each use): the
// application's data folder, never a model folder, which holds only the verified files.
inline QString derivedSpeechModelFolder(const QString& applicationSupport) {
    return applicationSupport + QStringLiteral("/FluidAudio/Derived/parakeet-tdt-0.6b-v3");
}

} // namespace hlv
