#pragma once

#include <QProcess>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace hlv::test {

// The scriptable loopback HTTP server of the tests (Tests/Tools/loopback_http_server.py), run as
// a child process for the life of the object. Files are served from root().
class LoopbackHttpServer {
public:
    struct Request {
        std::string method;
        std::string path;
        std::string range; // empty when none was asked for
        int status = 0;
    };

    // Serves https with this certificate and key (PEM files) instead of plain http.
    struct Tls {
        std::string certificatePath;
        std::string keyPath;
    };

    LoopbackHttpServer();
    explicit LoopbackHttpServer(const Tls& tls);
    ~LoopbackHttpServer();

    bool isRunning() const { return m_port > 0; }
    int port() const { return m_port; }
    // "http://127.0.0.1:PORT/", or https
    std::string baseAddress() const;
    std::string root() const;

    // Writes a file below root().
    void putFile(const std::string& relativePath, const std::string& contents);
    // Replaces the script; takes effect with the next request.
    void setScript(const nlohmann::json& script);
    std::vector<Request> requests() const;

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0;
    bool m_tls = false;
};

} // namespace hlv::test
