#pragma once

#include "HLVPrototype/Dictation/FeedbackSoundPlayer.h"

#include <QString>

#include <map>
#include <memory>

class QSoundEffect;

namespace hlv {

// Plays <folder>/<name>.wav (the bundle's Resources/Sounds in the app); a sound the folder does
// not hold stays silent. Each sound loads once, on first use. Main thread only.
class BundleSoundPlayer final : public FeedbackSoundPlayer {
public:
    explicit BundleSoundPlayer(QString folder);
    ~BundleSoundPlayer() override;

    void play(const QString& name) override;
    // The sound's effect, loading it on first use; null when the folder has no such file.
    QSoundEffect* effect(const QString& name);

private:
    const QString m_folder;
    std::map<QString, std::unique_ptr<QSoundEffect>> m_effects;
};

} // namespace hlv
