/*
 * Runs a Python HTTP server as a child process for tests and talks to it through files in one
 * temporary directory. The constructor lays out root/ and script.json, starts the process and
 * reads the port from its first output line. After that putFile() and setScript() feed the server,
 * and requests() reads back the log named on its command line.
 */
#include "LoopbackHttpServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace hlv::test {

namespace {
// Starting Python takes well under a second; allow for a loaded machine.
constexpr int kStartTimeoutMs = 20'000;
} // namespace

LoopbackHttpServer::LoopbackHttpServer() : LoopbackHttpServer(Tls{}) {}

LoopbackHttpServer::LoopbackHttpServer(const Tls& tls) : m_tls(!tls.certificatePath.empty()) {
    QDir(m_dir.path()).mkpath(QStringLiteral("root"));
    setScript(nlohmann::json::object());
    m_process.setProgram(QStringLiteral("/usr/bin/python3"));
    QStringList arguments{QStringLiteral(HLV_LOOPBACK_SERVER),           QStringLiteral("--root"),
                          m_dir.filePath(QStringLiteral("root")),        QStringLiteral("--script"),
                          m_dir.filePath(QStringLiteral("script.json")), QStringLiteral("--log"),
                          m_dir.filePath(QStringLiteral("requests.log"))};
    if (m_tls)
        arguments << QStringLiteral("--tls-cert") << QString::fromStdString(tls.certificatePath)
                  << QStringLiteral("--tls-key") << QString::fromStdString(tls.keyPath);
    m_process.setArguments(arguments);
    // Only the error output is passed on to the test's own; standard output stays readable here,
    // as the port arrives on it.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start();
    if (!m_process.waitForStarted(kStartTimeoutMs))
        return;
    // Waits for a whole line, since a read may bring part of one. A time-out or an ended process
    // leaves the loop too, and an empty line then gives port 0.
    while (!m_process.canReadLine() && m_process.waitForReadyRead(kStartTimeoutMs)) {
    }
    m_port = m_process.readLine().trimmed().toInt();
}

LoopbackHttpServer::~LoopbackHttpServer() {
    if (m_process.state() == QProcess::NotRunning)
        return;
    // Closing the server's input comes first; a process still running after 5 seconds is killed
    // and then waited for.
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(5'000)) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

std::string LoopbackHttpServer::baseAddress() const {
    return (m_tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(m_port) + "/";
}

std::string LoopbackHttpServer::root() const {
    return m_dir.filePath(QStringLiteral("root")).toStdString();
}

void LoopbackHttpServer::putFile(const std::string& relativePath, const std::string& contents) {
    const QString path = QDir(QString::fromStdString(root())).filePath(QString::fromStdString(relativePath));
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(contents.data(), static_cast<qint64>(contents.size()));
}

// QSaveFile renames a finished temporary file into place on commit(), so a reader finds the old
// script or the new one, not half of either.
void LoopbackHttpServer::setScript(const nlohmann::json& script) {
    QSaveFile file(m_dir.filePath(QStringLiteral("script.json")));
    file.open(QIODevice::WriteOnly);
    file.write(QByteArray::fromStdString(script.dump()));
    file.commit();
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const {
    std::vector<Request> result;
    QFile file(m_dir.filePath(QStringLiteral("requests.log")));
    if (!file.open(QIODevice::ReadOnly))
        return result;
    while (!file.atEnd()) {
        // With exceptions off, a line that is not whole JSON parses to a discarded value, which is
        // no object and is skipped.
        const auto line = nlohmann::json::parse(file.readLine().toStdString(), nullptr, false);
        if (!line.is_object())
            continue;
        Request request;
        request.method = line.value("method", "");
        request.path = line.value("path", "");
        if (line.contains("range") && line["range"].is_string())
            request.range = line["range"].get<std::string>();
        request.status = line.value("status", 0);
        result.push_back(request);
    }
    return result;
}

} // namespace hlv::test
