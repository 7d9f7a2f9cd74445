// Capture end to end: a private PulseAudio whose default source is a pipe we feed with speech.
#include "HLVPlatform/Audio/QtAudioInput.h"
#include "HLVPlatform/Scheduling/QtScheduler.h"
#include "HLVPrototype/Dictation/AudioCaptureService.h"
#include "TestSupport/TestHelpers.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

using namespace hlv;

namespace {

constexpr int deviceRate = 48000;
constexpr int waitMs = 15000;

bool run(const QString& program, const QStringList& arguments, QByteArray* output = nullptr) {
    QProcess p;
    p.start(program, arguments);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << " failed: " << p.readAllStandardError().toStdString();
        return false;
    }
    if (output)
        *output = p.readAllStandardOutput();
    return true;
}

class PrivatePulseAudio {
public:
    PrivatePulseAudio() {
        const QString root = m_dir.path();
        QDir().mkpath(root + "/runtime");
        m_socket = root + "/native";
        m_fifo = root + "/mic.fifo";
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", root + "/runtime");
        env.insert("HOME", root);
        env.remove("DISPLAY");
        m_server.setProcessEnvironment(env);
        m_server.setProcessChannelMode(QProcess::MergedChannels);
        m_server.start(
            "pulseaudio",
            {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr", "-L",
             "module-native-protocol-unix socket=" + m_socket + " auth-anonymous=1", "-L", "module-null-sink",
             "-L",
             QStringLiteral("module-pipe-source source_name=hlvmic file=%1 format=s16le rate=%2 channels=1")
                 .arg(m_fifo)
                 .arg(deviceRate)});
        ready = m_server.waitForStarted(10000) &&
                QTest::qWaitFor([&] { return QFile::exists(m_socket) && QFile::exists(m_fifo); }, waitMs);
        if (!ready)
            return;
        qputenv("PULSE_SERVER", ("unix:" + m_socket).toUtf8());
        ready = run("pactl", {"set-default-source", "hlvmic"});
    }
    ~PrivatePulseAudio() {
        m_server.terminate();
        if (!m_server.waitForFinished(5000))
            m_server.kill();
        m_server.waitForFinished(5000);
    }
    QString log() { return QString::fromUtf8(m_server.readAll()); }
    const QString& fifo() const { return m_fifo; }
    QString folder() const { return m_dir.path(); }
    bool ready = false;

private:
    QTemporaryDir m_dir;
    QString m_socket, m_fifo;
    QProcess m_server;
};

// One server for the whole suite: Qt's audio layer connects to a server once per process.
class AudioCaptureOnPulseAudio : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new PrivatePulseAudio; }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(server->ready) << server->log().toStdString(); }
    static PrivatePulseAudio* server;
};
PrivatePulseAudio* AudioCaptureOnPulseAudio::server = nullptr;

} // namespace

TEST_F(AudioCaptureOnPulseAudio, CapturesSpeechFromTheDefaultSourceAtTheDeviceRate) {
    PrivatePulseAudio& pulse = *server;

    // Speech, as 16-bit mono at the source's rate.
    const QString wav = pulse.folder() + "/speech.wav", raw = pulse.folder() + "/speech.raw";
    ASSERT_TRUE(run("espeak-ng", {"-w", wav, "Testing the microphone, one two three."}));
    ASSERT_TRUE(run("sox", {wav, "-r", QString::number(deviceRate), "-c", "1", "-b", "16", "-e",
                            "signed-integer", "-t", "raw", raw}));
    QFile rawFile(raw);
    ASSERT_TRUE(rawFile.open(QIODevice::ReadOnly));
    const QByteArray speech = rawFile.readAll();
    const std::size_t speechSamples = static_cast<std::size_t>(speech.size()) / 2;
    ASSERT_GT(speechSamples, static_cast<std::size_t>(deviceRate)); // over a second of speech

    QtScheduler scheduler;
    NotificationCenter center;
    auto input = std::make_unique<QtAudioInput>(center);
    ASSERT_TRUE(input->canOpenInputDevice());
    EXPECT_EQ(input->inputFormat().sampleRate, deviceRate);
    QTemporaryDir temp;
    AudioCaptureService service(std::move(input), scheduler, center, temp.path());
    EXPECT_TRUE(test::await(service.requestPermission()));
    ASSERT_NO_THROW(service.start());

    std::thread writer([&] {
        const int fd = ::open(pulse.fifo().toLocal8Bit().constData(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        qsizetype written = 0;
        while (written < speech.size()) {
            const auto n =
                ::write(fd, speech.constData() + written, static_cast<size_t>(speech.size() - written));
            if (n <= 0)
                break;
            written += n;
        }
        ::close(fd);
    });

    std::vector<float> captured;
    double loudest = 0;
    double highestLevel = 0;
    const bool gotAll = QTest::qWaitFor(
        [&] {
            highestLevel = std::max(highestLevel, service.normalizedLevel());
            if (auto piece = service.takePendingAudio()) {
                EXPECT_EQ(piece->sampleRate, deviceRate);
                captured.insert(captured.end(), piece->monoSamples.begin(), piece->monoSamples.end());
            }
            return captured.size() >= speechSamples;
        },
        waitMs);
    writer.join();
    const auto rest = service.stop();
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(rest->sampleRate, deviceRate);
    captured.insert(captured.end(), rest->monoSamples.begin(), rest->monoSamples.end());
    ASSERT_TRUE(gotAll) << captured.size() << " of " << speechSamples << "\n" << pulse.log().toStdString();

    double sumOfSquares = 0;
    for (const float s : captured) {
        loudest = std::max(loudest, static_cast<double>(std::fabs(s)));
        sumOfSquares += static_cast<double>(s) * s;
    }
    const double rms = std::sqrt(sumOfSquares / static_cast<double>(captured.size()));
    EXPECT_GT(loudest, 0.1);
    EXPECT_LE(loudest, 1.0);
    EXPECT_GT(rms, 0.01);
    EXPECT_GT(highestLevel, 0.2);
    EXPECT_EQ(service.normalizedLevel(), 0.0);

    // Energy of what we captured matches what we fed, within a few per cent.
    double fedSquares = 0;
    for (std::size_t i = 0; i < speechSamples; ++i) {
        const auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(speech[2 * i]) |
                                                 (static_cast<std::uint8_t>(speech[2 * i + 1]) << 8));
        fedSquares += (v / 32768.0) * (v / 32768.0);
    }
    EXPECT_NEAR(sumOfSquares / fedSquares, 1.0, 0.05);
}

// Runs after the capture test: it takes the microphone away.
TEST_F(AudioCaptureOnPulseAudio, RemovingTheInputDeviceReportsOneConfigurationChange) {
    PrivatePulseAudio& pulse = *server;

    QtScheduler scheduler;
    NotificationCenter center;
    QTemporaryDir temp;
    AudioCaptureService service(std::make_unique<QtAudioInput>(center), scheduler, center, temp.path());
    int changes = 0;
    service.onConfigurationChange = [&] { ++changes; };
    ASSERT_NO_THROW(service.start());

    // The microphone goes away while recording.
    ASSERT_TRUE(run("pactl", {"unload-module", "module-pipe-source"}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return changes > 0; }, waitMs)) << pulse.log().toStdString();
    // Later device changes of the same recording call nothing more.
    ASSERT_TRUE(run("pactl", {"load-module", "module-null-sink", "sink_name=second"}));
    QTest::qWait(300);
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(service.stop().has_value());
}
