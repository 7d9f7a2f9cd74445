#pragma once

#include <QString>

namespace hlv {

// Plays the short start ("Tink") and stop ("Pop") sounds.
class FeedbackSoundPlayer {
public:
    virtual ~FeedbackSoundPlayer() = default;
    virtual void play(const QString& name) = 0;
};

} // namespace hlv
