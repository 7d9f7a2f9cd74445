#pragma once

#include <QString>

namespace hlv {

// Plays the short start and stop sounds (AudioHelperProtocol::kStartSound, kStopSound).
class FeedbackSoundPlayer {
public:
    virtual ~FeedbackSoundPlayer() = default;
    virtual void play(const QString& name) = 0;
};

} // namespace hlv
