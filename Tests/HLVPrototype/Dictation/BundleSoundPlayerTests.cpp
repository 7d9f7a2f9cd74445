// The start and stop sounds as the app ships and plays them: the bundle's files, played by the
// audio helper, and the script that writes them.
#include "HLVPlatform/Audio/AudioHelperClient.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Scheduling/QtScheduler.h"
#include "TestSupport/PrivatePulseAudio.h"
#include "TestSupport/TestHelpers.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

using namespace hlv;
using namespace hlv::test;

namespace {

const QString bundleSounds = QStringLiteral(HLV_BINARY_DIR "/bundle/Halvane/Resources/Sounds");

struct WaveFacts {
    QString problem;
    int channels = 0;
    int bitsPerSample = 0;
    int sampleRate = 0;
    double seconds = 0;
    double peak = 0; // of full scale
};

// Reads a RIFF WAVE file's format and its 16-bit samples' peak, chunk by chunk.
WaveFacts readWave(const QString& path) {
    WaveFacts facts;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("cannot open ") + path};
    const QByteArray bytes = file.readAll();
    if (bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE")
        return {QStringLiteral("not RIFF WAVE")};
    const auto u16 = [&](qsizetype at) { return qFromLittleEndian<quint16>(bytes.constData() + at); };
    const auto u32 = [&](qsizetype at) { return qFromLittleEndian<quint32>(bytes.constData() + at); };
    bool haveFormat = false;
    for (qsizetype at = 12; at + 8 <= bytes.size();) {
        const QByteArray id = bytes.mid(at, 4);
        const qsizetype size = u32(at + 4);
        const qsizetype body = at + 8;
        if (size > bytes.size() - body)
            return {QStringLiteral("chunk runs past the end")};
        if (id == "fmt " && size >= 16) {
            if (u16(body) != 1)
                return {QStringLiteral("not PCM")};
            facts.channels = u16(body + 2);
            facts.sampleRate = static_cast<int>(u32(body + 4));
            facts.bitsPerSample = u16(body + 14);
            haveFormat = true;
        } else if (id == "data" && haveFormat && facts.bitsPerSample == 16 && facts.channels > 0) {
            const qsizetype samples = size / 2;
            facts.seconds = static_cast<double>(samples / facts.channels) / facts.sampleRate;
            int peak = 0;
            for (qsizetype i = 0; i < samples; ++i)
                peak = std::max(peak, std::abs(static_cast<int>(
                                          qFromLittleEndian<qint16>(bytes.constData() + body + 2 * i))));
            facts.peak = peak / 32768.0;
            return facts;
        }
        at = body + size + (size & 1);
    }
    return {QStringLiteral("no format or data chunk")};
}

// The helper's audio output goes to a sound server of the test's own, never to the machine's.
class BundleSoundPlayerTest : public test::PrivatePulseAudioSuite {};

// A playback stream opened by the audio helper for each sound it plays.
struct SoundHelper {
    QtScheduler scheduler;
    NotificationCenter center;
    AudioHelperClient helper;
    explicit SoundHelper(const QString& folder)
        : helper(Bundle(QStringLiteral(HLV_TEST_BUNDLE_DIR)), scheduler, center, nullptr, folder) {}
    // The helper answers once it has connected to the server and loaded the sounds (another
    // suite of this program may have taken the server's microphone away).
    bool answers() {
        const AudioInputStatus status = test::await(helper.microphoneStatus());
        return status == AudioInputStatus::ready || status == AudioInputStatus::noMicrophone;
    }
};

} // namespace

TEST_F(BundleSoundPlayerTest, TheBundleHoldsShortAudibleStartAndStopSoundsThatTheHelperPlays) {
    SoundHelper sounds(bundleSounds);
    ASSERT_TRUE(sounds.answers());
    for (const QString& name : {QStringLiteral("Tink"), QStringLiteral("Pop")}) {
        SCOPED_TRACE(name.toStdString());
        const QString path = bundleSounds + QLatin1Char('/') + name + QStringLiteral(".wav");
        const WaveFacts wave = readWave(path);
        ASSERT_TRUE(wave.problem.isEmpty()) << wave.problem.toStdString();
        EXPECT_EQ(wave.channels, 1);
        EXPECT_EQ(wave.bitsPerSample, 16);
        EXPECT_GE(wave.sampleRate, 16000);
        // A tap, not a tune: over before the user starts speaking, and small.
        EXPECT_GT(wave.seconds, 0.03);
        EXPECT_LT(wave.seconds, 0.3);
        EXPECT_LT(QFile(path).size(), 16 * 1024);
        // Heard, yet not clipped.
        EXPECT_GT(wave.peak, 0.2);
        EXPECT_LT(wave.peak, 0.99);
        StreamWatch streams;
        sounds.helper.play(name);
        EXPECT_TRUE(streams.waitBeyond(0)) << server->log().toStdString();
    }
}

TEST_F(BundleSoundPlayerTest, AMissingOrUnreadableSoundStaysSilentAndTheHelperGoesOn) {
    QTemporaryDir folder;
    QFile broken(folder.filePath(QStringLiteral("Tink.wav")));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write(QByteArray(4096, 'x'));
    broken.close();
    ASSERT_TRUE(
        QFile::copy(bundleSounds + QStringLiteral("/Pop.wav"), folder.filePath(QStringLiteral("Pop.wav"))));
    SoundHelper sounds(folder.path());
    ASSERT_TRUE(sounds.answers());
    StreamWatch streams;
    // Names that are no sound file of the folder, and a file that is no sound.
    for (const QString& name :
         {QStringLiteral("Glass"), QStringLiteral("../Sounds/Pop"), QStringLiteral("Tink")})
        sounds.helper.play(name);
    ASSERT_TRUE(sounds.answers());
    EXPECT_FALSE(pumpUntil([&] { return streams.opened() > 0; }, 500));
    const qint64 helper = sounds.helper.helperProcessId();
    // The helper that was asked for them still plays a sound that is there.
    sounds.helper.play(QStringLiteral("Pop"));
    EXPECT_TRUE(streams.waitBeyond(0));
    EXPECT_EQ(sounds.helper.helperProcessId(), helper);
}

// Another maths library may round a sample the other way; anything more is a change of sound.
TEST(BundleSoundScript, WritesTheShippedSounds) {
    QTemporaryDir folder;
    ASSERT_TRUE(run(QStringLiteral("/usr/bin/python3"),
                    {QStringLiteral(HLV_SOURCE_DIR "/tools/make-sounds"), folder.path()}));
    for (const char* name : {"Tink.wav", "Pop.wav"}) {
        SCOPED_TRACE(name);
        QFile written(folder.filePath(QLatin1String(name)));
        QFile shipped(QStringLiteral(HLV_SOURCE_DIR "/Resources/Sounds/") + QLatin1String(name));
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
        const QByteArray fresh = written.readAll(), kept = shipped.readAll();
        ASSERT_EQ(fresh.size(), kept.size());
        constexpr qsizetype header = 44;
        ASSERT_GT(fresh.size(), header);
        EXPECT_TRUE(fresh.left(header) == kept.left(header));
        for (qsizetype at = header; at + 1 < fresh.size(); at += 2)
            ASSERT_LE(std::abs(qFromLittleEndian<qint16>(fresh.constData() + at) -
                               qFromLittleEndian<qint16>(kept.constData() + at)),
                      1)
                << "sample at byte " << at;
    }
}
