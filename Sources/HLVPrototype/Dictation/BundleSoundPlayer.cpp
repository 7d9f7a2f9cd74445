/*
 * Turns a sound name into a file path and keeps one loaded effect per name, which later plays
 * reuse. A load error is only logged, so playing never reports failure to the caller.
 */
#include "HLVPrototype/Dictation/BundleSoundPlayer.h"

#include "HLVPlatform/Logging/Log.h"

#include <QFileInfo>
#include <QSoundEffect>
#include <QUrl>

namespace hlv {

BundleSoundPlayer::BundleSoundPlayer(QString folder) : m_folder(std::move(folder)) {}

BundleSoundPlayer::~BundleSoundPlayer() = default;

QSoundEffect* BundleSoundPlayer::effect(const QString& name) {
    // The lookup inserts an empty slot for a new name; when the file is missing the slot stays
    // empty, so the next call checks the disk again.
    auto& effect = m_effects[name];
    if (effect)
        return effect.get();
    const QString path = m_folder + QLatin1Char('/') + name + QStringLiteral(".wav");
    if (!QFileInfo(path).isFile())
        return nullptr;
    effect = std::make_unique<QSoundEffect>();
    QSoundEffect* loaded = effect.get();
    // Connected before setSource so that an error raised while loading is not missed.
    QObject::connect(loaded, &QSoundEffect::statusChanged, loaded, [loaded, name] {
        if (loaded->status() == QSoundEffect::Error)
            Log::warning("dictation", QStringLiteral("event=feedback_sound_unreadable name=%1").arg(name));
    });
    loaded->setSource(QUrl::fromLocalFile(path));
    return loaded;
}

void BundleSoundPlayer::play(const QString& name) {
    if (QSoundEffect* sound = effect(name))
        sound->play();
}

} // namespace hlv
