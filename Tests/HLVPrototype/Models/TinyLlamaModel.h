#pragma once

#include "HLVPrototype/Models/SmartLocalAssets.h"
#include "TestSupport/TestHelpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace hlv::test {

// A tiny llama-architecture GGUF with random weights, written by the fixture script with the
// vocabulary and gguf-py of the installed llama-server, which really loads it. Its words are
// meaningless: it serves tests of the plumbing, never of the text.
class TinyLlamaModel {
public:
    // Generating the model takes a second or two; this only bounds a broken setup.
    static constexpr int kGenerateLimitMs = 120'000;

    // The llama-server found at configure time; empty when there was none.
    static QString installedServer() {
#ifdef HLV_TEST_LLAMA_SERVER
        return QStringLiteral(HLV_TEST_LLAMA_SERVER);
#else
        return {};
#endif
    }

    // Why the real server cannot run here; empty when it can.
    static QString unavailableReason() {
        const QString server = installedServer();
        if (server.isEmpty() || !QFileInfo(server).isExecutable())
            return QStringLiteral("llama-server is not installed (scripts/deps/llama-server.sh)");
        return {};
    }

    // Writes the model in a temporary folder of its own, removed with this object.
    TinyLlamaModel() : m_path(m_dir.filePath(QStringLiteral("tiny.gguf"))) {
        if (!m_dir.isValid()) {
            m_failure = QStringLiteral("no temporary folder");
            return;
        }
#ifdef HLV_TEST_LLAMA_SERVER
        QProcess python;
        python.start(QStringLiteral("/usr/bin/python3"),
                     {fixturePath(QStringLiteral("llama/make_tiny_llama.py")),
                      QStringLiteral(HLV_TEST_LLAMA_GGUF_PY), QStringLiteral(HLV_TEST_LLAMA_VOCABULARY),
                      m_path});
        if (!python.waitForFinished(kGenerateLimitMs) || python.exitStatus() != QProcess::NormalExit ||
            python.exitCode() != 0)
            m_failure = QStringLiteral("the tiny model generator failed: ") +
                        QString::fromLocal8Bit(python.readAllStandardError());
        else if (QFileInfo(m_path).size() <= 0)
            m_failure = QStringLiteral("the tiny model generator wrote nothing");
#else
        m_failure = unavailableReason();
#endif
    }

    // The model file; empty when it could not be made.
    QString path() const {
        return m_failure.isEmpty() ? m_path : QString();
    }
    // Why the model could not be made; empty when it was.
    const QString& failure() const {
        return m_failure;
    }

    // Copies the installed server into the runtime folder of the bundle at `bundleRoot`, where the
    // app keeps it, runnable by its owner only. Returns the copy, or empty when it could not.
    static QString installServer(const QString& bundleRoot) {
        const QString runtime = bundleRoot + QStringLiteral("/Resources/") + SmartLocalAssets::runtimeFolder;
        const QString program = runtime + QStringLiteral("/llama-server");
        if (!QDir().mkpath(runtime) || !QFile::copy(installedServer(), program) ||
            !QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
            return {};
        return program;
    }

private:
    QTemporaryDir m_dir;
    QString m_path;
    QString m_failure;
};

} // namespace hlv::test
